// Standard streams on Linux and other POSIX systems.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "platform/standard_streams.h"

namespace gamedetect::platform {
namespace {

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return;  // EPIPE and the like: the rest of the line is lost
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

}  // namespace

void prepare_standard_streams() {
  // By default a write to a pipe whose reader has gone raises SIGPIPE and
  // kills the process; the host may close its end and still expects the agent
  // to go on until "shutdown" or the end of input, so the write must just fail.
  ::signal(SIGPIPE, SIG_IGN);
}

ReadOutcome read_standard_input(std::span<char> buffer) {
  for (;;) {
    const ssize_t got = ::read(STDIN_FILENO, buffer.data(), buffer.size());
    if (got > 0) return BytesRead{static_cast<std::size_t>(got)};
    if (got == 0) return EndOfInput{};
    const int error = errno;
    if (error == EINTR) continue;
    if (error == EAGAIN || error == EWOULDBLOCK) {
      // A host may hand over a non-blocking pipe; wait for it instead of
      // taking "no data yet" for a read error.
      pollfd wanted{STDIN_FILENO, POLLIN, 0};
      if (::poll(&wanted, 1, -1) >= 0 || errno == EINTR) continue;
    }
    return ReadFailed{};
  }
}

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

void write_standard_output(std::string_view bytes) { write_all(STDOUT_FILENO, bytes); }

void write_standard_error(std::string_view bytes) { write_all(STDERR_FILENO, bytes); }

}  // namespace gamedetect::platform
