// The test driver's OS part on Linux.
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "driver_os.h"

// Splits args on whitespace only, with no quoting, so each word becomes its own argv entry after
// the program path, which serves as argv[0].
extern char** environ;

namespace gamedetect::host::testing {

std::optional<uint32_t> start_inheriting_child(const std::string& program,
                                               const std::string& args) {
  std::vector<std::string> words{program};
  std::istringstream split(args);
  for (std::string word; split >> word;) words.push_back(word);
  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  // Null file actions and attributes keep every descriptor without close-on-exec open in the
  // child. Nothing here ever waits on the child, so wait_until_gone has to count a zombie as gone.
  if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0)
    return std::nullopt;
  return static_cast<uint32_t>(pid);
}

namespace {
bool running(uint32_t pid) {
  // Signal 0 only probes the pid. Any failure, lack of permission included, counts as not running.
  if (::kill(static_cast<pid_t>(pid), 0) != 0) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The state letter follows the last ')', because the name in parentheses may itself contain one:
  // in "42 (a) b) Z 1" the 'Z' sits two places after it. An unreadable or short stat file counts
  // as running.
  auto close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() || text[close + 2] != 'Z';
}
}  // namespace

std::optional<uint64_t> wait_until_gone(uint32_t pid, uint32_t timeout_ms) {
  auto start = std::chrono::steady_clock::now();
  while (true) {
    auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - start)
                      .count();
    // This is checked before the timeout test, so with timeout 0 a live process is probed twice,
    // at about 0 and 5 ms, before nothing is returned.
    if (!running(pid)) return static_cast<uint64_t>(waited);
    if (waited > timeout_ms) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::string own_path() {
  char buffer[4096];
  // readlink writes no terminator, so its length n bounds the string; a failure yields an empty
  // path.
  ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

// POSIX streams do no newline translation, so there is nothing to change.
void set_binary_stdio() {}

bool kill_process(uint32_t pid) { return ::kill(static_cast<pid_t>(pid), SIGKILL) == 0; }

bool wait_handle_ready(intptr_t handle, uint32_t timeout_ms) {
  pollfd fd{static_cast<int>(handle), POLLIN, 0};
  return ::poll(&fd, 1, static_cast<int>(timeout_ms)) == 1 && (fd.revents & POLLIN) != 0;
}

std::string native_path(const std::string& path) { return path; }

}  // namespace gamedetect::host::testing
