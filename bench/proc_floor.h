// The floors of a Linux process scan, and idle processes to scan, shared by the benchmarks.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <string_view>
#include <vector>

namespace gamedetect::bench {

// A process's name file holds at most 15 bytes and a line feed; its stat line is far longer
// and the scanner reads up to 1 KiB of it.
constexpr std::size_t kCommBytes = 64;
constexpr std::size_t kStatBytes = 1024;

// Names that idle processes take, as on a busy desktop: none is catalogued, and the 15-byte
// ones look cut short, so a scan also pays for the prefix test.
constexpr std::array<const char*, 10> kIdleNames = {
    "bash",    "sshd",           "systemd-journal", "gnome-shell", "chrome",
    "python3", "pipewire-pulse", "containerd-shim", "Xwayland",    "kworker/u8:2-ev"};

// Lists /proc and, for every numeric entry, opens, reads once into a buffer of `Bytes` and
// closes the file `leaf` of that process, and does nothing else. Returns the bytes read.
template <std::size_t Bytes>
std::size_t walk_proc(std::string_view leaf) {
  std::size_t bytes = 0;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return 0;
  const int proc = ::dirfd(dir);
  std::array<char, Bytes> buffer;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name.empty() || name.front() < '0' || name.front() > '9') continue;
    std::array<char, 32> path{};
    if (name.size() + 1 + leaf.size() + 1 > path.size()) continue;
    name.copy(path.data(), name.size());
    path[name.size()] = '/';
    leaf.copy(path.data() + name.size() + 1, leaf.size());
    const int fd = ::openat(proc, path.data(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) continue;
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    ::close(fd);
    if (n > 0) bytes += static_cast<std::size_t>(n);
  }
  ::closedir(dir);
  return bytes;
}

// The least any scan must do: every process's name, and nothing more.
inline std::size_t comm_floor_walk() { return walk_proc<kCommBytes>("comm"); }

// What a scan pays that reads every process's stat line, as psutil-style tools do.
inline std::size_t stat_floor_walk() { return walk_proc<kStatBytes>("stat"); }

// Children that wait in pause() until killed by their pid; they die with this process too.
class IdleProcesses {
 public:
  IdleProcesses() = default;
  IdleProcesses(const IdleProcesses&) = delete;
  IdleProcesses& operator=(const IdleProcesses&) = delete;
  ~IdleProcesses() { resize(0); }

  // Starts or kills children until `count` run; false if a fork failed.
  bool resize(std::size_t count) {
    while (pids_.size() > count) {
      const pid_t pid = pids_.back();
      pids_.pop_back();
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    const pid_t parent = ::getpid();
    while (pids_.size() < count) {
      const pid_t pid = ::fork();
      if (pid < 0) return false;
      if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The parent may have died before the line above took effect.
        if (::getppid() != parent) ::_exit(0);
        ::prctl(PR_SET_NAME, kIdleNames[pids_.size() % kIdleNames.size()]);
        for (;;) ::pause();
      }
      pids_.push_back(pid);
    }
    return true;
  }

  const std::vector<pid_t>& pids() const { return pids_; }

 private:
  std::vector<pid_t> pids_;
};

}  // namespace gamedetect::bench
