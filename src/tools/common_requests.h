// The requests every tool answers alike: a usage error, --help and --version.
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/standard_streams.h"
#include "platform/this_process.h"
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

// The start every tool shares: standard streams prepared, the command line read with `parse`
// (one of the parse_*_arguments) and the common requests answered. Either the exit code of a
// request answered here, or the tool's own command.
template <typename Parse>
auto start_tool(std::string_view program, std::string_view version, std::string_view usage,
                int argc, char** argv, Parse parse)
    -> std::variant<int, decltype(parse(platform::command_line_arguments(argc, argv)))> {
  platform::prepare_standard_streams();
  const auto command = parse(platform::command_line_arguments(argc, argv));
  if (const std::optional<int> answered = answer_common_request(program, version, usage, command)) {
    return *answered;
  }
  return command;
}

// Runs a tool's `run(argc, argv)`. Every fault a user can cause is answered on the way; what
// may still escape (memory running out on an enormous file, say) ends the tool with a line on
// standard error and exit code 1, not an abort.
template <typename Run>
int run_tool_guarded(std::string_view program, Run run, int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& failure) {
    platform::write_standard_error(std::string(program) + ": error: " + failure.what() + "\n");
  } catch (...) {
    platform::write_standard_error(std::string(program) + ": error: an unknown failure\n");
  }
  return 1;
}

}  // namespace gamedetect::tools
