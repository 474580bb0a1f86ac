// Tests of what the catalog checks report, and of the payload a product puts into an agent.
#include "catalog/catalog_check.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "catalog/catalog.h"
#include "catalog/catalog_payload.h"

namespace gamedetect::catalog {
namespace {

// Splits a report at its line feeds and drops them, so each element is one report line. An empty
// report gives an empty vector, which is what a case with no expected warnings compares against.
std::vector<std::string> lines_of(const std::string& report) {
  std::vector<std::string> lines;
  for (std::size_t start = 0; start < report.size();) {
    const std::size_t end = report.find('\n', start);
    lines.push_back(report.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// Every way a game or name vanishes, and every meeting the catalog settles, gives one warning,
// placed at the game (or key) it is about; a sound document gives none.
TEST(CheckCatalogDocument, OneWarningPerWayAGameOrNameVanishes) {
  // Each case gives a name for SCOPED_TRACE, the text placed inside the games array, and the
  // report lines it expects. The count of those lines must also equal warnings.
  struct Case {
    const char* name;
    std::string games;
    std::vector<std::string> warnings;
  };
  // Positions follow from the wrapping document, whose first line holds the top keys, so the first
  // game starts at f:2:1. A warning about a shared name or gameId is placed at the later game:
  // f:7:1 is games[3] "b", because two two-line games and one one-line game come before it. The
  // cases also show how names are matched: "X" meets "x.exe" and "Launcher" meets "launcher.exe",
  // while distinct path suffixes keep a shared "launcher.exe" from warning.
  const std::vector<Case> cases = {
      {"sound", R"({"gameId": "a", "displayName": "A", "executableNames": ["a.exe"]})", {}},
      {"blank displayName",
       R"({"gameId": "a", "displayName": " ", "executableNames": ["a.exe"]})",
       {"f:2:1: warning: games[0] \"a\" is left out: its displayName is blank"}},
      {"blank gameId",
       R"({"gameId": "", "displayName": "A", "executableNames": ["a.exe"]})",
       {"f:2:1: warning: games[0] \"\" is left out: its gameId is blank"}},
      {"no names",
       R"({"gameId": "a", "displayName": "A", "executableNames": []})",
       {"f:2:1: warning: games[0] \"a\" is left out: no executable name is left to it (each is "
        "rejected or listed by a later game)"}},
      {"a path as a name",
       R"({"gameId": "a", "displayName": "A", "executableNames": ["bin/a.exe", "b.exe"]})",
       {"f:2:1: warning: games[0] \"a\": executable name \"bin/a.exe\" is left out: it is a "
        "path: give the file name alone, and the folder in pathSuffixes"}},
      {"a shared name",
       R"({"gameId": "a", "displayName": "A", "executableNames": ["x.exe", "a.exe"]},
{"gameId": "b", "displayName": "B", "executableNames": ["X"]})",
       {"f:3:1: warning: executable name \"x.exe\" is listed by games[0] \"a\" and games[1] "
        "\"b\"; the last, games[1] \"b\", wins it"}},
      {"a shared gameId",
       R"({"gameId": "a", "displayName": "A", "executableNames": ["a.exe"]},
{"gameId": "a", "displayName": "A2", "executableNames": ["a2.exe"]})",
       {"f:3:1: warning: gameId \"a\" is carried by games[0] \"a\" and games[1] \"a\"; their "
        "processes count as one game, reported under the displayName of the last, games[1] "
        "\"a\""}},
      {"a shared name told apart by path",
       R"({"gameId": "q", "displayName": "Q", "executableNames": ["launcher.exe"],
 "pathSuffixes": ["\\Nimbus\\Quest\\launcher.exe"]},
{"gameId": "t", "displayName": "T", "executableNames": ["launcher.exe"],
 "pathSuffixes": ["/nimbus/tactics/LAUNCHER.EXE"]},
{"gameId": "any", "displayName": "Any", "executableNames": ["Launcher"]})",
       {}},
      {"one path suffix in two games",
       R"({"gameId": "q", "displayName": "Q", "executableNames": ["launcher.exe", "q.exe"],
 "pathSuffixes": ["\\Nimbus\\Quest\\launcher.exe"]},
{"gameId": "t", "displayName": "T", "executableNames": ["launcher.exe"],
 "pathSuffixes": ["/nimbus/quest/launcher.exe"]})",
       {"f:4:1: warning: executable name \"launcher.exe\" is listed by games[0] \"q\" and "
        "games[1] \"t\"; the last, games[1] \"t\", wins it"}},
      {"one path suffix in two games, another apart",
       R"({"gameId": "q", "displayName": "Q", "executableNames": ["launcher.exe"],
 "pathSuffixes": ["\\Quest\\launcher.exe", "\\Both\\launcher.exe"]},
{"gameId": "t", "displayName": "T", "executableNames": ["launcher.exe"],
 "pathSuffixes": ["\\Both\\launcher.exe"]},
{"gameId": "a", "displayName": "A", "executableNames": ["launcher.exe", "a.exe"]},
{"gameId": "b", "displayName": "B", "executableNames": ["launcher.exe"]})",
       {"f:7:1: warning: executable name \"launcher.exe\" is listed by games[0] \"q\", games[1] "
        "\"t\", games[2] \"a\" and games[3] \"b\"; each path suffix, and the lack of one, goes "
        "to the last game that has it: games[0] \"q\" keeps it only for "
        "\"\\\\Quest\\\\launcher.exe\", games[2] \"a\" loses it"}},
      {"a path suffix that names a folder",
       R"({"gameId": "a", "displayName": "A", "executableNames": ["game.exe"],
 "pathSuffixes": ["/ACME/Quest", "\\ACME\\Quest\\game.exe"]})",
       {"f:2:1: warning: games[0] \"a\": path suffix \"/ACME/Quest\" matches no process: an "
        "image path ends with the program's file name, and this suffix cannot end with any of "
        "the game's executable names"}},
      {"a path suffix of another file",
       R"({"gameId": "a", "displayName": "A", "executableNames": ["game.exe"],
 "pathSuffixes": ["\\ACME\\endgame.exe"]})",
       {"f:2:1: warning: games[0] \"a\": path suffix \"\\\\ACME\\\\endgame.exe\" matches no "
        "process: an image path ends with the program's file name, and this suffix cannot end "
        "with any of the game's executable names"}},
      {"path suffixes that can match",
       R"({"gameId": "a", "displayName": "A", "executableNames": ["Game.EXE", "factorio"],
 "pathSuffixes": ["ame.exe", "GAME.exe", "/bin/x64/factorio", "C:\\ACME\\game.exe"]})",
       {}},
      {"an empty path suffix",
       R"({"gameId": "a", "displayName": "A", "executableNames": ["a.exe"],
 "pathSuffixes": ["", "a.exe"]})",
       {"f:2:1: warning: games[0] \"a\": path suffix \"\" is empty and matches no path"}},
      {"no games", "", {"f:1:1: warning: games is empty: the agent would detect no game"}},
      {"a misspelt optional key",
       R"({"gameId": "a", "displayName": "A", "executableNames": ["a.exe"], "pathSuffix": []})",
       {"f:2:67: warning: unknown key \"pathSuffix\" in a game is ignored; did you mean "
        "\"pathSuffixes\"?"}},
      {"a remark",
       R"({"gameId": "a", "displayName": "A", "executableNames": ["a.exe"], "note": 1})",
       {}},
  };
  // Every document here carries a top-level "note", and the "sound" and "a remark" cases expect no
  // warning, so a "note" key draws none at the top or in a game.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CatalogCheck check = check_catalog_document(
        "{\"catalogVersion\": 1, \"note\": \"x\", \"games\": [\n" + c.games + "]}", "f");
    EXPECT_TRUE(check.loads);
    EXPECT_EQ(check.warnings, c.warnings.size());
    EXPECT_EQ(lines_of(check.report), c.warnings);
  }
}

