// The rules of one scan: order of tests, failure outcomes, distinct games and foreground.
#include "scan/scan_processes.h"

#include <memory>
#include <string>
#include <unordered_set>

#include "scan/path_match.h"

namespace gamedetect::scan {
namespace {

// The game named by the entry, and the name it was found under. A cut-short name costs a
// second read only when some catalogued name starts with it.
struct NamedGame {
  const lib::LoadedGame* game = nullptr;
  std::optional<std::string> whole_name;  // when a cut-short name was completed
};

NamedGame find_game(const lib::GameCatalog& catalog, OsProcesses& os, const ProcessEntry& entry) {
  if (!entry.name_may_be_truncated) return {lib::find_game_for_executable(catalog, entry.name)};
  if (!lib::catalog_may_hold_name_starting_with(catalog, entry.name)) return {};
  std::optional<std::string> full = os.full_name();
  const lib::LoadedGame* game =
      lib::find_game_for_executable(catalog, full ? std::string_view(*full) : entry.name);
  return {game, std::move(full)};
}

// What the opened process told: its creation time and image path, or why it told too little.
struct Queried {
  std::optional<std::uint64_t> created;
  std::optional<std::string> image_path;
  std::optional<Rejection> rejection;
};

// Opens the process, asks it, and closes it again before its path is judged.
Queried query_process(OsProcesses& os, std::uint32_t pid, std::string_view name) {
  const std::unique_ptr<OsProcess> process = os.open_process(pid, name);
  if (!process) return {.rejection = Rejection::kCannotOpen};
  const std::optional<std::uint64_t> created = process->creation_time();
  if (!created) return {.rejection = Rejection::kNoCreationTime};
  return {.created = created, .image_path = process->image_path()};
}

}  // namespace

lib::ScanResult scan_processes(const lib::GameCatalog& catalog, OsProcesses& os,
                               const FindingObserver& observe) {
  if (!os.start()) return lib::ScanFailure{};

  lib::ProcessSnapshot snapshot;
  // Views into the catalog, which outlives the scan.
  std::unordered_set<std::string_view> distinct_games;
  while (const std::optional<ProcessEntry> entry = os.next()) {
    // The name rule comes first: a process whose name is not catalogued is never opened.
    const NamedGame named = find_game(catalog, os, *entry);
    if (named.game == nullptr) continue;
    const lib::LoadedGame& game = *named.game;

    const std::uint32_t pid = entry->pid;
    ProcessFinding finding{
        .game = game, .pid = pid, .name = named.whole_name ? *named.whole_name : entry->name};
    const Queried queried = query_process(os, pid, finding.name);
    finding.created = queried.created;
    if (queried.image_path) finding.image_path = *queried.image_path;
    finding.rejection = queried.rejection;
    if (!finding.rejection && !image_path_matches(game, finding.image_path)) {
      finding.rejection = finding.image_path ? Rejection::kPathMismatch : Rejection::kNoImagePath;
    }
    if (observe) observe(finding);
    if (finding.rejection) continue;

    distinct_games.insert(game.game_id);
    snapshot.candidates.push_back(
        lib::ProcessCandidate{std::string(game.game_id), pid, *finding.created});
  }

  // Asked only when it can decide between games.
  if (distinct_games.size() >= 2) {
    const std::optional<std::uint32_t> foreground = os.foreground_pid();
    if (foreground && *foreground != 0) snapshot.foreground_pid = *foreground;
  }
  return snapshot;
}

lib::ScanResult scan_processes(const lib::GameCatalog& catalog, const FindingObserver& observe) {
  const std::unique_ptr<OsProcesses> os = system_processes();
  return scan_processes(catalog, *os, observe);
}

}  // namespace gamedetect::scan
