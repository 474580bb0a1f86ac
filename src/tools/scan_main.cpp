// gamedetect-scan: one process scan with the embedded catalog, through the agent's own scan
// code, printed as one JSON line per game process; or what one executable name stands for.
#include <string>
#include <variant>

#include "lib/catalog.h"
#include "platform/standard_streams.h"
#include "platform/this_process.h"
#include "scan/scan_processes.h"
#include "tools/arguments.h"
#include "tools/common_requests.h"
#include "tools/scan_report.h"

namespace gamedetect::tools {
namespace {

constexpr int kScanFailedExitCode = 1;

constexpr std::string_view kUsage =
    "Usage: gamedetect-scan [--explain [NAME]]\n"
    "\n"
    "Runs one process scan with the embedded game catalog, exactly as the agent does, and\n"
    "prints one JSON line per running process of a catalogued game: gameId, displayName,\n"
    "pid, created (the values a host hands back in a resume), executable and imagePath.\n"
    "Prints nothing when no game runs.\n"
    "\n"
    "  --explain       also print the processes with a catalogued name that were not taken,\n"
    "                  with taken:false and the reason: cannot-open, no-creation-time,\n"
    "                  no-image-path or path-mismatch\n"
    "  --explain NAME  print what the executable name NAME normalises to and which game owns\n"
    "                  it; no scan\n"
    "  --help          print this help\n"
    "  --version       print the version\n"
    "\n"
    "Exit status: 0 on success, 1 when the process list cannot be read, 2 for a usage error.\n";

int scan(const lib::GameCatalog& catalog, bool explain) {
  std::string out;
  const scan::FindingObserver observe = [&](const scan::ProcessFinding& finding) {
    if (explain || !finding.rejection) out += finding_line(finding, explain);
  };
  if (std::holds_alternative<lib::ScanFailure>(scan::scan_processes(catalog, observe))) {
    platform::write_standard_error(
        "gamedetect-scan: the list of running processes cannot be read\n");
    return kScanFailedExitCode;
  }
  platform::write_standard_output(out);
  return 0;
}

int run(int argc, char** argv) {
  platform::prepare_standard_streams();
  const ScanCommand command = parse_scan_arguments(platform::command_line_arguments(argc, argv));
  if (const std::optional<int> answered =
          answer_common_request("gamedetect-scan", GAMEDETECT_VERSION, kUsage, command)) {
    return *answered;
  }

  auto loaded = lib::parse_catalog(lib::embedded_catalog_text());
  if (const auto* error = std::get_if<std::string>(&loaded)) {
    platform::write_standard_error("gamedetect-scan: " + lib::format_catalog_failure(*error) +
                                   "\n");
    return kScanFailedExitCode;
  }
  const lib::GameCatalog& catalog = std::get<lib::GameCatalog>(loaded);
  if (const auto* name = std::get_if<ExplainName>(&command)) {
    platform::write_standard_output(name_explanation_line(catalog, name->name));
    return 0;
  }
  return scan(catalog, std::get<RunScan>(command).explain);
}

}  // namespace
}  // namespace gamedetect::tools

int main(int argc, char** argv) { return gamedetect::tools::run(argc, argv); }
