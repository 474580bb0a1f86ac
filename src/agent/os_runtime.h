// The agent's narrow OS surface: standard streams and clocks, one .cpp per OS.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <variant>

namespace gamedetect::agent {

// Puts the standard streams into the state the protocol needs: binary on
// Windows, and on Linux a write to a closed pipe fails instead of killing the
// process. Called once, first thing in main().
void prepare_standard_streams();

// Outcomes of one read of standard input.
struct BytesRead {
  std::size_t count = 0;  // at least 1
};
struct EndOfInput {};
struct ReadFailed {};
using ReadOutcome = std::variant<BytesRead, EndOfInput, ReadFailed>;

// Blocks until some bytes of standard input are in `buffer`, the input ends or
// the read fails. Called from the reader thread only.
ReadOutcome read_standard_input(std::span<char> buffer);

// Writes all of `bytes` to standard output, unbuffered. A failure (such as a
// host that closed its reading end) is discarded: the bytes may be lost or cut
// short. Callers serialise whole lines themselves.
void write_standard_output(std::string_view bytes);

// Same for standard error; used for fatal start-up diagnostics only.
void write_standard_error(std::string_view bytes);

// A reading of the monotonic clock. Compares whole seconds first, then
// nanoseconds.
struct MonotonicInstant {
  std::uint64_t seconds = 0;
  std::uint32_t nanoseconds = 0;  // below 1,000,000,000

  auto operator<=>(const MonotonicInstant&) const = default;
};

MonotonicInstant read_monotonic_clock();

// The current UTC time as a FILETIME count: 100-ns units since
// 1601-01-01 00:00 UTC; 0 for an earlier time.
std::uint64_t read_system_clock_filetime();

}  // namespace gamedetect::agent
