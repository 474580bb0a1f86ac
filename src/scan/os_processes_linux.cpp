// Linux answers to the scan's questions, read from the proc file system.
#include "scan/os_processes_linux.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstring>
#include <limits>
#include <span>
#include <utility>

#include "catalog/ascii.h"

namespace gamedetect::scan {
namespace {

// The kernel keeps TASK_COMM_LEN - 1 bytes of a process name; a name of that length may be
// the start of a longer one.
constexpr std::size_t kCommBytes = 15;
// The kernel shows at most 63 bytes of a name (kernel workers get more than the 15 kept) and
// a line end.
constexpr std::size_t kCommFileBytes = 64;
// Enough for the stat line up to its 22nd field with the longest name the kernel shows.
constexpr std::size_t kStatBytes = 1024;
// A 32-bit process id in decimal.
constexpr std::size_t kMaxPidDigits = 10;
// argv[0] longer than a path can be names no executable.
constexpr std::size_t kArgv0Bytes = PATH_MAX;
// Bounds the memory-map listing read for the rare program found by neither exe nor argv[0].
constexpr std::size_t kMaxMapsBytes = std::size_t{16} << 20;
constexpr std::uint64_t kHundredNsPerSecond = 10'000'000;
// Start time is the 22nd field of the stat line, the 20th after the name's closing ')'.
constexpr std::size_t kStartTimeFieldAfterName = 20;

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  ~UniqueFd() { reset(); }

