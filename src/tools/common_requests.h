// The requests every tool answers alike: a usage error, --help and --version.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/standard_streams.h"
#include "tools/arguments.h"

namespace gamedetect::tools {

// The exit code for a command line the tool does not accept.
inline constexpr int kUsageExitCode = 2;

// Answers the requests every tool shares: a usage error (on standard error, exit code 2),
// --help and --version (on standard output, exit code 0). Nothing when `command` is the
// tool's own work.
template <typename Command>
std::optional<int> answer_common_request(std::string_view program, std::string_view version,
                                         std::string_view usage, const Command& command) {
  if (const auto* error = std::get_if<UsageError>(&command)) {
    platform::write_standard_error(std::string(program) + ": " + error->message + "\nTry '" +
                                   std::string(program) + " --help'.\n");
    return kUsageExitCode;
  }
  if (std::holds_alternative<ShowHelp>(command)) {
    platform::write_standard_output(usage);
    return 0;
  }
  if (std::holds_alternative<ShowVersion>(command)) {
    platform::write_standard_output(std::string(program) + " " + std::string(version) + "\n");
    return 0;
  }
  return std::nullopt;
}

}  // namespace gamedetect::tools
