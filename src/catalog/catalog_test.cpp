// Tests of catalog reading, the failure report, the index and its lookups.
#include "catalog/catalog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "catalog/executable_name.h"

namespace gamedetect::catalog {
namespace {

// What a reading gave, or an empty one and a test failure when it gave an error.
template <typename Read>
Read expect_read(std::variant<Read, std::string> result) {
  // When the variant holds error text, the failure is recorded without stopping the test and a
  // value-initialised Read is returned, so later expectations fail on empty data instead of
  // throwing std::bad_variant_access.
  if (const auto* error = std::get_if<std::string>(&result)) {
    ADD_FAILURE() << "unexpected error: " << *error;
    return {};
  }
  // The error alternative was ruled out above, so std::get cannot throw here, and moving hands
  // over the read value without a copy.
  return std::get<Read>(std::move(result));
}

// Reads text all the way into an indexed GameCatalog, and fails the test on any error.
GameCatalog parse_ok(std::string_view text) { return expect_read(parse_catalog(text)); }

// Reads text only as far as the written records, so tests can see what the built catalog does not
// expose: the executable names as written, the icon keys and the per-record versions.
CatalogFile read_ok(std::string_view text) { return expect_read(read_catalog_document(text)); }

// Does the opposite of parse_ok: it returns the error text. An accepted document records a failure
// and yields an empty string, so comparing it with an expected message fails too.
std::string parse_error(std::string_view text) {
  auto result = parse_catalog(text);
  if (const auto* error = std::get_if<std::string>(&result)) return *error;
  ADD_FAILURE() << "document was accepted";
  return {};
}

// Builds a record without JSON, with the optional fields at their defaults, so index tests can
// feed the builder directly.
GameRecord make_record(std::string game_id, std::string display_name,
                       std::vector<std::string> executable_names) {
  GameRecord record;
  record.game_id = std::move(game_id);
  record.display_name = std::move(display_name);
  record.executable_names = std::move(executable_names);
  return record;
}

// Builds the index from records in the order given; LaterRecordWinsASharedName and
// RecordThatLosesAllItsNamesIsGone depend on that order.
GameCatalog catalog_of(std::vector<GameRecord> games) {
  return build_catalog_from_file({.games = std::move(games)});
}

// The index as normalised name -> game, for catalogs whose names are each kept by one game.
std::map<std::string, const LoadedGame*> index_of(const GameCatalog& catalog) {
  // Keys are the names the index stores, so the map shows the names after normalisation, not as
  // written.
  std::map<std::string, const LoadedGame*> index;
  // Each position of by_executable is one distinct stored name, with name(i) and game_positions(i)
  // describing it.
  for (std::size_t i = 0; i < catalog.by_executable.size(); ++i) {
    const std::vector<std::uint32_t> games = catalog.by_executable.game_positions(i);
    // A name held by several games fails here and is named in the message; the catalogs passed in
    // are expected to give each name one game.
    EXPECT_EQ(games.size(), 1u) << catalog.by_executable.name(i);
    // at() throws instead of reading out of range if the position list is empty. The stored
    // pointers refer into catalog.games, so the map is usable only while the catalog lives.
    index.emplace(catalog.by_executable.name(i), &catalog.games.at(games.at(0)));
  }
  return index;
}

// What a catalog keeps of a game, owning its texts.
struct KeptGame {
  // The fields are owning strings, so a KeptGame stays valid after its catalog is gone and can be
  // compared directly.
  std::string game_id;
  std::string display_name;
  std::vector<std::string> path_suffixes;
  // The defaulted comparison goes member by member: id, display name, and the path suffixes in
  // order.
  bool operator==(const KeptGame&) const = default;
};

// Copies each view of a LoadedGame into owned text. The path suffixes are copied element by
// element through a range constructor.
KeptGame kept_of(const LoadedGame& game) {
  return {std::string(game.game_id), std::string(game.display_name),
          std::vector<std::string>(game.path_suffixes.begin(), game.path_suffixes.end())};
}

// The same with the games' contents, to compare catalogs.
std::map<std::string, KeptGame> contents_of(const GameCatalog& catalog) {
  std::map<std::string, KeptGame> contents;
  // Two catalogs compare equal when the same normalised names lead to equal games, wherever each
  // game sits in catalog.games.
  for (const auto& [name, game] : index_of(catalog)) contents.emplace(name, kept_of(*game));
  return contents;
}

TEST(EmbeddedCatalog, LoadsAllGamesUnderTheirOwnNames) {
  // The exact byte length pins the embedded document, so any edit to it fails here first and
  // forces the counts below to be checked again.
  EXPECT_EQ(embedded_catalog_text().size(), 9643u);
  const GameCatalog catalog = parse_ok(embedded_catalog_text());
  EXPECT_EQ(catalog.catalog_version, 1u);
  // ASSERT stops the test when this count is off, because the loops below assume 48 names.
  ASSERT_EQ(catalog.by_executable.size(), 48u);

  std::set<std::string_view> game_ids;
  // 48 games, 48 names and 48 distinct ids together mean each game is reachable by exactly one
  // name and by its own id.
  EXPECT_EQ(catalog.games.size(), 48u);
  for (const auto& [key, stored] : index_of(catalog)) {
    const LoadedGame& game = *stored;
    EXPECT_TRUE(game.path_suffixes.empty()) << key;
    // Pointers are compared, so both lookups must return the very object the index holds, not an
    // equal copy.
    EXPECT_EQ(find_game_by_id(catalog, game.game_id), &game) << key;
    EXPECT_EQ(find_game_for_executable(catalog, key), &game) << key;
    game_ids.insert(game.game_id);
  }
  EXPECT_EQ(game_ids.size(), 48u);

  // As written: one name each, already in normalised form, and the same optional fields.
  const CatalogFile file = read_ok(embedded_catalog_text());
  // Reads the same text a second time, stopping at the written records.
  ASSERT_EQ(file.games.size(), 48u);
  for (const GameRecord& record : file.games) {
    ASSERT_EQ(record.executable_names.size(), 1u) << record.game_id;
    // Looking up the name exactly as written in the file only succeeds if the written name is
    // already the normalised key.
    EXPECT_EQ(index_of(catalog).at(record.executable_names.front())->game_id, record.game_id);
    EXPECT_EQ(record.icon_asset_key, "default") << record.game_id;
    EXPECT_EQ(record.catalog_version, 1u) << record.game_id;
  }
}

TEST(EmbeddedCatalog, SpotChecks) {
  const GameCatalog catalog = parse_ok(embedded_catalog_text());
  struct Case {
    std::string_view process_name;
    std::string_view game_id;
    std::string_view display_name;
  };
  for (const Case& c : {
           // Lookups normalise the process name, so a difference in letter case or surrounding
           // spaces still finds the game.
           Case{"VALORANT-Win64-Shipping.EXE", "valorant", "VALORANT"},
           Case{"League of Legends.exe", "league-of-legends", "League of Legends"},
           Case{" cs2 ", "cs2", "Counter-Strike 2"},
           Case{"sc2_x64.exe", "starcraft2", "StarCraft II"},
       }) {
    const LoadedGame* record = find_game_for_executable(catalog, c.process_name);
    ASSERT_NE(record, nullptr) << c.process_name;
    EXPECT_EQ(record->game_id, c.game_id);
    EXPECT_EQ(record->display_name, c.display_name);
  }
  // Ids match exactly, so the upper-case form of "valorant" finds nothing.
  EXPECT_EQ(find_game_by_id(catalog, "VALORANT"), nullptr);
  EXPECT_EQ(find_game_for_executable(catalog, "explorer.exe"), nullptr);
}

// Documents that must read exactly like kCanonical: one record x/X/x.exe,
// catalog version 7, all optional fields absent.
TEST(ParseCatalog, EquivalentFormsReadAlike) {
  constexpr std::string_view kCanonical =
      R"({"catalogVersion": 7, "games": [{"gameId": "x", "displayName": "X",
          "executableNames": ["x.exe"]}]})";
  // The canonical document goes through the same reader, so the loop checks that the forms are
  // equivalent rather than checking fixed values.
  const GameCatalog expected = parse_ok(kCanonical);
  ASSERT_EQ(expected.by_executable.size(), 1u);

  const std::vector<std::string_view> documents = {
      // Unknown keys of every type, top level and inside the record.
      R"({"note": "n", "catalogVersion": 7, "extra": {"games": [1, {"a": null}]},
          "games": [{"x": [[], {}], "gameId": "x", "GameId": null, "displayName": "X",
                     "executableNames": ["x.exe"], "more": true, "num": -1.5e3}],
          "tail": [null, false]})",
      // Numbers beyond the range of a double are valid JSON, skipped like any value.
      R"({"note": 1e400, "catalogVersion": 7, "games": [{"gameId": "x", "displayName": "X",
          "executableNames": ["x.exe"], "huge": [-1E+400, 1e309]}]})",
      // Array form of the record, optional values left off.
      R"({"catalogVersion": 7, "games": [["x", "X", ["x.exe"]]]})",
      // Array form of the record with every value at its default.
      R"({"catalogVersion": 7, "games": [["x", "X", ["x.exe"], [], "", 0]]})",
      // Array form of the document.
      R"([7, [{"gameId": "x", "displayName": "X", "executableNames": ["x.exe"]}]])",
      // Keys in another order; whitespace allowed after the document.
      "{\"games\": [{\"executableNames\": [\"x.exe\"], \"displayName\": \"X\", "
      "\"gameId\": \"x\"}], \"catalogVersion\": 7} \t\r\n\n",
  };
  // catalog_version is compared on its own because contents_of covers only the games.
  for (std::string_view document : documents) {
    const GameCatalog catalog = parse_ok(document);
    EXPECT_EQ(catalog.catalog_version, expected.catalog_version) << document;
    EXPECT_EQ(contents_of(catalog), contents_of(expected)) << document;
  }
}

