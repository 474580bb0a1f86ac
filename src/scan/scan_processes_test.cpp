// Tests of the scan rules over scripted process lists.
#include "scan/scan_processes.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gamedetect::scan {
namespace {

using detection::ProcessCandidate;
using detection::ProcessSnapshot;
using detection::ScanFailure;
using detection::ScanResult;

// There are seven games, each there for a rule. cs2 and valorant have plain names. suffixed lists
// path suffixes, one of them empty. eurotruck's name is exactly 15 bytes long. league's name
// contains spaces. quest and tactics share one executable name and differ only by folder.
catalog::GameCatalog test_catalog() {
  std::vector<catalog::GameRecord> games(7);
  games[0].game_id = "cs2";
  games[0].executable_names = {"cs2.exe"};
  games[1].game_id = "valorant";
  games[1].executable_names = {"valorant-win64-shipping.exe"};
  games[2].game_id = "suffixed";
  games[2].executable_names = {"suffixed.exe"};
  // The empty suffix matches nothing, so only the second suffix can make a path match.
  games[2].path_suffixes = {"", "Games\\Suffixed\\suffixed.exe"};
  games[3].game_id = "eurotruck";
  // With this length, a cut-short entry whose whole name cannot be read is looked up as it is and
  // is still found.
  games[3].executable_names = {"eurotrucks2.exe"};  // exactly 15 bytes
  games[4].game_id = "league";
  games[4].executable_names = {"League of Legends.exe"};
  // One name, two games, told apart by their folders.
  games[5].game_id = "quest";
  games[5].executable_names = {"launcher.exe"};
  // Once the separators and case are normalised, a path must end in this folder and name for quest
  // to take a "launcher.exe" process. For any other path, neither game of the shared name takes
  // it.
  games[5].path_suffixes = {"\\Nimbus\\Quest\\launcher.exe"};
  games[6].game_id = "tactics";
  games[6].executable_names = {"launcher.exe"};
  games[6].path_suffixes = {"\\Nimbus\\Tactics\\launcher.exe"};
  for (catalog::GameRecord& game : games) game.display_name = game.game_id;
  return catalog::build_catalog_from_file({.games = std::move(games)});
}

// One process as the scripted system reports it.
struct Proc {
  std::uint32_t pid = 0;
  std::string name;
  std::uint64_t created_at = 0;  // 0: the creation time cannot be read
  // When false, open_process returns null, which the scan reports as kCannotOpen.
  bool opens = true;
  // When absent, image_path() returns nullopt.
  std::optional<std::string> path;
  // A truncated entry makes the scan consider reading its whole name. `whole_name` is what
  // full_name() returns; nullopt stands for a whole name that cannot be read.
  bool truncated = false;
  std::optional<std::string> whole_name;
};

// The creation time is 1000 + pid, so candidate() can write the expected creation time from the
// pid alone. The path is absent and the name complete until a helper below changes them.
Proc process(std::uint32_t pid, std::string name) {
  return Proc{pid, std::move(name), 1000 + pid, true, std::nullopt, false, std::nullopt};
}
// Each helper takes a Proc by value and returns the changed copy, so helpers nest, for example
// cut_short(process(...), ...).
Proc with_path(Proc p, std::string path) {
  p.path = std::move(path);
  return p;
}
Proc unopenable(Proc p) {
  p.opens = false;
  return p;
}
Proc without_time(Proc p) {
  p.created_at = 0;
  return p;
}
Proc cut_short(Proc p, std::optional<std::string> whole) {
  p.truncated = true;
  p.whole_name = std::move(whole);
  return p;
}

struct Script {
  bool readable = true;
  std::vector<Proc> processes;
  // With 2, next() yields entries 0 and 1, then returns nothing at current_ = 1, because 1 + 1 >=
  // 2.
  std::size_t walk_breaks_after = SIZE_MAX;  // next() fails after this many entries
  std::optional<std::uint32_t> foreground;
};

// Answers from the script and records what the scan asked, checking that a process is
// opened only once the previous one was closed.
class ScriptedProcesses final : public OsProcesses {
 public:
  explicit ScriptedProcesses(Script script) : script_(std::move(script)) {}

