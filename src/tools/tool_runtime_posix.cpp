// The tools' OS surface on Linux.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "tools/tool_runtime.h"

namespace gamedetect::tools {

std::vector<std::string> command_line_arguments(int argc, char** argv) {
  return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

std::uint32_t current_process_id() { return static_cast<std::uint32_t>(::getpid()); }

void wait_for_end_of_input(std::optional<std::chrono::seconds> lifetime) {
  using Clock = std::chrono::steady_clock;
  const std::optional<Clock::time_point> deadline =
      lifetime ? std::optional(Clock::now() + *lifetime) : std::nullopt;
  std::array<char, 4096> buffer;
  for (;;) {
    int wait_ms = -1;
    if (deadline) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      if (left <= 0) return;
      // poll() takes an int; a long lifetime is waited for in slices.
      wait_ms = static_cast<int>(std::min<long long>(left, 1'000'000'000));
    }
    pollfd input{.fd = STDIN_FILENO, .events = POLLIN};
    const int ready = ::poll(&input, 1, wait_ms);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return;
    if (ready == 0) continue;  // the deadline is checked at the top
    const ssize_t n = ::read(STDIN_FILENO, buffer.data(), buffer.size());
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return;  // end of input, or input that cannot be read
  }
}

}  // namespace gamedetect::tools