  explicit operator bool() const { return fd_ >= 0; }
  int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// What one read() of `path`, relative to the directory `dir`, puts into `buffer`. Files under
// /proc produce their whole text (up to the buffer's size) in one read.
std::optional<std::string_view> read_once(int dir, const char* path, std::span<char> buffer) {
  const UniqueFd fd(::openat(dir, path, O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd) return std::nullopt;
  ssize_t n = 0;
  do {
    n = ::read(fd.get(), buffer.data(), buffer.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) return std::nullopt;
  return std::string_view(buffer.data(), static_cast<std::size_t>(n));
}

std::optional<std::string> read_link(int dir, const char* path) {
  std::array<char, PATH_MAX> buffer;
  const ssize_t n = ::readlinkat(dir, path, buffer.data(), buffer.size());
  // A full buffer may hold a cut-off target.
  if (n <= 0 || static_cast<std::size_t>(n) >= buffer.size()) return std::nullopt;
  return std::string(buffer.data(), static_cast<std::size_t>(n));
}

// The whole of a file of unknown size, up to `limit` bytes.
std::optional<std::string> read_all(int dir, const char* path, std::size_t limit) {
  const UniqueFd fd(::openat(dir, path, O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd) return std::nullopt;
  std::string text;
  std::array<char, 16384> chunk;
  while (text.size() < limit) {
    const ssize_t n = ::read(fd.get(), chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    text.append(chunk.data(), static_cast<std::size_t>(n));
  }
  return text;
}

// The name between the first '(' and the last ')' of a stat line, and what follows it. The
// name itself may hold spaces and parentheses.
struct StatLine {
  std::string_view name;
  std::string_view fields;  // from field 3 on
};

std::optional<StatLine> split_stat(std::string_view text) {
  const void* open = ::memchr(text.data(), '(', text.size());
  // memrchr: every process's line is searched backwards from its end.
  const void* close = ::memrchr(text.data(), ')', text.size());
  if (open == nullptr || close == nullptr || close < open) return std::nullopt;
  const std::size_t name_start = static_cast<const char*>(open) - text.data() + 1;
  const std::size_t name_end = static_cast<const char*>(close) - text.data();
  return StatLine{text.substr(name_start, name_end - name_start), text.substr(name_end + 1)};
}

// A zombie (or a dead task) has ended and only waits for its parent to collect its status;
// it runs no program any more.
bool has_ended(std::string_view fields) {
  const std::size_t state = fields.find_first_not_of(' ');
  return state == std::string_view::npos || fields[state] == 'Z' || fields[state] == 'X';
}

std::optional<std::uint64_t> start_time_ticks(std::string_view fields) {
  std::size_t field = 0;
  std::size_t pos = 0;
  while (pos < fields.size()) {
    if (fields[pos] == ' ') {
      ++pos;
      continue;
    }
    std::size_t end = fields.find(' ', pos);
    if (end == std::string_view::npos) end = fields.size();
    if (++field == kStartTimeFieldAfterName) {
      std::uint64_t ticks = 0;
      const char* first = fields.data() + pos;
      const char* last = fields.data() + end;
      const auto [ptr, ec] = std::from_chars(first, last, ticks);
      if (ec != std::errc() || ptr != last) return std::nullopt;
      return ticks;
    }
    pos = end;
  }
  return std::nullopt;
}

// The id named by a /proc entry; only the kernel's own spelling (no sign, no leading zero),
// so that ProcPath names the same entry again.
std::optional<std::uint32_t> parse_pid(std::string_view text) {
  if (text.empty() || text.front() < '1' || text.front() > '9') return std::nullopt;
  std::uint32_t pid = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return pid;
}

// The part after the last '/' or '\': argv[0] of a Wine program is often a Windows path.
std::string_view last_component(std::string_view path) {
  const std::size_t slash = path.find_last_of("/\\");
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// A Unix path from the root, a Windows path with a drive letter, or a UNC path.
bool is_absolute_path(std::string_view path) {
  if (!path.empty() && (path.front() == '/' || path.front() == '\\')) return true;
  const bool drive = path.size() >= 3 &&
                     ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'));
  return drive && path[1] == ':' && (path[2] == '\\' || path[2] == '/');
}

// The path of the first mapped file called `name`. Wine maps the program's image, so this
// finds it when argv[0] was a relative Unix path.
std::optional<std::string> mapped_file_named(int dir, std::string_view name) {
  const std::optional<std::string> maps = read_all(dir, "maps", kMaxMapsBytes);
  if (!maps) return std::nullopt;
  std::string_view rest = *maps;
  while (!rest.empty()) {
    const std::size_t eol = rest.find('\n');
    std::string_view line = rest.substr(0, eol);
    rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
    // address, permissions, offset, device and inode come before the path.
    for (int field = 0; field < 5 && !line.empty(); ++field) {
      const std::size_t start = line.find_first_not_of(' ');
      const std::size_t end = line.find(' ', start == std::string_view::npos ? 0 : start);
      line = end == std::string_view::npos ? std::string_view() : line.substr(end);
    }
    const std::size_t start = line.find_first_not_of(' ');
    if (start == std::string_view::npos) continue;
    const std::string_view path = line.substr(start);
    if (path.front() == '/' && catalog::ascii_iequals(last_component(path), name)) {
      return std::string(path);
    }
  }
  return std::nullopt;
}

// argv[0] from the cmdline file of the process directory `dir`, read into `buffer`, or
// nothing when it is empty or unreadable.
std::optional<std::string_view> read_argv0(int dir, std::span<char> buffer) {
  const std::optional<std::string_view> cmdline = read_once(dir, "cmdline", buffer);
  if (!cmdline) return std::nullopt;
  const std::string_view argv0 = cmdline->substr(0, cmdline->find('\0'));
  if (argv0.empty()) return std::nullopt;
  return argv0;
}

// The program a process runs, by the one rule for both its name and its image path: the exe
// link names a native program's file; under Wine or Proton the exe link is the loader and
// argv[0] names the Windows program, as a Windows path when Windows started it, as a Unix
// path when a shell did. The first of the two that `names_program` accepts, or nothing. Both
// are read through the process directory `dir`, so neither can come from a newer process that
// got the same id.
template <typename Accept>
std::optional<std::string> program_path(int dir, const Accept& names_program) {
  std::optional<std::string> exe = read_link(dir, "exe");
  if (exe && names_program(*exe)) return exe;
  std::array<char, kArgv0Bytes> buffer;
  const std::optional<std::string_view> argv0 = read_argv0(dir, buffer);
  if (argv0 && names_program(*argv0)) return std::string(*argv0);
  return std::nullopt;
}

// "<pid>" or "<pid>/<leaf>", relative to the proc root: the one way a process's entries are
// named. Every pid and leaf fits. All else is read through the process's directory.
class ProcPath {
 public:
  explicit ProcPath(std::uint32_t pid, std::string_view leaf = {}) {
    assert(leaf.size() <= kMaxLeafBytes);
    char* end = std::to_chars(text_.data(), text_.data() + kMaxPidDigits, pid).ptr;
    if (!leaf.empty()) {
      *end++ = '/';
      end = std::copy(leaf.begin(), leaf.end(), end);
    }
    *end = '\0';
  }

  const char* c_str() const { return text_.data(); }

 private:
  static constexpr std::size_t kMaxLeafBytes = 4;  // "comm"
  std::array<char, kMaxPidDigits + 1 + kMaxLeafBytes + 1> text_{};
};

// One process, by its /proc directory. The directory stands for the process: once it has
// ended, reads through it fail instead of reaching a newer process that got the same id.
class ProcProcess final : public OsProcess {
 public:
  ProcProcess(UniqueFd dir, std::optional<std::uint64_t> created, std::string_view name)
      : dir_(std::move(dir)), created_(created), name_(name) {}

  std::optional<std::uint64_t> creation_time() override { return created_; }

  std::optional<std::string> image_path() override {
    // A whole path to a file of the matched name; the exe link always is one.
    std::optional<std::string> path = program_path(dir_.get(), [&](std::string_view candidate) {
      return is_absolute_path(candidate) &&
             catalog::ascii_iequals(last_component(candidate), name_);
    });
    if (path) return path;
    return mapped_file_named(dir_.get(), name_);
  }

 private:
  UniqueFd dir_;
  std::optional<std::uint64_t> created_;
  std::string name_;
};

// The walk reads only each process's name; the rest is read of the few that are opened.
class ProcProcesses final : public OsProcesses {
 public:
  explicit ProcProcesses(std::string proc_root) : proc_root_(std::move(proc_root)) {
    const long ticks = ::sysconf(_SC_CLK_TCK);
    // USER_HZ has been 100 on every Linux port; trust it only when sysconf does not answer.
    ticks_per_second_ = ticks > 0 ? static_cast<std::uint64_t>(ticks) : 100;
  }

  bool start() override {
    dir_.reset(::opendir(proc_root_.c_str()));
    ended_ = false;
    if (!dir_) return false;
    // The scanning process is always listed; a list without a single process is no list.
    pending_ = read_pid();
    return pending_.has_value();
  }

  std::optional<ProcessEntry> next() override {
    while (const std::optional<std::uint32_t> pid = next_pid()) {
      // A process that ended since the listing is skipped.
      const std::optional<std::string_view> comm =
          read_once(dirfd(dir_.get()), ProcPath(*pid, "comm").c_str(), comm_buffer_);
      if (!comm) continue;
      pid_ = *pid;
      comm_ = comm->ends_with('\n') ? comm->substr(0, comm->size() - 1) : *comm;
      return ProcessEntry{pid_, comm_, comm_.size() >= kCommBytes};
    }
    return std::nullopt;
  }

  std::optional<std::string> full_name() override {
    // The kernel cut the name from the executable's file name, or Wine from the Windows
    // program's; the whole name is the one that starts with what was kept.
    const UniqueFd dir = open_process_dir(pid_);
    if (!dir) return std::nullopt;
    const std::optional<std::string> path = program_path(
        dir.get(),
        [&](std::string_view candidate) { return last_component(candidate).starts_with(comm_); });
    if (!path) return std::nullopt;
    return std::string(last_component(*path));
  }

  std::unique_ptr<OsProcess> open_process(std::uint32_t pid, std::string_view name) override {
    UniqueFd dir = open_process_dir(pid);
    if (!dir) return nullptr;
    // The stat line tells whether the process has ended, and when it started.
    std::array<char, kStatBytes> buffer;
    const std::optional<std::string_view> stat = read_once(dir.get(), "stat", buffer);
    if (!stat) return nullptr;
    const std::optional<StatLine> line = split_stat(*stat);
    if (!line || has_ended(line->fields)) return nullptr;
    std::optional<std::uint64_t> created;
    if (const std::optional<std::uint64_t> ticks = start_time_ticks(line->fields)) {
      created = clock_ticks_to_100ns(*ticks, ticks_per_second_);
    }
    return std::make_unique<ProcProcess>(std::move(dir), created, name);
  }

  // No display server is asked: the Linux layer knows no foreground window.
  std::optional<std::uint32_t> foreground_pid() override { return std::nullopt; }

 private:
  // The directory that stands for process `pid` from now on, or nothing when it is gone.
  UniqueFd open_process_dir(std::uint32_t pid) const {
    return UniqueFd(
        ::openat(dirfd(dir_.get()), ProcPath(pid).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  }

  // The next numeric entry of the listing, or nothing at its end or after an error.
  std::optional<std::uint32_t> read_pid() {
    while (dir_ && !ended_) {
      const dirent* entry = ::readdir(dir_.get());
      if (entry == nullptr) {
        // The end of the list or an error part-way: either way the walk is over.
        ended_ = true;
        break;
      }
      if (const std::optional<std::uint32_t> pid = parse_pid(entry->d_name)) return pid;
    }
    return std::nullopt;
  }

  std::optional<std::uint32_t> next_pid() {
    if (const std::optional<std::uint32_t> first = std::exchange(pending_, std::nullopt)) {
      return first;
    }
    return read_pid();
  }

  std::string proc_root_;
  std::uint64_t ticks_per_second_ = 100;
  std::unique_ptr<DIR, DirCloser> dir_;
  bool ended_ = false;
  std::optional<std::uint32_t> pending_;  // the first entry, read by start()
  // The current entry: its id and its name, which lives in the buffer.
  std::uint32_t pid_ = 0;
  std::array<char, kCommFileBytes> comm_buffer_{};
  std::string_view comm_;
};

}  // namespace

std::uint64_t clock_ticks_to_100ns(std::uint64_t ticks, std::uint64_t ticks_per_second) {
  if (ticks_per_second == 0) return 0;
  // 128 bits hold ticks * 10^7 for any 64-bit tick count.
  __extension__ using Wide = unsigned __int128;
  const Wide units = Wide{ticks} * kHundredNsPerSecond / ticks_per_second;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  return units > kMax ? kMax : static_cast<std::uint64_t>(units);
}

std::unique_ptr<OsProcesses> proc_processes(std::string proc_root) {
  return std::make_unique<ProcProcesses>(std::move(proc_root));
}

std::unique_ptr<OsProcesses> system_processes() { return proc_processes("/proc"); }

}  // namespace gamedetect::scan