  bool start() override { return script_.readable; }
  std::optional<ProcessEntry> next() override {
    // current_ starts at SIZE_MAX, so current_ + 1 wraps to 0 on the first call. With
    // walk_breaks_after = 0, the first call already returns nothing.
    if (current_ + 1 >= script_.processes.size() || current_ + 1 >= script_.walk_breaks_after) {
      return std::nullopt;
    }
    const Proc& p = script_.processes[++current_];
    return ProcessEntry{p.pid, p.name, p.truncated};
  }
  // full_name() and open_process() answer for the entry that next() returned last; the scan calls
  // them before it advances.
  std::optional<std::string> full_name() override {
    const Proc& p = script_.processes[current_];
    whole_names_asked.push_back(p.pid);
    return p.whole_name;
  }
  std::unique_ptr<OsProcess> open_process(std::uint32_t pid, std::string_view name) override {
    // open_ counts the live Opened objects, so a nonzero count means the previous process has not
    // yet been destroyed.
    EXPECT_EQ(open_, 0) << "pid " << pid << " opened while another process is open";
    const Proc& p = script_.processes[current_];
    EXPECT_EQ(pid, p.pid);
    // When the script has a whole name, the scan must open the process by it; otherwise by the
    // entry name.
    EXPECT_EQ(name, p.whole_name.value_or(p.name)) << "pid " << pid << " opened by another name";
    // The pid is recorded before the `opens` check, so processes that cannot be opened still
    // appear in `opened`.
    opened.push_back(pid);
    if (!p.opens) return nullptr;
    // Opened keeps references into script_ and to this object's counters, so it must not outlive
    // this object.
    return std::make_unique<Opened>(p, open_, paths_read);
  }
  std::optional<std::uint32_t> foreground_pid() override {
    // Counting the calls lets a test check that the foreground is asked at most once, and only
    // when needed.
    ++foreground_asked;
    return script_.foreground;
  }

  bool still_open() const { return open_ != 0; }

  std::vector<std::uint32_t> opened;
  std::vector<std::uint32_t> whole_names_asked;
  std::vector<std::uint32_t> paths_read;
  int foreground_asked = 0;

 private:
  // One opened process of the script; counts itself as open while it lives.
  class Opened final : public OsProcess {
   public:
    Opened(const Proc& p, int& open, std::vector<std::uint32_t>& paths_read)
        : p_(p), open_(open), paths_read_(paths_read) {
      // The constructor increments the count and the destructor decrements it, so the count is
      // right as long as each Opened is destroyed exactly once.
      ++open_;
    }
    ~Opened() override { --open_; }
    std::optional<std::uint64_t> creation_time() override {
      // A creation time of 0 becomes nullopt, which the scan reports as kNoCreationTime.
      return p_.created_at == 0 ? std::nullopt : std::optional(p_.created_at);
    }
    std::optional<std::string> image_path() override {
      // Each read is recorded, so a test can check that a path is read only where it matters.
      paths_read_.push_back(p_.pid);
      return p_.path;
    }

   private:
    const Proc& p_;
    int& open_;
    std::vector<std::uint32_t>& paths_read_;
  };