TEST(CheckCatalogDocument, AnErrorIsPlacedLikeACompilersAndFollowsTheWarnings) {
  const struct {
    std::string document;
    std::vector<std::string> report;
  } cases[] = {
      {"{\"catalogVersion\": 1, \"Games\": [],\n \"games\": [{\"gameId\": 5}]}",
       {"doc.json:1:23: warning: unknown key \"Games\" is ignored; did you mean \"games\"?",
        "doc.json:2:23: error: invalid type: integer `5`, expected a string"}},
      // A record type that the agent's text names is said in JSON terms beside it.
      {"[1,\n [5]]",
       {"doc.json:2:3: error: invalid type: integer `5`, expected struct GameRecord",
        "doc.json:2:3: note: a game is a JSON object, or an array of 3 to 6 values: [gameId, "
        "displayName, executableNames, pathSuffixes, iconAssetKey, catalogVersion]"}},
      {"[1]",
       {"doc.json:1:3: error: invalid length 1, expected struct CatalogFile with 2 elements",
        "doc.json:1:3: note: the document is a JSON object, or an array of 2 values: "
        "[catalogVersion, games]"}},
      {"{\"catalogVersion\": 1.0, \"games\": []}",
       {"doc.json:1:22: error: invalid type: floating point `1.0`, expected an integer from 0 "
        "to 4294967295"}},
      {"\xEF\xBB\xBF{}",
       {"doc.json:1:1: error: expected value, found a byte order mark; save the document as "
        "UTF-8 without a byte order mark"}},
      // Cut short: placed just past the last byte.
      {"{\"catalogVersion\": 1,\n",
       {"doc.json:2:1: error: syntax error while parsing object key - unexpected end of input; "
        "expected string literal"}},
  };
  // loads must be false for each case, and the report must match line for line, notes included.
  for (const auto& c : cases) {
    const CatalogCheck check = check_catalog_document(c.document, "doc.json");
    EXPECT_FALSE(check.loads) << c.document;
    EXPECT_EQ(lines_of(check.report), c.report) << c.document;
  }
}

