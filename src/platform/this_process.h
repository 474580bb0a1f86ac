// What a program asks the OS about itself: its arguments, its process id and its memory, one
// .cpp per OS.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace gamedetect::platform {

// The arguments after the program name, UTF-8 (on Windows read from the wide command line,
// not through the ANSI code page).
std::vector<std::string> command_line_arguments(int argc, char** argv);

// The id the OS's process scanner reports for this process.
std::uint32_t current_process_id();

// Gives back the memory pages wholly inside `bytes`, constant data of the program's own image
// that it does not mean to read again soon: they leave the resident set, and are read back from
// the program's file if touched again. The bytes stay as they are.
void release_image_pages(std::string_view bytes);

}  // namespace gamedetect::platform