TEST(ParseCatalog, OptionalFieldsAndStringsAsWritten) {
  constexpr std::string_view kBare = R"({"catalogVersion": 0, "games": [
      {"gameId": " a ", "displayName": "\u00c9t\u00e9 \"Q\"", "executableNames": ["A.EXE"]}]})";
  // With no optional fields, the per-record version reads as 0, the icon key as empty and the path
  // suffixes as none.
  const GameCatalog defaults = parse_ok(kBare);
  EXPECT_EQ(defaults.catalog_version, 0u);
  // The upper-case "A.EXE" is stored under the lower-case key "a.exe".
  ASSERT_EQ(index_of(defaults).count("a.exe"), 1u);
  EXPECT_EQ(kept_of(*index_of(defaults).at("a.exe")),
            (KeptGame{" a ", "\xC3\x89t\xC3\xA9 \"Q\"", {}}));
  const CatalogFile bare = read_ok(kBare);
  ASSERT_EQ(bare.games.size(), 1u);
  // The written record keeps the upper-case name, while the index holds the lower-case one.
  EXPECT_EQ(bare.games[0].executable_names, std::vector<std::string>{"A.EXE"});
  EXPECT_EQ(bare.games[0].icon_asset_key, "");
  EXPECT_EQ(bare.games[0].catalog_version, 0u);

  // 4294967295 is the largest unsigned 32-bit value, the top of the range accepted for both
  // version fields.
  constexpr std::string_view kFull = R"({"catalogVersion": 4294967295, "games": [
      {"gameId": "b", "displayName": "B", "executableNames": ["b.exe", "b2"],
       "pathSuffixes": ["\\bin\\b.exe", "/b"], "iconAssetKey": "icon",
       "catalogVersion": 4294967295}]})";
  const GameCatalog full = parse_ok(kFull);
  EXPECT_EQ(full.catalog_version, 4294967295u);
  // One record with two written names yields two keys.
  ASSERT_EQ(full.by_executable.size(), 2u);
  // The written name "b2" is found under "b2.exe", so normalisation adds the ".exe" ending when it
  // is missing.
  const LoadedGame& game = *index_of(full).at("b2.exe");
  // Path suffixes keep their backslashes and their written order.
  EXPECT_EQ(kept_of(game), (KeptGame{"b", "B", {"\\bin\\b.exe", "/b"}}));
  EXPECT_EQ(index_of(full).at("b.exe"), &game);
  const CatalogFile written = read_ok(kFull);
  ASSERT_EQ(written.games.size(), 1u);
  EXPECT_EQ(written.games[0].executable_names, (std::vector<std::string>{"b.exe", "b2"}));
  EXPECT_EQ(written.games[0].icon_asset_key, "icon");
  EXPECT_EQ(written.games[0].catalog_version, 4294967295u);
}

