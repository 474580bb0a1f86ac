// What a program asks the OS about itself: its arguments and its process id, one .cpp per OS.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace gamedetect::platform {

// The arguments after the program name, UTF-8 (on Windows read from the wide command line,
// not through the ANSI code page).
std::vector<std::string> command_line_arguments(int argc, char** argv);

// The id the OS's process scanner reports for this process.
std::uint32_t current_process_id();

}  // namespace gamedetect::platform
