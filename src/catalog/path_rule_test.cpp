// Tests of the image-path rule: the path suffixes of the games that keep an executable name
// against a process's image path.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "catalog/catalog.h"
#include "catalog/executable_name.h"

namespace gamedetect::catalog {
namespace {

// Each '/' becomes '\' and each ASCII capital is lowered, so "C:/Games/Foo/BIN/Foo.EXE" keeps its
// 24 bytes and becomes "c:\games\foo\bin\foo.exe"; an empty path gives an empty path, with no
// rejection as names have.
TEST(NormalizeImagePath, FoldsSeparatorsAndAsciiCapitalsOnly) {
  EXPECT_EQ(normalize_image_path("C:/Games/Foo/BIN/Foo.EXE"), "c:\\games\\foo\\bin\\foo.exe");
  EXPECT_EQ(normalize_image_path(""), "");
  // Ä (C3 84) keeps its bytes, so the length in bytes never changes.
  const std::string umlaut = "D:\\\xC3\x84pfel\\Game.exe";
  // Only the 'D' and 'G' change: the two bytes of Ä lie above ASCII and pass through as they are.
  EXPECT_EQ(normalize_image_path(umlaut), "d:\\\xC3\x84pfel\\game.exe");
  EXPECT_EQ(normalize_image_path(umlaut).size(), umlaut.size());
  // Trimming and validation belong to executable names, not to paths.
  EXPECT_EQ(normalize_image_path(" A\tB "), " a\tb ");
}

// The game "foo" that a process of foo.exe with `path` belongs to, by a catalog of one game.
struct PathCase {
  // Also the name of the instantiated test, through the generator at the end of the suite, so it
  // may hold only letters, digits and underscores.
  const char* label;
  // The game's path suffixes; an empty vector lets any path, or none, match.
  std::vector<std::string> suffixes;
  // The process's image path; nothing stands for a process whose path is not known.
  std::optional<std::string> path;
  // Whether game_for_path answers the game rather than null.
  bool matches;
};

class OneGamesPath : public testing::TestWithParam<PathCase> {};

TEST_P(OneGamesPath, FollowsTheSuffixRule) {
  const PathCase& c = GetParam();
  // The one game lists only foo.exe, which no other game claims, so its suffixes never cost it the
  // name.
  const GameCatalog catalog = build_catalog_from_file({.games = {{.game_id = "foo",
                                                                  .display_name = "Foo",
                                                                  .executable_names = {"foo.exe"},
                                                                  .path_suffixes = c.suffixes}}});
  // Looked up as "FOO.exe" so that the lookup is shown to fold case the way the index does.
  const std::optional<NameOwners> owners = find_executable_owners(catalog, "FOO.exe");
  ASSERT_TRUE(owners.has_value());
  // The one game keeps its name whatever its suffixes.
  ASSERT_EQ(owners->sole_game(), &catalog.games.at(0));
  // With suffixes, a path must end with one of them once both sides are in normalize_image_path
  // form; a missing path then matches nothing.
  EXPECT_EQ(owners->game_for_path(c.path) != nullptr, c.matches);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OneGamesPath,
    testing::Values(
        PathCase{"no_suffixes_no_path", {}, std::nullopt, true},
        PathCase{"no_suffixes_any_path", {}, "C:\\x\\foo.exe", true},
        PathCase{"suffixes_but_no_path", {"foo.exe"}, std::nullopt, false},
        PathCase{
            "case_and_separators_folded", {"foo\\bin\\foo.exe"}, "C:/Games/Foo/BIN/Foo.EXE", true},
        PathCase{
            "suffix_side_is_normalised_too", {"FOO/BIN/FOO.EXE"}, "c:\\foo\\bin\\foo.exe", true},
        PathCase{"no_separator_boundary_needed", {"bin\\game.exe"}, "D:\\x\\mybin\\game.exe", true},
        PathCase{"suffix_longer_than_path", {"x\\foo.exe"}, "foo.exe", false},
        PathCase{"whole_path_equal", {"c:\\foo.exe"}, "C:\\FOO.EXE", true},
        PathCase{"different_ending", {"bin\\foo.exe"}, "C:\\bin\\foo.exe.bak", false},
        PathCase{"only_empty_suffixes", {"", ""}, "C:\\foo.exe", false},
        PathCase{"empty_suffix_beside_a_real_one_hit", {"", "foo.exe"}, "C:\\foo.exe", true},
        PathCase{"empty_suffix_beside_a_real_one_miss", {"", "bar.exe"}, "C:\\foo.exe", false},
        PathCase{"later_suffix_matches", {"a\\foo.exe", "b\\foo.exe"}, "C:\\b\\foo.exe", true},
        PathCase{"non_ascii_not_folded", {"\xC3\xA4\\foo.exe"}, "C:\\\xC3\x84\\foo.exe", false},
        PathCase{"non_ascii_same_bytes", {"\xC3\x84\\foo.exe"}, "c:\\\xC3\x84\\FOO.exe", true},
        PathCase{"unix_path_of_a_wine_program",
                 {"Foo\\bin\\foo.exe"},
                 "/home/u/Games/Foo/bin/foo.exe",
                 true}),
    [](const testing::TestParamInfo<PathCase>& info) { return std::string(info.param.label); });

// Games that all list launcher.exe, in document order: gameId and path suffixes.
using Sharers = std::vector<std::pair<std::string, std::vector<std::string>>>;

// One catalog of games sharing launcher.exe, which of them keep it, and what processes of that
// name resolve to.
struct SharedCase {
  const char* label;
  Sharers games;
  std::vector<std::string> keepers;  // the gameIds that keep the name, in document order
  // Image paths of processes named launcher.exe, and the gameId each belongs to ("" for none).
  std::vector<std::pair<std::optional<std::string>, std::string>> processes;
};

class SharedName : public testing::TestWithParam<SharedCase> {};

// Each game also lists its own id plus ".exe", so one that loses launcher.exe still has a name and
// stays in the catalog, and only the sharing rule is under test.
TEST_P(SharedName, PathSuffixesShareItOutAndTheLaterGameWinsWhatTheyCannotTellApart) {
  const SharedCase& c = GetParam();
  CatalogFile file;
  for (const auto& [id, suffixes] : c.games) {
    file.games.push_back({.game_id = id,
                          .display_name = id,
                          .executable_names = {"launcher.exe", id + ".exe"},
                          .path_suffixes = suffixes});
  }
  const GameCatalog catalog = build_catalog_from_file(file);
  // Mixed case on purpose: the owners are found through the normalised name.
  const std::optional<NameOwners> owners = find_executable_owners(catalog, "Launcher.EXE");
  ASSERT_TRUE(owners.has_value());
  std::vector<std::string> keepers;
  for (const LoadedGame* game : owners->games()) keepers.emplace_back(game->game_id);
  // Compares whole vectors, so both which games keep the name and their order are checked.
  EXPECT_EQ(keepers, c.keepers);
  // The lookup without a path answers a game only when one keeps the name.
  const LoadedGame* sole = find_game_for_executable(catalog, "launcher.exe");
  // Null, shown as "", unless exactly one game keeps the name.
  EXPECT_EQ(sole ? std::string(sole->game_id) : "", keepers.size() == 1 ? keepers[0] : "");
  for (const auto& [path, expected] : c.processes) {
    const LoadedGame* game = owners->game_for_path(path);
    // A missing path is printed as "(no path)" in the failure message.
    EXPECT_EQ(game ? std::string(game->game_id) : "", expected) << path.value_or("(no path)");
  }
}

// Normalised, this is "\nimbus\quest\launcher.exe", a suffix of kQuestPath's
// "c:\games\nimbus\quest\launcher.exe"; the leading separator keeps it from matching a folder
// merely ending in "nimbus".
const std::string kQuest = "\\Nimbus\\Quest\\launcher.exe";
const std::string kTactics = "\\Nimbus\\Tactics\\launcher.exe";
const std::string kQuestPath = "C:\\Games\\Nimbus\\Quest\\launcher.exe";
// Written with '/' so that the match must come from folding separators.
const std::string kTacticsPath = "/home/u/Games/Nimbus/Tactics/launcher.exe";
// Ends with neither game's suffix, so it reaches only a game without suffixes.
const std::string kElsewhere = "D:\\Other\\launcher.exe";

// kQuestPath ends with both "\nimbus\quest\launcher.exe" and "quest\launcher.exe", and the longer
// decides; "/nimbus/QUEST/launcher.exe" normalises to kQuest, so the two games cannot be told
// apart and only the later keeps the name; a game listing just "" counts as having suffixes that
// never match, and drops out.
INSTANTIATE_TEST_SUITE_P(
    Cases, SharedName,
    testing::Values(SharedCase{"two_games_told_apart_by_their_folders",
                               {{"quest", {kQuest}}, {"tactics", {kTactics}}},
                               {"quest", "tactics"},
                               {{kQuestPath, "quest"},
                                {kTacticsPath, "tactics"},
                                {kElsewhere, ""},
                                {std::nullopt, ""}}},
                    SharedCase{"the_longest_matching_suffix_decides_in_either_order",
                               {{"deep", {"\\nimbus\\quest\\launcher.exe"}},
                                {"shallow", {"quest\\launcher.exe"}}},
                               {"deep", "shallow"},
                               {{kQuestPath, "deep"}, {"E:\\Quest\\launcher.exe", "shallow"}}},
                    SharedCase{"the_longest_matching_suffix_decides_the_other_way_round",
                               {{"shallow", {"quest\\launcher.exe"}},
                                {"deep", {"\\nimbus\\quest\\launcher.exe"}}},
                               {"shallow", "deep"},
                               {{kQuestPath, "deep"}, {"E:\\Quest\\launcher.exe", "shallow"}}},
                    SharedCase{"a_game_without_suffixes_takes_what_no_suffix_matches",
                               {{"any", {}}, {"quest", {kQuest}}},
                               {"any", "quest"},
                               {{kQuestPath, "quest"}, {kElsewhere, "any"}, {std::nullopt, "any"}}},
                    SharedCase{"the_same_after_the_game_with_suffixes",
                               {{"quest", {kQuest}}, {"any", {}}},
                               {"quest", "any"},
                               {{kQuestPath, "quest"}, {kElsewhere, "any"}}},
                    // What the suffixes cannot tell apart goes to the later game, as ever.
                    SharedCase{"neither_lists_suffixes_the_later_wins",
                               {{"first", {}}, {"second", {}}},
                               {"second"},
                               {{kQuestPath, "second"}, {std::nullopt, "second"}}},
                    SharedCase{"one_suffix_in_both_the_later_wins",
                               {{"first", {kQuest}}, {"second", {"/nimbus/QUEST/launcher.exe"}}},
                               {"second"},
                               {{kQuestPath, "second"}, {kElsewhere, ""}}},
                    SharedCase{"a_shared_suffix_goes_to_the_later_the_others_stay",
                               {{"first", {kQuest, kTactics}}, {"second", {kTactics}}},
                               {"first", "second"},
                               {{kQuestPath, "first"}, {kTacticsPath, "second"}}},
                    SharedCase{"of_three_without_suffixes_the_last_beside_one_with",
                               {{"a", {}}, {"quest", {kQuest}}, {"c", {}}},
                               {"quest", "c"},
                               {{kQuestPath, "quest"}, {kElsewhere, "c"}}},
                    SharedCase{"only_empty_suffixes_keep_no_shared_name",
                               {{"empty", {""}}, {"any", {}}},
                               {"any"},
                               {{kQuestPath, "any"}}}),
    [](const testing::TestParamInfo<SharedCase>& info) { return std::string(info.param.label); });

// "lost" has only launcher.exe and the same suffix as the later "quest", so it loses its only name
// and is left out of the catalog.
TEST(SharedName, AGameLeftWithoutNamesIsLeftOutAndTheCopiesKeepTheRule) {
  const GameCatalog catalog =
      build_catalog_from_file({.games = {{.game_id = "lost",
                                          .display_name = "Lost",
                                          .executable_names = {"launcher.exe"},
                                          .path_suffixes = {kQuest}},
                                         {.game_id = "quest",
                                          .display_name = "Quest",
                                          .executable_names = {"launcher.exe"},
                                          .path_suffixes = {kQuest}},
                                         {.game_id = "tactics",
                                          .display_name = "Tactics",
                                          .executable_names = {"launcher.exe"},
                                          .path_suffixes = {kTactics}}}});
  EXPECT_EQ(find_game_by_id(catalog, "lost"), nullptr);
  // Two games remain: quest at position 0 and tactics at position 1.
  ASSERT_EQ(catalog.games.size(), 2u);
  // The index refers to games by position: a copy answers with its own games.
  const GameCatalog copy = catalog;
  const LoadedGame* game =
      find_executable_owners(copy, "launcher.exe")->game_for_path(kTacticsPath);
  // The owner found through the copy must be the copy's own element, not the original's at the
  // same position.
  EXPECT_EQ(game, &copy.games.at(1));
}

}  // namespace
}  // namespace gamedetect::catalog