// The games view texts that the catalog owns together with its copies.
TEST(ParseCatalog, CopiesOutliveTheOriginal) {
  // The optional lets the original be destroyed with reset() while the copies remain. The texts
  // are longer than the small-string buffers of common standard libraries, so views still pointing
  // into the original's heap storage would dangle.
  std::optional<GameCatalog> original =
      parse_ok(R"({"catalogVersion": 1, "games": [{"gameId": "a-long-game-id-not-inline",
          "displayName": "A display name longer than inline", "executableNames": ["a.exe"],
          "pathSuffixes": ["\\a long path suffix\\a.exe"]}]})");
  // Copy construction must point the copy's views at the copy's own texts.
  const GameCatalog copy = *original;
  // Move construction must leave the moved catalog's views valid once the moved-from original is
  // destroyed.
  const GameCatalog moved = std::move(*original);
  original.reset();
  // Reading through each catalog after the reset would show a dangling view as wrong text or as a
  // sanitizer report.
  for (const GameCatalog* catalog : {&copy, &moved}) {
    const LoadedGame* game = find_game_for_executable(*catalog, "a.exe");
    ASSERT_NE(game, nullptr);
    EXPECT_EQ(kept_of(*game), (KeptGame{"a-long-game-id-not-inline",
                                        "A display name longer than inline",
                                        {"\\a long path suffix\\a.exe"}}));
    // The lookup by id and the lookup by name must return the same stored object.
    EXPECT_EQ(find_game_by_id(*catalog, "a-long-game-id-not-inline"), game);
  }
}

TEST(ParseCatalog, DeeplyNestedUnknownValueIsSkipped) {
  // The test expects an unknown value nested 100000 arrays deep to be skipped, with the rest of
  // the document still read.
  constexpr std::size_t kDepth = 100000;
  // kDepth opening brackets followed by kDepth closing ones form one valid, deeply nested empty
  // array.
  const std::string document = "{\"note\": " + std::string(kDepth, '[') + std::string(kDepth, ']') +
                               ", \"catalogVersion\": 2, \"games\": []}";
  EXPECT_EQ(parse_ok(document).catalog_version, 2u);
}

// A document paired with the exact error text that reading it must give.
struct ErrorCase {
  std::string document;
  std::string error;
};

// A record wrapped in a one-line document: the record starts at column 33.
std::string in_games(std::string_view record) {
  // The prefix {"catalogVersion": 1, "games": [ is 32 bytes long. The record therefore starts at
  // column 33, which is where the error for in_games("7") points.
  return R"({"catalogVersion": 1, "games": [)" + std::string(record) + "]}";
}

