// The rules of one scan: order of tests, failure outcomes, distinct games and foreground.
#include "scan/scan_processes.h"

#include <string>
#include <unordered_set>

#include "lib/executable_name.h"
#include "scan/path_match.h"

namespace gamedetect::scan {
namespace {

// Closes the process opened for one entry on every way out of the entry's tests.
class OpenProcess {
 public:
  explicit OpenProcess(OsProcesses& os) : os_(os) {}
  OpenProcess(const OpenProcess&) = delete;
  OpenProcess& operator=(const OpenProcess&) = delete;
  ~OpenProcess() { close(); }

  void close() {
    if (open_) os_.close_process();
    open_ = false;
  }

 private:
  OsProcesses& os_;
  bool open_ = true;
};

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The bytes a normalised executable name is made of, in either case.
bool may_appear_in_index_key(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' ||
         c == '-' || c == '.' || c == '_';
}

// The game named by the entry, and the name it was found under. A cut-short name costs a
// second read only when some catalogued name starts with it.
struct NamedGame {
  const lib::GameRecord* game = nullptr;
  std::optional<std::string> whole_name;  // when a cut-short name was completed
};

NamedGame find_game(const lib::GameCatalog& catalog, OsProcesses& os, const ProcessEntry& entry) {
  if (!entry.name_may_be_truncated) return {lib::find_game_for_executable(catalog, entry.name)};
  if (!catalog_may_hold_name_starting_with(catalog, entry.name)) return {};
  std::optional<std::string> full = os.full_name();
  const lib::GameRecord* game =
      lib::find_game_for_executable(catalog, full ? std::string_view(*full) : entry.name);
  return {game, std::move(full)};
}

}  // namespace

bool catalog_may_hold_name_starting_with(const lib::GameCatalog& catalog, std::string_view prefix) {
  // Index keys are trimmed and lower-cased, so the prefix is compared the same way. Whatever
  // is dropped from its end only shortens the prefix, which can turn no into yes, never the
  // reverse: trailing whitespace, and the bytes of a character cut in two (it may have been
  // whitespace too).
  const bool ascii_ends = !prefix.empty() && static_cast<unsigned char>(prefix.front()) < 0x80 &&
                          static_cast<unsigned char>(prefix.back()) < 0x80;
  // Names rarely have whitespace at their ends: the common case skips the Unicode trim.
  if (!ascii_ends || prefix.front() <= ' ' || prefix.back() <= ' ') {
    prefix = lib::trim_unicode_whitespace(prefix);
  }
  while (!prefix.empty() && static_cast<unsigned char>(prefix.back()) >= 0x80) {
    prefix.remove_suffix(1);
  }
  // Kernel threads ("kworker/u8:0-events") and other names with a byte no key holds are
  // ruled out without walking the index.
  for (const char c : prefix) {
    if (!may_appear_in_index_key(c)) return false;
  }
  for (const auto& entry : catalog.by_executable) {
    const std::string& key = entry.first;
    if (key.size() < prefix.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < prefix.size() && same; ++i) same = key[i] == ascii_lower(prefix[i]);
    if (same) return true;
  }
  return false;
}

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
    const lib::GameRecord& game = *named.game;

    const std::uint32_t pid = entry->pid;
    ProcessFinding finding{
        .game = game, .pid = pid, .name = named.whole_name ? *named.whole_name : entry->name};
    const auto reject = [&](Rejection why) {
      if (!observe) return;
      finding.rejection = why;
      observe(finding);
    };
    if (!os.open_process(pid)) {
      reject(Rejection::kCannotOpen);
      continue;
    }
    OpenProcess opened(os);
    finding.created = os.creation_time();
    if (!finding.created) {
      opened.close();
      reject(Rejection::kNoCreationTime);
      continue;
    }
    const std::optional<std::string> path = os.image_path();
    opened.close();

    if (path) finding.image_path = *path;
    if (!image_path_matches(game, finding.image_path)) {
      reject(path ? Rejection::kPathMismatch : Rejection::kNoImagePath);
      continue;
    }

    distinct_games.insert(game.game_id);
    snapshot.candidates.push_back(lib::ProcessCandidate{game.game_id, pid, *finding.created});
    if (observe) observe(finding);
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