  Script script_;
  std::size_t current_ = SIZE_MAX;  // wraps to 0 on the first next()
  int open_ = 0;
};

ProcessCandidate candidate(const char* game, std::uint32_t pid) {
  // This matches the creation time that process() gives the same pid.
  return ProcessCandidate{game, pid, 1000 + pid};
}

struct ScanCase {
  const char* label = "";
  Script script;
  ScanResult expected;
  // These lists are compared in order, against the pids that open_process and full_name were asked
  // for.
  std::vector<std::uint32_t> opened;  // in order
  std::vector<std::uint32_t> whole_names_asked;
  bool foreground_asked = false;
};

class ScanProcesses : public testing::TestWithParam<ScanCase> {};

TEST_P(ScanProcesses, FollowsTheRules) {
  const ScanCase& c = GetParam();
  const catalog::GameCatalog catalog = test_catalog();
  // The script is copied, and every Opened refers into this copy.
  ScriptedProcesses os(c.script);
  const ScanResult result = scan_processes(catalog, os);
  EXPECT_EQ(result, c.expected);
  EXPECT_EQ(os.opened, c.opened);
  EXPECT_EQ(os.whole_names_asked, c.whole_names_asked);
  // foreground_asked is a yes/no, so any count other than 0 or 1 fails the test.
  EXPECT_EQ(os.foreground_asked, c.foreground_asked ? 1 : 0);
  // This is checked after scan_processes has returned, so every process opened during the scan
  // must already be closed.
  EXPECT_FALSE(os.still_open()) << "a process was left open";
}

ProcessSnapshot snapshot(std::vector<ProcessCandidate> candidates,
                         std::optional<std::uint32_t> foreground = std::nullopt) {
  return ProcessSnapshot{std::move(candidates), foreground};
}

// These two names belong to different games, so a scan that takes both asks for the foreground.
const Proc kCs2 = process(3, "cs2.exe");
const Proc kLeague = process(4, "League of Legends.exe");

// In the cut-short case, no catalogued name starts with "kworker/u8:0-ev", so its whole name is
// never read. Pid 4's whole name is read but matches no game, so that process is never opened. In
// a_second_game_that_fails_does_not_count, League cannot be opened and only cs2 counts, so the
// foreground is not asked. In path_suffixes_decide, suffixed and cs2 are two games, so the
// foreground is asked even though the script has none to give.
INSTANTIATE_TEST_SUITE_P(
    Cases, ScanProcesses,
    testing::Values(
        ScanCase{.label = "list_unreadable_is_a_failure",
                 .script = {.readable = false, .processes = {kCs2}, .foreground = 99},
                 .expected = ScanFailure{}},
        ScanCase{.label = "empty_list_is_an_empty_snapshot", .expected = snapshot({})},
        ScanCase{.label = "unknown_names_are_never_opened",
                 .script = {.processes = {process(0, "[System Process]"), process(4, "System"),
                                          process(8, "explorer.exe"),
                                          process(9, "C:\\Games\\cs2.exe"), process(10, "")}},
                 .expected = snapshot({})},
        ScanCase{.label = "names_match_whatever_their_case_and_extension",
                 .script = {.processes = {process(5, "CS2.EXE"), process(6, "cs2"),
                                          process(7, " cs2.exe "),
                                          process(8, "VALORANT-Win64-Shipping.EXE")},
                            .foreground = 77},
                 .expected = snapshot({candidate("cs2", 5), candidate("cs2", 6),
                                       candidate("cs2", 7), candidate("valorant", 8)},
                                      77),
                 .opened = {5, 6, 7, 8},
                 .foreground_asked = true},
        ScanCase{.label = "three_processes_of_one_game_need_no_foreground",
                 .script = {.processes = {process(30, "cs2.exe"), process(4, "System"),
                                          process(10, "cs2.exe"), process(20, "cs2.exe")},
                            .foreground = 10},
                 .expected = snapshot({candidate("cs2", 30), candidate("cs2", 10),
                                       candidate("cs2", 20)}),
                 .opened = {30, 10, 20}},
        ScanCase{.label = "two_games_report_the_foreground_owner_even_if_not_a_candidate",
                 .script = {.processes = {kCs2, kLeague}, .foreground = 1234},
                 .expected = snapshot({candidate("cs2", 3), candidate("league", 4)}, 1234),
                 .opened = {3, 4},
                 .foreground_asked = true},
        ScanCase{.label = "two_games_without_a_foreground_window",
                 .script = {.processes = {kCs2, kLeague}, .foreground = std::nullopt},
                 .expected = snapshot({candidate("cs2", 3), candidate("league", 4)}),
                 .opened = {3, 4},
                 .foreground_asked = true},
        ScanCase{.label = "two_games_with_foreground_owner_zero",
                 .script = {.processes = {kCs2, kLeague}, .foreground = 0},
                 .expected = snapshot({candidate("cs2", 3), candidate("league", 4)}),
                 .opened = {3, 4},
                 .foreground_asked = true},
        ScanCase{.label = "a_second_game_that_fails_does_not_count",
                 .script = {.processes = {kCs2, unopenable(kLeague)}, .foreground = 3},
                 .expected = snapshot({candidate("cs2", 3)}),
                 .opened = {3, 4}},
        ScanCase{
            .label = "unopenable_and_timeless_processes_are_skipped",
            .script = {.processes = {unopenable(process(1, "cs2.exe")),
                                     without_time(process(2, "cs2.exe")), process(3, "cs2.exe")}},
            .expected = snapshot({candidate("cs2", 3)}),
            .opened = {1, 2, 3}},
        ScanCase{.label = "missing_path_rejects_only_games_with_suffixes",
                 .script = {.processes = {process(1, "suffixed.exe"), process(2, "cs2.exe")}},
                 .expected = snapshot({candidate("cs2", 2)}),
                 .opened = {1, 2}},
        ScanCase{.label = "path_suffixes_decide",
                 .script = {.processes = {with_path(process(1, "suffixed.exe"),
                                                    "D:\\Other\\suffixed.exe"),
                                          with_path(process(2, "suffixed.exe"),
                                                    "D:/GAMES/Suffixed/Suffixed.exe"),
                                          with_path(process(3, "cs2.exe"), "anything")}},
                 .expected = snapshot({candidate("suffixed", 2), candidate("cs2", 3)}),
                 .opened = {1, 2, 3},
                 .foreground_asked = true},
        ScanCase{.label = "a_shared_name_goes_to_the_game_its_path_names",
                 .script = {.processes = {with_path(process(1, "Launcher.exe"),
                                                    "C:\\Nimbus\\Tactics\\Launcher.exe"),
                                          with_path(process(2, "launcher.exe"),
                                                    "C:\\Nimbus\\Other\\launcher.exe"),
                                          process(3, "launcher.exe"),
                                          with_path(process(4, "launcher.exe"),
                                                    "/home/u/Nimbus/Quest/launcher.exe")},
                            .foreground = 4},
                 .expected = snapshot({candidate("tactics", 1), candidate("quest", 4)}, 4),
                 .opened = {1, 2, 3, 4},
                 .foreground_asked = true},
        ScanCase{.label = "walk_breaking_midway_keeps_what_was_found",
                 .script = {.processes = {process(1, "cs2.exe"), process(2, "explorer.exe"),
                                          process(3, "cs2.exe")},
                            .walk_breaks_after = 2},
                 .expected = snapshot({candidate("cs2", 1)}),
                 .opened = {1}},
        ScanCase{.label = "walk_breaking_before_any_entry_is_still_a_snapshot",
                 .script = {.processes = {kCs2}, .walk_breaks_after = 0},
                 .expected = snapshot({})},
        ScanCase{
            .label = "cut_short_name_is_completed_only_when_it_could_match",
            .script = {.processes =
                           {cut_short(process(1, "Valorant-Win64-"), "Valorant-Win64-Shipping.exe"),
                            cut_short(process(2, "kworker/u8:0-ev"), "never asked"),
                            cut_short(process(3, "League of Legen"), "League of Legends.exe"),
                            cut_short(process(4, "Valorant-Win64-"), "Valorant-Win64-Other.exe")},
                       .foreground = std::nullopt},
            .expected = snapshot({candidate("valorant", 1), candidate("league", 3)}),
            .opened = {1, 3},
            .whole_names_asked = {1, 3, 4},
            .foreground_asked = true},
        ScanCase{.label = "cut_short_name_without_a_whole_name_is_looked_up_as_it_is",
                 .script = {.processes = {cut_short(process(1, "eurotrucks2.exe"), std::nullopt),
                                          cut_short(process(2, "Valorant-Win64-"), std::nullopt)}},
                 .expected = snapshot({candidate("eurotruck", 1)}),
                 .opened = {1},
                 .whole_names_asked = {1, 2}}),
    [](const testing::TestParamInfo<ScanCase>& info) { return std::string(info.param.label); });

// Without an observer, only the paths of pids 2 and 3 are read: suffixed lists suffixes, and
// launcher.exe is shared by games that list them. cs2 lists none, and explorer.exe is never opened
// at all.
TEST(ScanProcesses, ReadsAnImagePathOnlyWhereItCanDecideOrIsObserved) {
  const catalog::GameCatalog catalog = test_catalog();
  const Script script{.processes = {with_path(process(1, "cs2.exe"), "C:\\cs2.exe"),
                                    with_path(process(2, "suffixed.exe"), "C:\\suffixed.exe"),
                                    with_path(process(3, "launcher.exe"), "C:\\launcher.exe"),
                                    with_path(process(4, "explorer.exe"), "C:\\explorer.exe")}};
  ScriptedProcesses os(script);
  (void)scan_processes(catalog, os);
  EXPECT_EQ(os.paths_read, (std::vector<std::uint32_t>{2, 3}));
  // The scan tool prints every path it is told of.
  ScriptedProcesses observed(script);
  (void)scan_processes(catalog, observed, [](const ProcessFinding&) {});
  // With an observer, the path of every opened process is read, cs2's included. Pid 4 is still not
  // read, because its name is not catalogued.
  EXPECT_EQ(observed.paths_read, (std::vector<std::uint32_t>{1, 2, 3}));
}

// One finding as the observer saw it, copied out of the call.
struct Seen {
  // The fields are copied out because a finding's views are valid only during the call to the
  // observer.
  std::string game_id;
  std::uint32_t pid = 0;
  std::string name;
  std::optional<std::uint64_t> created;
  std::optional<std::string> image_path;
  std::optional<Rejection> rejection;

