// The rules of one scan: order of tests, failure outcomes, distinct games and foreground.
#include "scan/scan_processes.h"

#include <memory>
#include <string>
#include <unordered_set>

namespace gamedetect::scan {
namespace {

// The games named by the entry, and the name they were found under. A cut-short name costs a
// second read only when some catalogued name starts with it.
struct NamedGames {
  std::optional<catalog::NameOwners> owners;
  std::optional<std::string> whole_name;  // when a cut-short name was completed
};

NamedGames find_games(const catalog::GameCatalog& catalog, OsProcesses& os,
                      const ProcessEntry& entry) {
  if (!entry.name_may_be_truncated) return {catalog::find_executable_owners(catalog, entry.name)};
  if (!catalog::catalog_may_hold_name_starting_with(catalog, entry.name)) return {};
  std::optional<std::string> full = os.full_name();
  std::optional<catalog::NameOwners> owners =
      catalog::find_executable_owners(catalog, full ? std::string_view(*full) : entry.name);
  return {owners, std::move(full)};
}

// What the opened process told: its creation time and image path, or why it told too little.
struct ProcessFacts {
  std::optional<std::uint64_t> created;
  std::optional<std::string> image_path;
  std::optional<Rejection> rejection;
};

// Opens the process, asks it, and closes it again before its path is judged. The image path is
// read only when `with_path`.
ProcessFacts query_process(OsProcesses& os, std::uint32_t pid, std::string_view name,
                           bool with_path) {
  const std::unique_ptr<OsProcess> process = os.open_process(pid, name);
  if (!process) return {.rejection = Rejection::kCannotOpen};
  const std::optional<std::uint64_t> created = process->creation_time();
  if (!created) return {.rejection = Rejection::kNoCreationTime};
  if (!with_path) return {.created = created};
  return {.created = created, .image_path = process->image_path()};
}

}  // namespace

detection::ScanResult scan_processes(const catalog::GameCatalog& catalog, OsProcesses& os,
                                     const FindingObserver& observe) {
  if (!os.start()) return detection::ScanFailure{};

  detection::ProcessSnapshot snapshot;
  // Views into the catalog, which outlives the scan.
  std::unordered_set<std::string_view> distinct_games;
  while (const std::optional<ProcessEntry> entry = os.next()) {
    // The name rule comes first: a process whose name is not catalogued is never opened.
    const NamedGames named = find_games(catalog, os, *entry);
    if (!named.owners) continue;

    const std::uint32_t pid = entry->pid;
    ProcessFinding finding{.pid = pid, .name = named.whole_name ? *named.whole_name : entry->name};
    // The path is read only where it can decide, or where the observer is told it.
    const ProcessFacts facts =
        query_process(os, pid, finding.name, observe || named.owners->path_decides());
    finding.created = facts.created;
    if (facts.image_path) finding.image_path = *facts.image_path;
    finding.rejection = facts.rejection;
    // The path decides only among games that list path suffixes for the name.
    const catalog::LoadedGame* taker =
        finding.rejection ? nullptr : named.owners->game_for_path(finding.image_path);
    if (!finding.rejection && taker == nullptr) {
      finding.rejection = finding.image_path ? Rejection::kPathMismatch : Rejection::kNoImagePath;
    }
    finding.game = taker != nullptr ? taker : named.owners->sole_game();
    if (observe) observe(finding);
    if (finding.rejection) continue;
    const catalog::LoadedGame& game = *taker;

    distinct_games.insert(game.game_id);
    snapshot.candidates.push_back(
        detection::ProcessCandidate{std::string(game.game_id), pid, *finding.created});
  }

  // Asked only when it can decide between games.
  if (distinct_games.size() >= 2) {
    const std::optional<std::uint32_t> foreground = os.foreground_pid();
    if (foreground && *foreground != 0) snapshot.foreground_pid = *foreground;
  }
  return snapshot;
}

detection::ScanResult scan_processes(const catalog::GameCatalog& catalog,
                                     const FindingObserver& observe) {
  const std::unique_ptr<OsProcesses> os = system_processes();
  return scan_processes(catalog, *os, observe);
}

}  // namespace gamedetect::scan