TEST(ParseCatalog, ReadingRuleViolations) {
  // Positions are 1-based and point where the reader stood: the last byte of a bad token, or the
  // closing brace for a missing field. For example, {"games": []} is 13 bytes, and the missing
  // catalogVersion is reported at column 13, its "}". In {"catalogVersion": 1.5, the value
  // occupies columns 20 to 22, and 22 is reported.
  const std::vector<ErrorCase> cases = {
      // The document itself.
      {R"({"games": []})", "missing field `catalogVersion` at line 1 column 13"},
      {R"({"catalogVersion": 1})", "missing field `games` at line 1 column 21"},
      {R"({})", "missing field `catalogVersion` at line 1 column 2"},
      {std::string("{\"catalogVersion\": 1, \"games\": []}\0garbage", 42),
       "invalid character NUL; expected end of input at line 1 column 35"},
      {R"({"catalogVersion": 1, "games": [], "catalogVersion": 2})",
       "duplicate field `catalogVersion` at line 1 column 51"},
      {R"({"catalogVersion": 1, "games": [], "games": []})",
       "duplicate field `games` at line 1 column 42"},
      {R"("catalog")",
       "invalid type: string \"catalog\", expected struct CatalogFile at line 1 "
       "column 9"},
      {R"(null)", "invalid type: null, expected struct CatalogFile at line 1 column 4"},
      {R"(12)", "invalid type: integer `12`, expected struct CatalogFile at line 1 column 2"},
      {R"([1])",
       "invalid length 1, expected struct CatalogFile with 2 elements at line 1 column 3"},
      {R"([])", "invalid length 0, expected struct CatalogFile with 2 elements at line 1 column 2"},
      {R"([1, [], 3])",
       "invalid length 3, expected struct CatalogFile with 2 elements at line 1 column 10"},
      {R"({"catalogVersion": 1, "games": {}})",
       "invalid type: map, expected a sequence at line 1 column 32"},
      {R"({"catalogVersion": 1, "games": null})",
       "invalid type: null, expected a sequence at line 1 column 35"},

      // Version fields: exact unsigned 32-bit integers only.
      {R"({"catalogVersion": 4294967296, "games": []})",
       "invalid value: integer `4294967296`, expected an integer from 0 to 4294967295 at line 1 "
       "column 29"},
      {R"({"catalogVersion": 18446744073709551616, "games": []})",
       "invalid value: integer `18446744073709551616`, expected an integer from 0 to 4294967295 at "
       "line 1 column 39"},
      {R"({"catalogVersion": -1, "games": []})",
       "invalid value: integer `-1`, expected an integer from 0 to 4294967295 at line 1 column 21"},
      {R"({"catalogVersion": -0, "games": []})",
       "invalid value: integer `-0`, expected an integer from 0 to 4294967295 at line 1 column 21"},
      {R"({"catalogVersion": 1.5, "games": []})",
       "invalid type: floating point `1.5`, expected an integer from 0 to 4294967295 at line 1 "
       "column 22"},
      {R"({"catalogVersion": 1.0, "games": []})",
       "invalid type: floating point `1.0`, expected an integer from 0 to 4294967295 at line 1 "
       "column 22"},
      {R"({"catalogVersion": 1e0})",
       "invalid type: floating point `1e0`, expected an integer from 0 to 4294967295 at line 1 "
       "column 22"},
      {R"({"catalogVersion": "1", "games": []})",
       "invalid type: string \"1\", expected an integer from 0 to 4294967295 at line 1 column 22"},
      {R"({"catalogVersion": true, "games": []})",
       "invalid type: boolean `true`, expected an integer from 0 to 4294967295 at line 1 column "
       "23"},
      {R"({"catalogVersion": null, "games": []})",
       "invalid type: null, expected an integer from 0 to 4294967295 at line 1 column 23"},

      // Records: null is never a value, not even for an optional field.
      {in_games(
           R"({"gameId": "a", "displayName": "A", "executableNames": [], "pathSuffixes": null})"),
       "invalid type: null, expected a sequence at line 1 column 111"},
      {in_games(
           R"({"gameId": "a", "displayName": "A", "executableNames": [], "iconAssetKey": null})"),
       "invalid type: null, expected a string at line 1 column 111"},
      {in_games(R"({"gameId": 5})"),
       "invalid type: integer `5`, expected a string at line 1 column 44"},
      {in_games(R"({"gameId": "a", "displayName": "A", "executableNames": "cs2.exe"})"),
       "invalid type: string \"cs2.exe\", expected a sequence at line 1 column 96"},
      {in_games(R"({"gameId": "a", "displayName": "A", "executableNames": ["a", 1]})"),
       "invalid type: integer `1`, expected a string at line 1 column 94"},
      {in_games(R"({"gameId": "a", "displayName": "A", "executableNames": [["a"]]})"),
       "invalid type: sequence, expected a string at line 1 column 89"},
      {in_games(
           R"({"gameId": "a", "displayName": "A", "executableNames": [], "catalogVersion": -3})"),
       "invalid value: integer `-3`, expected an integer from 0 to 4294967295 at line 1 column "
       "111"},
      {in_games(R"({"gameId": "a\"b\\c", "displayName": {}})"),
       "invalid type: map, expected a string at line 1 column 70"},
      {in_games(R"("cs2")"),
       "invalid type: string \"cs2\", expected struct GameRecord at line 1 column 37"},
      {in_games(R"(7)"),
       "invalid type: integer `7`, expected struct GameRecord at line 1 column 33"},
      {in_games(R"(null)"), "invalid type: null, expected struct GameRecord at line 1 column 36"},

      // Missing and repeated fields: the first absent in declared order is named.
      {in_games(R"({"executableNames": []})"), "missing field `gameId` at line 1 column 55"},
      {in_games(R"({"gameId": "a", "executableNames": []})"),
       "missing field `displayName` at line 1 column 70"},
      {in_games(R"({"gameId": "a", "displayName": "A"})"),
       "missing field `executableNames` at line 1 column 67"},
      {in_games(R"({"GameId": "a", "displayName": "A", "executableNames": []})"),
       "missing field `gameId` at line 1 column 90"},
      {in_games(R"({"gameId": "a", "displayName": "A", "executableNames": [], "gameId": "b"})"),
       "duplicate field `gameId` at line 1 column 99"},
      {in_games(R"({"gameId": "a", "displayName": "A", "executableNames": [],
                    "iconAssetKey": "", "iconAssetKey": ""})"),
       "duplicate field `iconAssetKey` at line 2 column 54"},

      // Array form of a record.
      {in_games(R"(["x", "X"])"),
       "invalid length 2, expected struct GameRecord with 6 elements at line 1 column 42"},
      {in_games(R"([])"),
       "invalid length 0, expected struct GameRecord with 6 elements at line 1 column 34"},
      {in_games(R"(["x", "X", [], [], "", 1, "extra"])"),
       "invalid length 7, expected struct GameRecord with 6 elements at line 1 column 66"},
      {in_games(R"(["x", "X", [], null])"),
       "invalid type: null, expected a sequence at line 1 column 51"},
      {in_games(R"(["x", ["X"], []])"),
       "invalid type: sequence, expected a string at line 1 column 39"},

      // Nothing before the document.
      {"\xEF\xBB\xBF{\"catalogVersion\": 1, \"games\": []}",
       "expected value, found a byte order mark; save the document as UTF-8 without "
       "a byte order mark at line 1 column 1"},

      // Numbers beyond the range of a double are named as written.
      {R"({"catalogVersion": 1e400, "games": []})",
       "invalid type: floating point `1e400`, expected an integer from 0 to 4294967295 at line 1 "
       "column 24"},
      {R"({"catalogVersion": -1E+400, "games": []})",
       "invalid type: floating point `-1E+400`, expected an integer from 0 to 4294967295 at line 1 "
       "column 26"},
      {R"({"catalogVersion": 1, "games": [)" + std::string(400, '9') + "]}",
       "invalid type: integer `" + std::string(400, '9') +
           "`, expected struct GameRecord at line 1 column 432"},
      {R"({"catalogVersion": )" + std::string(400, '9') + "}",
       "invalid value: integer `" + std::string(400, '9') +
           "`, expected an integer from 0 to 4294967295 at line 1 column 419"},
  };
  // Each row pins the wording, the description of the token and the position. Streaming the
  // document names the failing row.
  for (const ErrorCase& c : cases) {
    EXPECT_EQ(parse_error(c.document), c.error) << c.document;
  }
}

