// What the command-line tools need from the OS: arguments, their own process id and waiting
// on standard input, one .cpp per OS; the standard streams are the agent's.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/os_runtime.h"

namespace gamedetect::tools {

// Standard streams as the agent has them: binary on Windows, so both builds write the same
// bytes, and a closed pipe loses the rest of a write instead of ending the process.
using agent::prepare_standard_streams;
using agent::write_standard_error;
using agent::write_standard_output;

// The arguments after the program name, UTF-8 (on Windows read from the wide command line,
// not through the ANSI code page).
std::vector<std::string> command_line_arguments(int argc, char** argv);

// The id the OS's process scanner reports for this process.
std::uint32_t current_process_id();

// Blocks until standard input reaches its end (or cannot be read), or until `lifetime` has
// passed when one is given. Whatever is read is discarded.
void wait_for_end_of_input(std::optional<std::chrono::seconds> lifetime);

}  // namespace gamedetect::tools
