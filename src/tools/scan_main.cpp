// gamedetect-scan: one process scan with the embedded catalog, through the agent's own scan
// code, printed as one JSON line per game process; or what one executable name stands for.
#include <optional>
#include <string>
#include <variant>

#include "catalog/catalog.h"
#include "catalog/catalog_check.h"
#include "platform/standard_streams.h"
#include "platform/this_process.h"
#include "scan/scan_processes.h"
#include "tools/arguments.h"
#include "tools/catalog_source.h"
#include "tools/common_requests.h"
#include "tools/scan_report.h"

namespace gamedetect::tools {
namespace {

// Used both when the process list cannot be read and when the catalog cannot be had or parsed.
constexpr int kScanFailedExitCode = 1;

constexpr std::string_view kUsage =
    "Usage: gamedetect-scan [--catalog FILE] [--explain [NAME]]\n"
    "\n"
    "Runs one process scan with the compiled-in game catalog, exactly as the agent does, and\n"
    "prints one JSON line per running process of a catalogued game: gameId, displayName,\n"
    "pid, created (the values a host hands back in a resume), executable and imagePath.\n"
    "Prints nothing when no game runs.\n"
    "\n"
    "  --catalog FILE  use the catalog of FILE instead: a catalog document, or a built agent\n"
    "                  (gamedetect, gamedetect.exe) with the catalog it carries\n"
    "  --explain       also print the processes with a catalogued name that were not taken,\n"
    "                  with taken:false and the reason: cannot-open, no-creation-time,\n"
    "                  no-image-path or path-mismatch\n"
    "  --explain NAME  print what the executable name NAME normalises to and which game owns\n"
    "                  it; no scan\n"
    "  --help          print this help\n"
    "  --version       print the version\n"
    "\n"
    "Exit status: 0 on success, 1 when the process list or the catalog cannot be read, 2 for a\n"
    "usage error.\n";

int scan(const catalog::GameCatalog& catalog, bool explain) {
  std::string out;
  // Lines gather in out and are written only after the scan succeeds, so a failed scan prints no
  // partial list.
  const scan::FindingObserver observe = [&](const scan::ProcessFinding& finding) {
    // Without --explain, only findings with no rejection are printed. With it, every finding is
    // printed, and finding_line is given the flag too.
    if (explain || !finding.rejection) out += finding_line(finding, explain);
  };
  // Only a ScanFailure counts here; the findings themselves have already come through the
  // observer.
  if (std::holds_alternative<detection::ScanFailure>(scan::scan_processes(catalog, observe))) {
    platform::write_standard_error(
        "gamedetect-scan: the list of running processes cannot be read\n");
    return kScanFailedExitCode;
  }
  platform::write_standard_output(out);
  return 0;
}

int run(int argc, char** argv) {
  // start_tool hands back either the exit code of --help, --version or a usage error, or the
  // parsed command.
  const auto started =
      start_tool("gamedetect-scan", GAMEDETECT_VERSION, kUsage, argc, argv, parse_scan_arguments);
  if (const int* answered = std::get_if<int>(&started)) return *answered;
  const ScanCommand& command = std::get<ScanCommand>(started);

  // Both commands carry an optional catalog file; a null name means the command is RunScan.
  const auto* name = std::get_if<ExplainName>(&command);
  const std::optional<std::string>& file =
      name != nullptr ? name->catalog : std::get<RunScan>(command).catalog;
  // Without --catalog, the text compiled into this tool is used, under this name in any report.
  CatalogSource source{std::string(catalog::embedded_catalog_text()), "the compiled-in catalog"};
  if (file) {
    auto read = read_catalog_source(*file);
    if (const auto* none = std::get_if<NoCatalogSource>(&read)) {
      platform::write_standard_error(none->report);
      return kScanFailedExitCode;
    }
    source = std::move(std::get<CatalogSource>(read));
  }
  auto loaded = catalog::parse_catalog(source.document);
  // The parse's own message is not printed. check_catalog_document runs over the same document to
  // give the full report under source.name, so an agent's catalog is placed as FILE[embedded
  // catalog] or FILE[compiled-in catalog].
  if (std::holds_alternative<std::string>(loaded)) {
    // The agent would refuse it at start: said as check says it.
    platform::write_standard_error(
        catalog::check_catalog_document(source.document, source.name).report);
    return kScanFailedExitCode;
  }
  const catalog::GameCatalog& catalog = std::get<catalog::GameCatalog>(loaded);
  // --explain NAME needs the parsed catalog but runs no scan.
  if (name != nullptr) {
    platform::write_standard_output(name_explanation_line(catalog, name->name));
    return 0;
  }
  return scan(catalog, std::get<RunScan>(command).explain);
}

}  // namespace
}  // namespace gamedetect::tools

int main(int argc, char** argv) {
  return gamedetect::tools::run_tool_guarded("gamedetect-scan", gamedetect::tools::run, argc, argv);
}