// The catalog reuses the JSON library's description of a syntax error, cut out
// of its exception text. These rows fail if a library upgrade words that text
// otherwise, so the cutting can be checked again.
TEST(ParseCatalog, SyntaxErrorsKeepTheJsonLibrarysWording) {
  // A form feed after the document is not JSON whitespace, so it is reported as an invalid literal
  // at column 35.
  const std::vector<ErrorCase> cases = {
      // Syntax, and nothing but whitespace after the document.
      {"",
       "syntax error while parsing value - unexpected end of input; expected '[', '{', or a "
       "literal at line 1 column 1"},
      {R"({"catalogVersion": 1, "games": []} x)",
       "syntax error while parsing value - invalid literal; expected end of input at line 1 "
       "column 36"},
      {R"({"catalogVersion": 1, "games": []}{})",
       "syntax error while parsing value - unexpected '{'; expected end of input at line 1 "
       "column 35"},
      {"{\"catalogVersion\": 1, \"games\": []}\f",
       "syntax error while parsing value - invalid literal; expected end of input at line 1 "
       "column 35"},
      {R"({"catalogVersion": 1, "games": [],})",
       "syntax error while parsing object key - unexpected '}'; expected string literal at line "
       "1 column 35"},

      // With an expected token after the excerpt, and without one.
      {R"({"catalogVersion": 1, "games": [tru]})",
       "syntax error while parsing value - invalid literal at line 1 column 36"},
      {R"({"catalogVersion": 1 "games": []})",
       "syntax error while parsing object - unexpected string literal; expected '}' at line 1 "
       "column 28"},
      {R"({"catalogVersion": 1, "games": [], 5: 1})",
       "syntax error while parsing object key - unexpected number literal; expected string "
       "literal at line 1 column 36"},
      // An excerpt that looks like the message's own ending is dropped whole.
      {R"(["'; expected x)",
       "syntax error while parsing value - invalid string: missing closing quote at line 1 "
       "column 16"},
      {"{\"catalogVersion\": 1,\n \"games\": [\"abc\\q\"]}",
       "syntax error while parsing value - invalid string: forbidden character after "
       "backslash at line 2 column 17"},
  };
  // Each row compares the full message, so a change in the library's wording or in how the excerpt
  // is cut fails here.
  for (const ErrorCase& c : cases) {
    EXPECT_EQ(parse_error(c.document), c.error) << c.document;
  }
}

