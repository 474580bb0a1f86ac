// This process as Linux and other POSIX systems tell it.
#include <unistd.h>

#include <cstdint>

#include "platform/this_process.h"

namespace gamedetect::platform {

std::vector<std::string> command_line_arguments(int argc, char** argv) {
  return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

std::uint32_t current_process_id() { return static_cast<std::uint32_t>(::getpid()); }

}  // namespace gamedetect::platform
