// Tests of the image-path rule.
#include "scan/path_match.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace gamedetect::scan {
namespace {

// Each expectation pins one part of normalize_image_path: '/' becomes '\' and ASCII capitals fold
// on an ordinary path, an empty input stays empty, multi-byte characters keep their bytes, and
// whitespace is kept as it is.
TEST(NormalizeImagePath, FoldsSeparatorsAndAsciiCapitalsOnly) {
  EXPECT_EQ(normalize_image_path("C:/Games/Foo/BIN/Foo.EXE"), "c:\\games\\foo\\bin\\foo.exe");
  EXPECT_EQ(normalize_image_path(""), "");
  // Ä (C3 84) keeps its bytes, so the length in bytes never changes.
  const std::string umlaut = "D:\\\xC3\x84pfel\\Game.exe";
  // Only 'D' and 'G' fold here; the bytes C3 84 are not ASCII capitals, so they come out
  // unchanged.
  EXPECT_EQ(normalize_image_path(umlaut), "d:\\\xC3\x84pfel\\game.exe");
  EXPECT_EQ(normalize_image_path(umlaut).size(), umlaut.size());
  // Trimming and validation belong to executable names, not to paths.
  EXPECT_EQ(normalize_image_path(" A\tB "), " a\tb ");
}

// One row of the table: the suffixes the game lists, the image path or its absence, and the
// expected answer; `label` becomes the name of the generated test.
struct PathCase {
  const char* label;
  std::vector<std::string> suffixes;
  std::optional<std::string> path;
  bool matches;
};

class ImagePathMatches : public testing::TestWithParam<PathCase> {};

TEST_P(ImagePathMatches, FollowsTheSuffixRule) {
  const PathCase& c = GetParam();
  // The views point into the strings of the current case, and those strings stay alive for the
  // whole test body.
  const std::vector<std::string_view> suffixes(c.suffixes.begin(), c.suffixes.end());
  const lib::LoadedGame game{.game_id = "foo", .display_name = "Foo", .path_suffixes = suffixes};
  std::optional<std::string_view> path;
  // nullopt stays nullopt, so the rows without a path reach image_path_matches with an absent
  // path.
  if (c.path) path = *c.path;
  EXPECT_EQ(image_path_matches(game, path), c.matches);
}

// In no_separator_boundary_needed, "d:\x\mybin\game.exe" ends with "bin\game.exe", so a plain
// ends_with matches it. In non_ascii_not_folded, the bytes C3 A4 and C3 84 stay different after
// normalisation, so the suffix misses. In the row for a Wine program, the path's '/' become '\'
// and the suffix is lower-cased, so both end in "foo\bin\foo.exe".
INSTANTIATE_TEST_SUITE_P(
    Cases, ImagePathMatches,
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

}  // namespace
}  // namespace gamedetect::scan