TEST(ParseCatalog, ErrorPositionsCountLinesAndColumns) {
  const std::vector<ErrorCase> cases = {
      {"{\n  \"catalogVersion\": 1,\n  \"games\": [\n    {\"gameId\": \"a\"}\n  ]\n}\n",
       "missing field `displayName` at line 4 column 19"},
      {"{\n  \"catalogVersion\": 1,\n  \"games\": 7\n}\n",
       "invalid type: integer `7`, expected a sequence at line 3 column 12"},
      {"{\n  \"catalogVersion\": 42\n}", "missing field `games` at line 3 column 1"},
      // The reader looked one byte past the number; the error names its last digit.
      {"{\n  \"catalogVersion\": 123456789012\n,\"games\": []}",
       "invalid value: integer `123456789012`, expected an integer from 0 to 4294967295 at line 2 "
       "column 32"},
      {"{\"catalogVersion\": 1,\r\n \"games\": [\r\n  [\"x\"]]}",
       "invalid length 1, expected struct GameRecord with 6 elements at line 3 column 7"},
      {"{\n  \"catalogVersion\": 1,\n  \"games\": [\n",
       "syntax error while parsing value - unexpected end of input; expected '[', '{', or a "
       "literal at line 4 column 1"},
      {"{\n  \"catalogVersion\": 1,\n  \"games\": [\"a\n\"]}",
       "syntax error while parsing value - invalid string: control character U+000A (LF) must "
       "be escaped to \\u000A or \\n at line 3 column 15"},
      {"{\n  \"catalogVersion\": 1,\n  \"games\": []\n}\n\n  x",
       "syntax error while parsing value - invalid literal; expected end of input at line 6 "
       "column 3"},
  };
  // Rows cover multi-line documents, CRLF endings and a truncated document, checking that line and
  // column are counted the same way for every kind of error.
  for (const ErrorCase& c : cases) {
    EXPECT_EQ(parse_error(c.document), c.error) << c.document;
  }
}

TEST(ParseCatalog, ErrorTextStaysOnOneLine) {
  // The id holds an escaped newline and U+0001, but the error concerns displayName, and the
  // expected text does not quote the id at all.
  const std::string error =
      parse_error(in_games("{\"gameId\": \"a\\nb\\u0001\", \"displayName\": 1}"));
  EXPECT_EQ(error, "invalid type: integer `1`, expected a string at line 1 column 73");
  const std::string described = parse_error(in_games("[\"x\", \"X\", \"a\\n\\t\\u001f\"]"));
  EXPECT_EQ(described,
            "invalid type: string \"a\\u{a}\\u{9}\\u{1f}\", expected a sequence at line 1 "
            "column 56");
}

TEST(FormatCatalogFailure, QuotesAndEscapes) {
  // The report is a fixed prefix and the error in double quotes, with backslashes and quotes
  // escaped. The error's string "a\"b" becomes \"a\\\"b\", and an empty error becomes an empty
  // quoted string.
  const std::vector<std::pair<std::string_view, std::string_view>> cases = {
      {"missing field `games` at line 1 column 21",
       R"(gomulu katalog: "missing field `games` at line 1 column 21")"},
      {R"(invalid type: string "a\"b", expected u32)",
       R"(gomulu katalog: "invalid type: string \"a\\\"b\", expected u32")"},
      {"", R"(gomulu katalog: "")"},
  };
  for (const auto& [error, report] : cases) {
    EXPECT_EQ(format_catalog_failure(error), report);
  }
}

TEST(CatalogIndex, SkipsRecordsWithBlankIdOrTitle) {
  // A record is dropped when its id or title is empty or only whitespace, as the title of "b" is:
  // a tab followed by multi-byte characters the check also counts as whitespace. Records with no
  // names or only rejected names are dropped too: a slash, parentheses and an empty name are all
  // refused. Only " e " survives.
  const GameCatalog catalog = catalog_of({
      make_record("   ", "Blank id", {"a.exe"}),
      make_record("b", "\t\xE3\x80\x80\xC2\xA0", {"b.exe"}),
      make_record("", "Empty id", {"c.exe"}),
      make_record("d", "", {"d.exe"}),
      make_record("none", "No names", {}),
      make_record("bad", "Only bad names", {"bin/bad.exe", "(x).exe", ""}),
      make_record(" e ", " E ", {"e.exe"}),
  });
  // A single key, "e.exe", is left from the seven records.
  ASSERT_EQ(catalog.by_executable.size(), 1u);
  const LoadedGame* kept = find_game_for_executable(catalog, "E.EXE");
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(kept->game_id, " e ");  // kept as written, not trimmed
  // Ids are not trimmed for lookup, so "e" misses the game kept as " e ".
  for (std::string_view game_id : {"   ", "b", "", "d", "none", "bad", "e"}) {
    EXPECT_EQ(find_game_by_id(catalog, game_id), nullptr) << '"' << game_id << '"';
  }
  EXPECT_EQ(find_game_by_id(catalog, " e "), kept);
}

