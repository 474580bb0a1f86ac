// What the command-line tools need from the OS: arguments, standard streams, their own
// process id and waiting on standard input. One .cpp per OS.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gamedetect::tools {

// Binary standard streams on Windows, so both builds write the same bytes. Called once,
// first thing in main().
void prepare_standard_streams();

// The arguments after the program name, UTF-8 (on Windows read from the wide command line,
// not through the ANSI code page).
std::vector<std::string> command_line_arguments(int argc, char** argv);

// Writes all of `bytes` unbuffered; a failure (a closed pipe) loses the rest silently.
void write_standard_output(std::string_view bytes);
void write_standard_error(std::string_view bytes);

// The id the OS's process scanner reports for this process.
std::uint32_t current_process_id();

// Blocks until standard input reaches its end (or cannot be read), or until `lifetime` has
// passed when one is given. Whatever is read is discarded.
void wait_for_end_of_input(std::optional<std::chrono::seconds> lifetime);

}  // namespace gamedetect::tools