// $schema at the top draws nothing, but the same key inside a game is an unknown key with no near
// match, so its warning carries no suggestion. The counts are of what loads: two games and three
// names, a.exe, a2 and b.exe.
TEST(CheckCatalogDocument, ASchemaKeyAtTheTopIsNoWarningAndTheCountsAreWhatLoads) {
  const CatalogCheck check = check_catalog_document(
      R"({"$schema": "catalog.schema.json", "catalogVersion": 9, "games": [
    {"gameId": "a", "displayName": "A", "executableNames": ["a.exe", "a2"]},
    {"gameId": "b", "displayName": "B", "executableNames": ["b.exe"], "$schema": ""}]})",
      "doc.json");
  EXPECT_TRUE(check.loads);
  EXPECT_EQ(lines_of(check.report),
            (std::vector<std::string>{
                "doc.json:3:71: warning: unknown key \"$schema\" in a game is ignored"}));
  EXPECT_EQ(check.games, 2u);
  EXPECT_EQ(check.names, 3u);
  EXPECT_EQ(check.catalog_version, 9u);
}

TEST(CheckCatalogDocument, NotesDoNotChangeTheCatalog) {
  // The same catalog, observed or not: the observer only listens.
  const std::string document = R"({"catalogVersion": 2, "games": [
    {"gameId": "a", "displayName": "A", "executableNames": ["x.exe", "a.exe"]},
    {"gameId": " ", "displayName": "Blank", "executableNames": ["b.exe"]},
    {"gameId": "b", "displayName": "B", "executableNames": ["X", "bad/name"]},
    {"gameId": "a", "displayName": "A2", "executableNames": ["a2.exe"]}]})";
  // Parses the same text twice: once with an observer that only counts notices, and once without
  // one.
  std::size_t notices = 0;
  const auto observed = parse_catalog(document, [&notices](const CatalogNotice&) { ++notices; });
  const auto plain = parse_catalog(document);
  ASSERT_TRUE(std::holds_alternative<GameCatalog>(observed));
  ASSERT_TRUE(std::holds_alternative<GameCatalog>(plain));
  // Flattens the executable index into (name, displayName) pairs, one for each game position under
  // each name. The comparison therefore covers both which names survive and which games they lead
  // to.
  const auto names = [](const GameCatalog& catalog) {
    std::vector<std::pair<std::string, std::string>> out;
    for (std::size_t i = 0; i < catalog.by_executable.size(); ++i) {
      for (const std::uint32_t game : catalog.by_executable.game_positions(i)) {
        out.emplace_back(catalog.by_executable.name(i), catalog.games[game].display_name);
      }
    }
    return out;
  };
  EXPECT_EQ(names(std::get<GameCatalog>(observed)), names(std::get<GameCatalog>(plain)));
  EXPECT_EQ(notices, 4u);  // blank gameId, rejected name, shared name, shared gameId
}

