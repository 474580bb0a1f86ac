// What the command-line tools need from the OS: arguments, their own process id and waiting
// on standard input, one .cpp per OS; the standard streams are the agent's.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agent/os_runtime.h"
#include "tools/arguments.h"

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

// The exit code for a command line the tool does not accept.
inline constexpr int kUsageExitCode = 2;

// Answers the requests every tool shares: a usage error (on standard error, exit code 2),
// --help and --version (on standard output, exit code 0). Nothing when `command` is the
// tool's own work.
template <typename Command>
std::optional<int> answer_common_request(std::string_view program, std::string_view version,
                                         std::string_view usage, const Command& command) {
  if (const auto* error = std::get_if<UsageError>(&command)) {
    write_standard_error(std::string(program) + ": " + error->message + "\nTry '" +
                         std::string(program) + " --help'.\n");
    return kUsageExitCode;
  }
  if (std::holds_alternative<ShowHelp>(command)) {
    write_standard_output(usage);
    return 0;
  }
  if (std::holds_alternative<ShowVersion>(command)) {
    write_standard_output(std::string(program) + " " + std::string(version) + "\n");
    return 0;
  }
  return std::nullopt;
}

}  // namespace gamedetect::tools