  bool operator==(const Seen&) const = default;
};

TEST(ScanObserver, IsToldWhyEachCataloguedProcessWasOrWasNotTaken) {
  const catalog::GameCatalog catalog = test_catalog();
  ScriptedProcesses os(Script{
      .processes = {process(1, "explorer.exe"), unopenable(process(2, "cs2.exe")),
                    without_time(process(3, "CS2.exe")), process(4, "suffixed.exe"),
                    with_path(process(5, "suffixed.exe"), "D:\\Other\\suffixed.exe"),
                    with_path(process(6, "suffixed.exe"), "C:\\Games\\Suffixed\\suffixed.exe"),
                    cut_short(process(7, "League of Legen"), "League of Legends.exe"),
                    with_path(process(8, "launcher.exe"), "C:\\Nimbus\\Quest\\launcher.exe"),
                    with_path(process(9, "launcher.exe"), "C:\\launcher.exe")}});
  std::vector<Seen> seen;
  const ScanResult result = scan_processes(catalog, os, [&](const ProcessFinding& f) {
    std::optional<std::string> path;
    if (f.image_path) path = std::string(*f.image_path);
    // A null game is written as an empty id, so such a finding can still be compared.
    seen.push_back({f.game ? std::string(f.game->game_id) : "", f.pid, std::string(f.name),
                    f.created, path, f.rejection});
  });
  // explorer.exe (pid 1) is absent because the observer is told only of catalogued names. Pid 4
  // has its creation time but no path, so it gets kNoImagePath. Pid 7 is taken without a path
  // because league lists no suffixes.
  const std::vector<Seen> expected = {
      {"cs2", 2, "cs2.exe", std::nullopt, std::nullopt, Rejection::kCannotOpen},
      {"cs2", 3, "CS2.exe", std::nullopt, std::nullopt, Rejection::kNoCreationTime},
      {"suffixed", 4, "suffixed.exe", 1004, std::nullopt, Rejection::kNoImagePath},
      {"suffixed", 5, "suffixed.exe", 1005, "D:\\Other\\suffixed.exe", Rejection::kPathMismatch},
      {"suffixed", 6, "suffixed.exe", 1006, "C:\\Games\\Suffixed\\suffixed.exe", std::nullopt},
      {"league", 7, "League of Legends.exe", 1007, std::nullopt, std::nullopt},
      {"quest", 8, "launcher.exe", 1008, "C:\\Nimbus\\Quest\\launcher.exe", std::nullopt},
      // Neither game of the name takes it, so the finding names none.
      {"", 9, "launcher.exe", 1009, "C:\\launcher.exe", Rejection::kPathMismatch},
  };
  EXPECT_EQ(seen, expected);
  // The observer changes nothing in the result.
  ScriptedProcesses again(
      Script{.processes = {with_path(process(6, "suffixed.exe"), "C:/Games/Suffixed/suffixed.exe"),
                           cut_short(process(7, "League of Legen"), "League of Legends.exe"),
                           with_path(process(8, "launcher.exe"), "C:\\Nimbus\\Quest\\launcher.exe"),
                           with_path(process(9, "launcher.exe"), "C:\\launcher.exe")}});
  // The first scan took pids 6, 7 and 8. Scanning just those, plus the rejected pid 9, without an
  // observer must give the same snapshot, foreground answer included. Pid 6's path uses '/' here
  // and still matches.
  EXPECT_EQ(result, scan_processes(catalog, again));
  EXPECT_FALSE(os.still_open());
}

}  // namespace
}  // namespace gamedetect::scan
