// Standard streams and clocks on Linux and other POSIX systems.
#include <poll.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "agent/os_runtime.h"

namespace gamedetect::agent {
namespace {

// Seconds from 1601-01-01 to 1970-01-01, and 100-ns units per second.
constexpr std::int64_t kFiletimeEpochOffsetSeconds = 11644473600;
constexpr std::uint64_t kFiletimeUnitsPerSecond = 10'000'000;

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

void write_standard_output(std::string_view bytes) { write_all(STDOUT_FILENO, bytes); }

void write_standard_error(std::string_view bytes) { write_all(STDERR_FILENO, bytes); }

MonotonicInstant read_monotonic_clock() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return {static_cast<std::uint64_t>(now.tv_sec), static_cast<std::uint32_t>(now.tv_nsec)};
}

std::uint64_t read_system_clock_filetime() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const std::int64_t since_1601 =
      static_cast<std::int64_t>(now.tv_sec) + kFiletimeEpochOffsetSeconds;
  if (since_1601 < 0) return 0;
  return static_cast<std::uint64_t>(since_1601) * kFiletimeUnitsPerSecond +
         static_cast<std::uint64_t>(now.tv_nsec) / 100;
}

}  // namespace gamedetect::agent
