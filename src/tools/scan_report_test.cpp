// Tests of the lines gamedetect-scan prints.
#include "tools/scan_report.h"

#include <gtest/gtest.h>

namespace gamedetect::tools {
namespace {

using scan::Rejection;

// Builds a record with only the id, display name, executable names and path suffixes set; suffixes
// default to none, which an explanation line prints as "pathSuffixes":[].
catalog::GameRecord game(std::string id, std::string display, std::vector<std::string> names,
                         std::vector<std::string> suffixes = {}) {
  catalog::GameRecord record;
  record.game_id = std::move(id);
  record.display_name = std::move(display);
  record.executable_names = std::move(names);
  record.path_suffixes = std::move(suffixes);
  return record;
}

// Every case is checked with explain on, and also with it off when it gives a plain line, so the
// one table covers both modes of finding_line.
TEST(FindingLineTest, TakenAndRejectedProcessesInBothModes) {
  const catalog::GameCatalog catalog =
      catalog::build_catalog_from_file({.games = {game("cs2", "Counter-Strike 2", {"cs2.exe"}),
                                                  game("q", "Say \"hi\" \\ é", {"q.exe"})}});
  // Dereferenced at once: both ids must exist in the catalog just built, or the test has no game
  // to point the findings at.
  const catalog::LoadedGame& cs2 = *catalog::find_game_by_id(catalog, "cs2");
  const catalog::LoadedGame& quoted = *catalog::find_game_by_id(catalog, "q");
  const std::string path = "C:\\Games\\cs2.exe";
  // The 0xff byte is not UTF-8, so the replace handler in to_line writes U+FFFD (the three bytes
  // ef bf bd) in its place instead of throwing.
  const std::string bad_utf8 = "/games/\xff/cs2.exe";
  const struct {
    scan::ProcessFinding finding;
    std::string plain;  // empty: the same as with --explain, minus reason and taken
    // The whole line with reason and taken, without its line feed, which the loop adds before
    // comparing.
    std::string explained;
  } cases[] = {
      {{.game = &cs2,
        .pid = 4321,
        .name = "cs2.exe",
        .created = 133812345678901234u,
        .image_path = path},
       R"({"created":133812345678901234,"displayName":"Counter-Strike 2","executable":"cs2.exe",)"
       R"("gameId":"cs2","imagePath":"C:\\Games\\cs2.exe","pid":4321})",
       R"({"created":133812345678901234,"displayName":"Counter-Strike 2","executable":"cs2.exe",)"
       R"("gameId":"cs2","imagePath":"C:\\Games\\cs2.exe","pid":4321,"reason":null,"taken":true})"},
      // The largest values: no rounding through a double.
      {{.game = &cs2, .pid = 4294967295u, .name = "CS2.EXE", .created = 18446744073709551615u},
       R"({"created":18446744073709551615,"displayName":"Counter-Strike 2","executable":"CS2.EXE",)"
       R"("gameId":"cs2","imagePath":null,"pid":4294967295})",
       R"({"created":18446744073709551615,"displayName":"Counter-Strike 2","executable":"CS2.EXE",)"
       R"("gameId":"cs2","imagePath":null,"pid":4294967295,"reason":null,"taken":true})"},
      {{.game = &quoted, .pid = 7, .name = "q.exe", .created = 1, .image_path = bad_utf8},
       "{\"created\":1,\"displayName\":\"Say \\\"hi\\\" \\\\ \xc3\xa9\",\"executable\":\"q.exe\","
       "\"gameId\":\"q\",\"imagePath\":\"/games/\xef\xbf\xbd/cs2.exe\",\"pid\":7}",
       "{\"created\":1,\"displayName\":\"Say \\\"hi\\\" \\\\ \xc3\xa9\",\"executable\":\"q.exe\","
       "\"gameId\":\"q\",\"imagePath\":\"/games/\xef\xbf\xbd/cs2.exe\",\"pid\":7,\"reason\":null,"
       "\"taken\":true}"},
      {{.game = &cs2, .pid = 9, .name = "cs2.exe", .rejection = Rejection::kCannotOpen},
       "",
       R"({"created":null,"displayName":"Counter-Strike 2","executable":"cs2.exe","gameId":"cs2",)"
       R"("imagePath":null,"pid":9,"reason":"cannot-open","taken":false})"},
      {{.game = &cs2, .pid = 9, .name = "cs2.exe", .rejection = Rejection::kNoCreationTime},
       "",
       R"({"created":null,"displayName":"Counter-Strike 2","executable":"cs2.exe","gameId":"cs2",)"
       R"("imagePath":null,"pid":9,"reason":"no-creation-time","taken":false})"},
      {{.game = &cs2,
        .pid = 9,
        .name = "cs2.exe",
        .created = 5,
        .rejection = Rejection::kNoImagePath},
       "",
       R"({"created":5,"displayName":"Counter-Strike 2","executable":"cs2.exe","gameId":"cs2",)"
       R"("imagePath":null,"pid":9,"reason":"no-image-path","taken":false})"},
      {{.game = &cs2,
        .pid = 9,
        .name = "cs2.exe",
        .created = 5,
        .image_path = path,
        .rejection = Rejection::kPathMismatch},
       "",
       R"({"created":5,"displayName":"Counter-Strike 2","executable":"cs2.exe","gameId":"cs2",)"
       R"("imagePath":"C:\\Games\\cs2.exe","pid":9,"reason":"path-mismatch","taken":false})"},
      // A name that several games keep, on a path none of their suffixes matches: no game.
      {{.pid = 9,
        .name = "launcher.exe",
        .created = 5,
        .image_path = path,
        .rejection = Rejection::kPathMismatch},
       "",
       R"({"created":5,"displayName":null,"executable":"launcher.exe","gameId":null,)"
       R"("imagePath":"C:\\Games\\cs2.exe","pid":9,"reason":"path-mismatch","taken":false})"},
  };
  // Rejected findings give an empty plain string, so only their explained line is compared.
  for (const auto& c : cases) {
    EXPECT_EQ(finding_line(c.finding, true), c.explained + "\n");
    // An empty plain string skips the comparison, so no case can expect an empty plain line.
    if (!c.plain.empty()) {
      EXPECT_EQ(finding_line(c.finding, false), c.plain + "\n");
    }
  }
}

// Two games share launcher.exe and differ only by suffix, so that name must give two lines; the
// suffixed game also lists an empty suffix, which must print as "" and not be dropped.
TEST(NameExplanationLineTest, NormalisedNameAndOwningGame) {
  const catalog::GameCatalog catalog = catalog::build_catalog_from_file(
      {.games = {
           game("cs2", "Counter-Strike 2", {"cs2.exe"}),
           game("suffixed", "Suffixed", {"suffixed.exe"}, {"Games\\Suffixed\\suffixed.exe", ""}),
           game("quest", "Quest", {"launcher.exe"}, {"Q\\launcher.exe"}),
           game("tactics", "Tactics", {"launcher.exe"}, {"T\\launcher.exe"})}});
  // Each input goes to name_explanation_line unchanged; the expected text shows what it normalises
  // to.
  const struct {
    std::string name;
    // Several lines are joined with "\n" here and the loop adds the last line feed, as
    // name_explanation_line ends every line with one.
    std::string expected;
  } cases[] = {
      {"cs2.exe", R"({"displayName":"Counter-Strike 2","gameId":"cs2","name":"cs2.exe",)"
                  R"("normalized":"cs2.exe","pathSuffixes":[]})"},
      {" CS2 ", R"({"displayName":"Counter-Strike 2","gameId":"cs2","name":" CS2 ",)"
                R"("normalized":"cs2.exe","pathSuffixes":[]})"},
      {"SUFFIXED.EXE",
       R"({"displayName":"Suffixed","gameId":"suffixed","name":"SUFFIXED.EXE",)"
       R"("normalized":"suffixed.exe","pathSuffixes":["Games\\Suffixed\\suffixed.exe",""]})"},
      // A line for each game that keeps the name, in document order.
      {"Launcher",
       R"({"displayName":"Quest","gameId":"quest","name":"Launcher","normalized":"launcher.exe",)"
       R"("pathSuffixes":["Q\\launcher.exe"]})"
       "\n"
       R"({"displayName":"Tactics","gameId":"tactics","name":"Launcher",)"
       R"("normalized":"launcher.exe","pathSuffixes":["T\\launcher.exe"]})"},
      {"notagame",
       R"({"displayName":null,"gameId":null,"name":"notagame","normalized":"notagame.exe",)"
       R"("pathSuffixes":[]})"},
      {"C:\\Games\\cs2.exe",
       R"({"displayName":null,"gameId":null,"name":"C:\\Games\\cs2.exe","normalized":null,)"
       R"("pathSuffixes":[]})"},
      {"", R"({"displayName":null,"gameId":null,"name":"","normalized":null,"pathSuffixes":[]})"},
      {"\xe9t\xe9.exe",
       "{\"displayName\":null,\"gameId\":null,\"name\":\"\xef\xbf\xbdt\xef\xbf\xbd.exe\","
       "\"normalized\":null,\"pathSuffixes\":[]}"},
  };
  // Traced: " CS2 " normalises to "cs2.exe" and finds cs2; "notagame" normalises but has no owner,
  // so one line with null game keys; a path, an empty name and non-UTF-8 bytes normalise to
  // nothing, the owner lookup is skipped, and the non-UTF-8 bytes print as U+FFFD.
  for (const auto& c : cases) {
    // The input name is streamed into the failure message, so a failing case shows which name it
    // was.
    EXPECT_EQ(name_explanation_line(catalog, c.name), c.expected + "\n") << c.name;
  }
}

}  // namespace
}  // namespace gamedetect::tools