TEST(CatalogIndex, LaterRecordWinsASharedName) {
  // " X.EXE " normalises to "x.exe", the key the first record already holds, and the later record
  // takes it. That leaves two keys: "x.exe" and "first.exe".
  const GameCatalog catalog = catalog_of({
      make_record("first", "First", {"x.exe", "first.exe"}),
      make_record("second", "Second", {" X.EXE "}),
  });
  EXPECT_EQ(catalog.by_executable.size(), 2u);
  EXPECT_EQ(find_game_for_executable(catalog, "x.exe")->game_id, "second");
  // Lookup of "first" works through the added ".exe" ending.
  EXPECT_EQ(find_game_for_executable(catalog, "first")->game_id, "first");
}

TEST(CatalogIndex, RecordThatLosesAllItsNamesIsGone) {
  // "lost" is left with no names: "taker"'s "X" takes "x.exe", and "bad/name.exe" is refused. The
  // record therefore vanishes from games and from the id lookup, leaving the two "shared" records
  // and "taker", three in all.
  const GameCatalog catalog = catalog_of({
      make_record("shared", "First of the id", {"a.exe"}),
      make_record("lost", "Lost", {"x.exe", "bad/name.exe"}),
      make_record("shared", "Second of the id", {"b.exe"}),
      make_record("taker", "Taker", {"X"}),
  });
  EXPECT_EQ(find_game_by_id(catalog, "lost"), nullptr);
  EXPECT_EQ(find_game_for_executable(catalog, "x.exe")->game_id, "taker");
  EXPECT_EQ(catalog.games.size(), 3u);
  // Of records that share a gameId, the later one answers by id; each keeps its own names.
  EXPECT_EQ(find_game_by_id(catalog, "shared")->display_name, "Second of the id");
  EXPECT_EQ(find_game_for_executable(catalog, "a.exe")->display_name, "First of the id");
}

TEST(CatalogIndex, OneRecordUnderEachDistinctName) {
  // "x.exe", "X" and "x" all normalise to one key, so only two keys remain, both pointing at the
  // single stored record.
  const GameCatalog catalog = catalog_of({make_record("x", "X", {"x.exe", "X", "x", "y.exe"})});
  ASSERT_EQ(catalog.by_executable.size(), 2u);
  const auto index = index_of(catalog);
  ASSERT_TRUE(index.contains("x.exe"));
  ASSERT_TRUE(index.contains("y.exe"));
  EXPECT_EQ(index.at("x.exe"), index.at("y.exe"));  // one record, stored once
  EXPECT_EQ(catalog.games.size(), 1u);
}

TEST(CatalogIndex, LookupsNormaliseTheProcessName) {
  const GameCatalog catalog = catalog_of({make_record("cs2", "Counter-Strike 2", {"cs2.exe"})});
  // Case, surrounding spaces and a missing ".exe" are all accepted.
  for (std::string_view name : {"cs2", "CS2.EXE", "  cs2.exe  ", "Cs2.Exe"}) {
    const LoadedGame* record = find_game_for_executable(catalog, name);
    ASSERT_NE(record, nullptr) << name;
    EXPECT_EQ(record->game_id, "cs2");
  }
  // Paths are not cut to their last component, blank input finds nothing, and a doubled ".exe" is
  // not reduced.
  for (std::string_view name : {"C:\\Games\\cs2.exe", "bin/cs2.exe", "", "   ", "cs2.exe.exe"}) {
    EXPECT_EQ(find_game_for_executable(catalog, name), nullptr) << name;
  }
  // Id lookups neither fold case nor trim.
  EXPECT_EQ(find_game_by_id(catalog, "CS2"), nullptr);
  EXPECT_EQ(find_game_by_id(catalog, " cs2"), nullptr);
}