TEST(NearestKnownKey, CaseSlipsAndSmallMisspellingsOnly) {
  struct Case {
    const char* key;
    bool in_game;
    const char* nearest;
  };
  // in_game picks which set of fields is searched. "game" is one letter short of "games" at the
  // top, but two short of "gameId" inside a game. "icon" and "platforms" are more than two edits
  // from every field, so the answer for them is empty.
  for (const Case& c :
       {Case{"pathSuffix", true, "pathSuffixes"}, Case{"GameId", true, "gameId"},
        Case{"displayname", true, "displayName"}, Case{"executableName", true, "executableNames"},
        Case{"catalogversion", false, "catalogVersion"}, Case{"game", false, "games"},
        Case{"game", true, "gameId"}, Case{"icon", true, ""}, Case{"platforms", true, ""}}) {
    EXPECT_EQ(nearest_known_key(c.key, c.in_game), c.nearest) << c.key;
  }
}

// Round-trips a small document through the payload, then damages one byte at a time and checks
// which error each kind of damage gives.
TEST(CatalogPayload, DamageAndCutsAreTold) {
  const std::string document = R"({"catalogVersion": 3, "games": []})";
  const std::string payload = encode_catalog_payload(document);
  // The payload is the header followed by the document bytes unchanged.
  ASSERT_EQ(payload.size(), kPayloadHeaderBytes + document.size());
  // The checksum is the CRC-32 of zlib and zip, so that any tool can verify a payload.
  EXPECT_EQ(payload.substr(0, 24),
            std::string("gdcatlog\1\0\0\0\x22\0\0\0\xb8\xaf\xfe\xfa\0\0\0\0", 24));
  // The trailing zeros are ignored because decoding takes only as many document bytes as the
  // header's length field gives.
  const std::string padded = payload + std::string(100, '\0');  // as in a section
  const auto decoded = decode_catalog_payload(padded);
  ASSERT_TRUE(std::holds_alternative<std::string_view>(decoded));
  EXPECT_EQ(std::get<std::string_view>(decoded), document);

  // Flips bit 0x20 of one byte. At offset 8 this turns the form value 1 into 33, the number the
  // form error reports.
  const auto changed = [&payload](std::size_t at) {
    std::string damaged = payload;
    damaged[at] = static_cast<char>(damaged[at] ^ 0x20);
    return damaged;
  };
  struct Case {
    const char* name;
    std::string bytes;
    const char* error;
  };
  // The cut case drops the last of the 34 document bytes, leaving 33. Damage to the document and
  // damage to the stored checksum at offset 16 both show up as a checksum mismatch, because only
  // the two values are compared.
  const std::vector<Case> cases = {
      {"empty", "", "the catalog put into this program is damaged: its header is missing"},
      {"magic", changed(0), "the catalog put into this program is damaged: its header is missing"},
      {"form", changed(8), "the catalog put into this program is of an unknown form 33"},
      {"cut", payload.substr(0, payload.size() - 1),
       "the catalog put into this program is cut short: 33 of 34 bytes"},
      {"document", changed(kPayloadHeaderBytes + 3),
       "the catalog put into this program is damaged: its checksum does not match"},
      {"checksum", changed(16),
       "the catalog put into this program is damaged: its checksum does not match"},
  };
  for (const Case& c : cases) {
    const auto result = decode_catalog_payload(c.bytes);
    ASSERT_TRUE(std::holds_alternative<std::string>(result)) << c.name;
    EXPECT_EQ(std::get<std::string>(result), c.error) << c.name;
  }
}

}  // namespace
}  // namespace gamedetect::catalog
