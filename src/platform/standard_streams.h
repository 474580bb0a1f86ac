// The standard streams of the agent and the tools, one .cpp per OS.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <variant>

namespace gamedetect::platform {

// Puts the standard streams into the state the protocol needs: binary on
// Windows, so both builds see and write the same bytes, and on Linux a write to
// a closed pipe fails instead of killing the process. Called once, first thing
// in main().
void prepare_standard_streams();

// Outcomes of one read of standard input.
struct BytesRead {
  std::size_t count = 0;  // at least 1
};
struct EndOfInput {};
struct ReadFailed {};
using ReadOutcome = std::variant<BytesRead, EndOfInput, ReadFailed>;

// Blocks until some bytes of standard input are in `buffer`, the input ends or
// the read fails. Called from one thread only.
ReadOutcome read_standard_input(std::span<char> buffer);

// Blocks until standard input reaches its end (or cannot be read), or until
// `lifetime` has passed when one is given. Whatever is read is discarded.
void wait_for_end_of_input(std::optional<std::chrono::seconds> lifetime);

// Writes all of `bytes` to standard output, unbuffered. A failure (such as a
// host that closed its reading end) is discarded: the bytes may be lost or cut
// short. Callers serialise whole lines themselves.
void write_standard_output(std::string_view bytes);

// Same for standard error.
void write_standard_error(std::string_view bytes);

}  // namespace gamedetect::platform
