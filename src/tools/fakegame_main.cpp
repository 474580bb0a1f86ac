// gamedetect-fakegame: a harmless stand-in for a game. Copied to a catalogued executable
// name and started, it prints its own process identity as the scanner reports it, then waits.
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>

#include "platform/standard_streams.h"
#include "platform/this_process.h"
#include "scan/os_processes.h"
#include "tools/arguments.h"
#include "tools/common_requests.h"

namespace gamedetect::tools {
namespace {

constexpr int kIdentityUnreadableExitCode = 1;

constexpr std::string_view kUsage =
    "Usage: gamedetect-fakegame [LIFETIME_SECONDS]\n"
    "\n"
    "A harmless program to copy or rename to a catalogued game's executable name, so that\n"
    "tests can make gamedetect detect a game without owning it. At start it prints one line,\n"
    "{\"created\":N,\"pid\":N}: its identity exactly as gamedetect's scan reports it. It then\n"
    "runs until it is killed, until its standard input reaches its end, or until\n"
    "LIFETIME_SECONDS have passed. Start it with a standard input pipe that stays open (it\n"
    "ends at once on an empty or closed input).\n"
    "\n"
    "  --help     print this help\n"
    "  --version  print the version\n";

// Asked through the scanner's own OS layer, so the value is the one a scan compares.
std::optional<std::uint64_t> own_creation_time(std::uint32_t pid) {
  const std::unique_ptr<scan::OsProcesses> os = scan::system_processes();
  if (!os->start()) return std::nullopt;
  // The name matters only to the image path, which is not asked here.
  const std::unique_ptr<scan::OsProcess> self = os->open_process(pid, "");
  if (!self) return std::nullopt;
  return self->creation_time();
}

int run(int argc, char** argv) {
  const auto started = start_tool("gamedetect-fakegame", GAMEDETECT_VERSION, kUsage, argc, argv,
                                  parse_fakegame_arguments);
  if (const int* answered = std::get_if<int>(&started)) return *answered;
  const FakeGameCommand& command = std::get<FakeGameCommand>(started);

  const std::uint32_t pid = platform::current_process_id();
  const std::optional<std::uint64_t> created = own_creation_time(pid);
  if (!created) {
    platform::write_standard_error(
        "gamedetect-fakegame: cannot read this process's creation time\n");
    return kIdentityUnreadableExitCode;
  }
  nlohmann::json identity = nlohmann::json::object();
  identity["created"] = *created;
  identity["pid"] = pid;
  platform::write_standard_output(identity.dump() + "\n");

  platform::wait_for_end_of_input(std::get<RunFakeGame>(command).lifetime);
  return 0;
}

}  // namespace
}  // namespace gamedetect::tools

int main(int argc, char** argv) {
  return gamedetect::tools::run_tool_guarded("gamedetect-fakegame", gamedetect::tools::run, argc,
                                             argv);
}