TEST(CatalogIndex, MayHoldNameStartingWithComparesLikeTheIndex) {
  // The answer is true when some key could begin with the trimmed prefix compared without regard
  // to case, and false when none can. A prefix longer than every key, or one with an inner
  // non-ASCII character no key holds, gives false.
  const GameCatalog catalog =
      catalog_of({make_record("valorant", "VALORANT", {"VALORANT-Win64-Shipping.exe"}),
                  make_record("league", "League of Legends", {"League of Legends.exe"}),
                  make_record("eurotruck", "Euro Truck", {"eurotrucks2.exe"})});
  const struct {
    std::string_view prefix;
    bool may;
  } cases[] = {
      {"Valorant-Win64-", true},
      {"  league of legen", true},
      {"eurotrucks2.exe", true},  // a whole name is its own start
      {"valorant-win64-shipping.exe.x", false},
      {"kworker/u8:0-ev", false},
      // Cut inside a trailing U+3000 (E3 80 80), which the index would have trimmed away.
      {"eurotrucks2.exe\xE3\x80", true},
      {"euro\xC3\x84trucks", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(catalog_may_hold_name_starting_with(catalog, c.prefix), c.may) << c.prefix;
  }
  // An empty catalog answers false for any prefix.
  EXPECT_FALSE(catalog_may_hold_name_starting_with(GameCatalog{}, "cs2"));
}

// 10,000 games, one or two names each, whose names begin like the names of common Linux
// processes, so that the cut names of such processes meet many keys that begin like them.
GameCatalog large_catalog() {
  // Twelve stems, reused in turn, so the names share beginnings with many others.
  static const std::vector<std::string> kStems = {
      "systemd-", "kworker",  "gnome-shell", "pipewire", "Web Content", "steamwebhelper",
      "chrome_",  "python3.", "dbus-daemon", "Xwayland", "node",        "a"};
  std::vector<GameRecord> games;
  // Game i uses stem i % 12, and even i adds a second name. For i = 4 the names are "Web
  // Content4.exe" and "Web Content-launcher-4". Over 10,000 games that gives 10,000 plus 5,000
  // names.
  for (int i = 0; i < 10'000; ++i) {
    const std::string stem = kStems[i % kStems.size()];
    std::vector<std::string> names = {stem + std::to_string(i) + ".exe"};
    if (i % 2 == 0) names.push_back(stem + "-launcher-" + std::to_string(i));
    games.push_back(make_record("game-" + std::to_string(i), "Game " + std::to_string(i), names));
  }
  return catalog_of(std::move(games));
}

TEST(CatalogIndex, LargeCatalogLookupsAndPrefixTestAgreeWithAFullWalk) {
  const GameCatalog catalog = large_catalog();
  ASSERT_EQ(catalog.games.size(), 10'000u);
  // 15,000 keys show that no two generated names collapse to one key after normalisation.
  ASSERT_EQ(catalog.by_executable.size(), 15'000u);
  const auto index = index_of(catalog);
  for (const auto& [name, record] : index) {
    // Every key must lead back to its own record, both by name and by that record's id.
    ASSERT_EQ(find_game_for_executable(catalog, name), record) << name;
    ASSERT_EQ(find_game_by_id(catalog, record->game_id), record) << name;
  }
  // Whether some key begins with `prefix`, by a walk over every key.
  const auto walk = [&index](std::string_view prefix) {
    // The walk applies the same prefix rules as the index: trim Unicode whitespace, then drop
    // every trailing byte at or above 0x80, so a character cut in two or trailing non-ASCII
    // letters cannot block a match. For example, "pipewire" followed by one such letter is checked
    // as "pipewire".
    prefix = trim_unicode_whitespace(prefix);
    while (!prefix.empty() && static_cast<unsigned char>(prefix.back()) >= 0x80) {
      prefix.remove_suffix(1);
    }
    // Compares each key's start without regard to ASCII case. Any key shorter than the prefix
    // cannot match.
    return std::any_of(index.begin(), index.end(), [prefix](const auto& entry) {
      return entry.first.size() >= prefix.size() &&
             ascii_iequals(std::string_view(entry.first).substr(0, prefix.size()), prefix);
    });
  };
  std::vector<std::string> names = {
      // Process names as Linux reports them, cut to 15 bytes.
      "systemd-journal", "systemd-1234567", "SYSTEMD-9999999", "kworker/u8:0-ev", "kworker/0:1H-kb",
      "gnome-shell-cal", "Web Content", "Isolated Web Co", "steamwebhelper_", "steamwebhelper-",
      "chrome_crashpad", "python3.11 -m x", "Xwayland :0 -ro", "node-launcher-4", "node-launcher-5",
      "a", "A9999.exe", "b", "zzzzzzzzzzzzzzz", "0", "", "   ", " systemd-12",
      // Unicode: a character cut in two, whitespace around, letters no key holds.
      "systemd-Ã", "pipewireã", "Ã©tÃ©", "steamÃ©", "ãnode"};
  // Keys cut to 15 bytes, and the same with the last byte one higher: one key in ten, for a
  // walk per name is slow.
  std::size_t taken = 0;
  for (const auto& [name, record] : index) {
    // Takes positions 0, 10, 20 and so on in the map's sorted order: 1,500 keys, giving 3,000
    // extra names.
    if (taken++ % 10 != 0) continue;
    // Keys shorter than 15 bytes are taken whole; "a1000.exe" stays "a1000.exe".
    std::string cut = name.substr(0, 15);
    names.push_back(cut);
    // Raising the last byte gives a near miss just past the key. "a1000.exe" becomes "a1000.exf",
    // and the walk decides whether it should match.
    ++cut.back();
    names.push_back(cut);
  }
  for (const std::string& name : names) {
    // The index's answer must equal the full walk's answer for every name, the quoted name showing
    // any surrounding spaces.
    ASSERT_EQ(catalog_may_hold_name_starting_with(catalog, name), walk(name)) << '"' << name << '"';
  }
}

TEST(CatalogIndex, EmptyCatalogAnswersNothing) {
  // An empty games array is accepted, and the version is still read.
  const GameCatalog catalog = parse_ok(R"({"catalogVersion": 3, "games": []})");
  EXPECT_EQ(catalog.catalog_version, 3u);
  EXPECT_TRUE(catalog.by_executable.empty());
  EXPECT_EQ(find_game_for_executable(catalog, "cs2.exe"), nullptr);
  EXPECT_EQ(find_game_by_id(catalog, "cs2"), nullptr);
  // Even an empty id finds nothing in an empty catalog.
  EXPECT_EQ(find_game_by_id(catalog, ""), nullptr);
}

}  // namespace
}  // namespace gamedetect::catalog
