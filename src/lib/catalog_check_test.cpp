// Tests of what the catalog checks report, and of the payload a product puts into an agent.
#include "lib/catalog_check.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "lib/catalog.h"
#include "lib/catalog_payload.h"

namespace gamedetect::lib {
namespace {

// Splits a report into its lines, each without its '\n'. It expects every line, the last one too,
// to end in '\n': then an empty report gives no lines, and no empty line follows the last.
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
  // `name` labels the failure through SCOPED_TRACE, `games` is spliced into the document's games
  // array, and `warnings` are the exact report lines, in order.
  struct Case {
    const char* name;
    std::string games;
    std::vector<std::string> warnings;
  };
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
       {"f:3:1: warning: gameId \"a\" is carried by games[0] \"a\" and games[1] \"a\"; each is "
        "detected under it, and the last is the one found by gameId"}},
      {"a misspelt optional key",
       R"({"gameId": "a", "displayName": "A", "executableNames": ["a.exe"], "pathSuffix": []})",
       {"f:2:67: warning: unknown key \"pathSuffix\" in a game is ignored; did you mean "
        "\"pathSuffixes\"?"}},
      {"a remark",
       R"({"gameId": "a", "displayName": "A", "executableNames": ["a.exe"], "note": 1})",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CatalogCheck check = check_catalog_document(
        "{\"catalogVersion\": 1, \"note\": \"x\", \"games\": [\n" + c.games + "]}", "f");
    // Warnings never stop a load: every case here must still give a catalog, and the warning count
    // must equal the number of report lines.
    EXPECT_TRUE(check.loads);
    EXPECT_EQ(check.warnings, c.warnings.size());
    EXPECT_EQ(lines_of(check.report), c.warnings);
  }
}

// A failing document reports its warnings first and then one error, placed as file:line:column.
// The array-form cases add a note that spells out, in JSON terms, the record the error names.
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
  // Only the report lines are checked here, not the counts of a check that did not load.
  for (const auto& c : cases) {
    const CatalogCheck check = check_catalog_document(c.document, "doc.json");
    EXPECT_FALSE(check.loads) << c.document;
    EXPECT_EQ(lines_of(check.report), c.report) << c.document;
  }
}

// A top-level "$schema" key is accepted without a word, but the same key inside a game is warned
// about. It gets no "did you mean", because no game key is near it.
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
  // The counts are those of the loaded catalog: two games and three names, namely "a.exe", "a2"
  // and "b.exe".
  EXPECT_EQ(check.games, 2u);
  EXPECT_EQ(check.names, 3u);
  EXPECT_EQ(check.catalog_version, 9u);
}

// The same document is parsed with and without an observer. The resulting catalogs are compared by
// their (name, display name) pairs, so that watching for notices cannot change which game wins a
// name.
TEST(CheckCatalogDocument, NotesDoNotChangeTheCatalog) {
  // The same catalog, observed or not: the observer only listens.
  const std::string document = R"({"catalogVersion": 2, "games": [
    {"gameId": "a", "displayName": "A", "executableNames": ["x.exe", "a.exe"]},
    {"gameId": " ", "displayName": "Blank", "executableNames": ["b.exe"]},
    {"gameId": "b", "displayName": "B", "executableNames": ["X", "bad/name"]},
    {"gameId": "a", "displayName": "A2", "executableNames": ["a2.exe"]}]})";
  // Game 0 loses "x.exe" to game 2 ("X"), yet it keeps "a.exe" and stays, so both games carrying
  // gameId "a" remain. The blank-gameId game's own names raise no further notice.
  std::size_t notices = 0;
  const auto observed = parse_catalog(document, [&notices](const CatalogNotice&) { ++notices; });
  const auto plain = parse_catalog(document);
  ASSERT_TRUE(std::holds_alternative<GameCatalog>(observed));
  ASSERT_TRUE(std::holds_alternative<GameCatalog>(plain));
  // Lists every indexed name with the display name of the game that owns it. The index's order is
  // kept, so a change in order would also show up as a difference.
  const auto names = [](const GameCatalog& catalog) {
    std::vector<std::pair<std::string, std::string>> out;
    for (std::size_t i = 0; i < catalog.by_executable.size(); ++i) {
      out.emplace_back(catalog.by_executable.name(i),
                       catalog.games[catalog.by_executable.game_position(i)].display_name);
    }
    return out;
  };
  EXPECT_EQ(names(std::get<GameCatalog>(observed)), names(std::get<GameCatalog>(plain)));
  EXPECT_EQ(notices, 4u);  // blank gameId, rejected name, shared name, shared gameId
}

// `in_game` chooses which set of keys is searched. The same "game" becomes "games" at the top
// level and "gameId" inside a game. Keys as far off as "icon" or "platforms" get an empty
// suggestion.
TEST(NearestKnownKey, CaseSlipsAndSmallMisspellingsOnly) {
  struct Case {
    const char* key;
    bool in_game;
    const char* nearest;
  };
  for (const Case& c :
       {Case{"pathSuffix", true, "pathSuffixes"}, Case{"GameId", true, "gameId"},
        Case{"displayname", true, "displayName"}, Case{"executableName", true, "executableNames"},
        Case{"catalogversion", false, "catalogVersion"}, Case{"game", false, "games"},
        Case{"game", true, "gameId"}, Case{"icon", true, ""}, Case{"platforms", true, ""}}) {
    EXPECT_EQ(nearest_known_key(c.key, c.in_game), c.nearest) << c.key;
  }
}

TEST(CatalogPayload, DamageAndCutsAreTold) {
  const std::string document = R"({"catalogVersion": 3, "games": []})";
  // The payload is a fixed header followed by the document's bytes unchanged. The document here is
  // 34 bytes, the figure that the "cut" case's message repeats.
  const std::string payload = encode_catalog_payload(document);
  ASSERT_EQ(payload.size(), kPayloadHeaderBytes + document.size());
  // The checksum is the CRC-32 of zlib and zip, so that any tool can verify a payload.
  EXPECT_EQ(payload.substr(0, 24),
            std::string("gdcatlog\1\0\0\0\x22\0\0\0\xb8\xaf\xfe\xfa\0\0\0\0", 24));
  // Zeros after the payload must be ignored: decoding reads only as many bytes as the header
  // states.
  const std::string padded = payload + std::string(100, '\0');  // as in a section
  const auto decoded = decode_catalog_payload(padded);
  ASSERT_TRUE(std::holds_alternative<std::string_view>(decoded));
  EXPECT_EQ(std::get<std::string_view>(decoded), document);

  // Flips bit 0x20 of one byte of a copy. At offset 8 this turns the form number into the 33 that
  // the "form" case's message names.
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
  // Damage to the magic reads the same as an empty input. A flipped byte in the document and one
  // in the stored checksum are told apart from neither: both give a checksum mismatch.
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

// A small PE32+ file: headers of 0x400 bytes, `sections` sections of one 0x200-byte block each.
std::string small_pe(int sections, bool signed_file = false) {
  // Section i is a 0x200-byte block at file offset 0x400 + 0x200·i, loaded at address
  // 0x1000·(i+1). With two sections, the file ends at 0x800 and the image at 0x3000.
  std::string file(0x400 + 0x200 * sections, '\0');
  // Writes `value` little-endian into `width` bytes at `at`, the byte order of both the PE and the
  // ELF fields.
  const auto put = [&file](std::size_t at, std::uint64_t value, int width) {
    for (int i = 0; i < width; ++i) file[at + i] = static_cast<char>(value >> (8 * i));
  };
  file[0] = 'M';
  file[1] = 'Z';
  put(0x3C, 0x80, 4);
  file.replace(0x80, 4, std::string("PE\0\0", 4));
  put(0x84, 0x8664, 2);
  put(0x86, sections, 2);
  // The optional header starts at 0x98, so the section table starts at 0x98 + 240 = 0x188. Each
  // entry is 40 bytes, which is why 18 sections overrun the 0x400 bytes of headers.
  put(0x94, 240, 2);  // optional header: 112 bytes and 16 directories
  const std::size_t optional = 0x98;
  put(optional, 0x20B, 2);
  put(optional + 32, 0x1000, 4);
  put(optional + 36, 0x200, 4);
  put(optional + 56, 0x1000 * (sections + 1), 4);
  put(optional + 60, 0x400, 4);
  put(optional + 108, 16, 4);
  // The fifth data directory is the certificate table. A nonzero size there is what marks the file
  // as signed.
  if (signed_file) put(optional + 112 + 4 * 8 + 4, 0x100, 4);
  for (int i = 0; i < sections; ++i) {
    const std::size_t header = optional + 240 + 40 * i;
    file.replace(header, 5, ".text");
    put(header + 8, 0x200, 4);
    put(header + 12, 0x1000 * (i + 1), 4);
    put(header + 16, 0x200, 4);
    put(header + 20, 0x400 + 0x200 * i, 4);
  }
  return file;
}

// The payload's section is added after the last one. With two sections, it lands at file offset
// 0x800 and address 0x3000, and one 0x200-byte block brings the file to 0xA00.
TEST(EmbedCatalogPayload, PeGainsOneLastSectionAndEmbeddingAgainReplacesIt) {
  const std::string agent = small_pe(2);
  const std::string first = encode_catalog_payload("first");
  auto once = embed_catalog_payload(agent, first);
  ASSERT_TRUE(std::holds_alternative<std::string>(once));
  const std::string& one = std::get<std::string>(once);
  // The file bytes from 0x400 to 0x800 must be unchanged: adding a section moves no existing one.
  EXPECT_EQ(one.substr(0, 0x400 + 0x400).substr(0x400), agent.substr(0x400)) << "sections moved";
  // Only the 0x400 bytes of headers are passed, so finding the payload section needs the headers
  // alone.
  const auto place = find_payload_section(std::string_view(one).substr(0, 0x400));
  ASSERT_TRUE(place.has_value());
  EXPECT_EQ(place->relative_address, 0x3000u);
  EXPECT_EQ(place->size, first.size());
  EXPECT_EQ(one.substr(0x800, first.size()), first);
  EXPECT_EQ(one.size(), 0xA00u);

  const std::string second = encode_catalog_payload("the second, longer document");
  auto twice = embed_catalog_payload(one, second);
  ASSERT_TRUE(std::holds_alternative<std::string>(twice));
  const std::string& two = std::get<std::string>(twice);
  const auto replaced = find_payload_section(std::string_view(two).substr(0, 0x400));
  ASSERT_TRUE(replaced.has_value());
  EXPECT_EQ(replaced->relative_address, 0x3000u);
  EXPECT_EQ(two.substr(0x800, second.size()), second);
  EXPECT_EQ(two.size(), 0xA00u);
  // Embedding into a file that already carries a payload reuses its section. The count at 0x86
  // stays 3, one more than the agent's own.
  EXPECT_EQ(static_cast<unsigned char>(two[0x86]), 3) << "one payload section, not two";
}

TEST(EmbedCatalogPayload, RefusalsSayWhy) {
  const std::string payload = encode_catalog_payload("x");
  struct Case {
    const char* name;
    std::string agent;
    const char* reason_start;
  };
  // Each refusal is matched only by the start of its reason, so the rest of the wording may
  // change.
  for (const Case& c : {Case{"signed", small_pe(1, true), "it is signed"},
                        Case{"no room", small_pe(18), "its headers have no room"},
                        Case{"text", std::string("#!/bin/sh\n"), "it is neither"},
                        Case{"cut headers", small_pe(1).substr(0, 0x100), "its Windows program"}}) {
    const auto result = embed_catalog_payload(c.agent, payload);
    ASSERT_TRUE(std::holds_alternative<EmbedRefusal>(result)) << c.name;
    EXPECT_TRUE(std::get<EmbedRefusal>(result).reason.starts_with(c.reason_start))
        << c.name << ": " << std::get<EmbedRefusal>(result).reason;
  }
}

// A small ELF64 file: the header, one program header for the first 0x100 bytes, and a section
// header table of two entries at 0x100.
std::string small_elf() {
  // The file is 0x180 bytes: the 64-byte header, a 56-byte program header at 64, and two 64-byte
  // section headers at 0x100.
  std::string file(0x100 + 2 * 64, '\0');
  const auto put = [&file](std::size_t at, std::uint64_t value, int width) {
    for (int i = 0; i < width; ++i) file[at + i] = static_cast<char>(value >> (8 * i));
  };
  file.replace(0, 4,
               "\x7f"
               "ELF");
  // Class 2 and data encoding 1 mark a 64-bit, little-endian ELF file.
  file[4] = 2;
  file[5] = 1;
  put(32, 64, 8);     // program headers
  put(40, 0x100, 8);  // section headers
  put(54, 56, 2);
  put(56, 1, 2);
  put(58, 64, 2);
  put(60, 2, 2);
  // The one program header covers file offset 0 for 0x100 bytes. That stops short of the section
  // header table.
  put(64 + 8, 0, 8);
  put(64 + 32, 0x100, 8);
  return file;
}

// An ELF agent gains its payload as a tail after its contents. Embedding again replaces that tail
// instead of stacking a second payload.
TEST(EmbedCatalogPayload, ElfCarriesThePayloadAfterItsOwnContents) {
  const std::string agent = small_elf();
  const auto contents_end = [](std::string_view file) {
    const auto table = elf_program_header_span(file);
    return elf_contents_end(file.substr(0, kElfHeaderBytes),
                            file.substr(table->offset, table->size));
  };
  // The contents end at 0x180, the full file, rather than at the 0x100 the program header covers.
  // So the section header table counts as contents.
  EXPECT_EQ(contents_end(agent), agent.size());
  const std::string payload = encode_catalog_payload("doc");
  auto once = embed_catalog_payload(agent, payload);
  ASSERT_TRUE(std::holds_alternative<std::string>(once));
  EXPECT_EQ(std::get<std::string>(once), agent + payload);
  // The end of the contents is computed from the headers alone, so appended bytes leave it where
  // it was.
  EXPECT_EQ(contents_end(std::get<std::string>(once)), agent.size());
  const std::string other = encode_catalog_payload("another");
  auto twice = embed_catalog_payload(std::get<std::string>(once), other);
  EXPECT_EQ(std::get<std::string>(twice), agent + other);
}

// An agent finds its payload in its own image, whose first bytes tell its form: the whole file on
// Linux, the image as the loader mapped it (sections at their addresses, not at their places in
// the file) on Windows.
TEST(FindCatalogPayload, InTheProgramsOwnImage) {
  const std::string payload = encode_catalog_payload("doc");
  const std::string elf = small_elf();
  const std::string pe = std::get<std::string>(embed_catalog_payload(small_pe(2), payload));
  // The embedded PE as loaded: headers at 0, the payload section at its address 0x3000.
  std::string loaded(0x3000 + payload.size(), '\0');
  loaded.replace(0, 0x400, pe.substr(0, 0x400));
  loaded.replace(0x3000, payload.size(), pe.substr(0x800, payload.size()));
  struct Case {
    const char* name;
    std::string image;
    std::variant<NoPayload, std::string_view, ProgramImageDamaged> expected;
  };
  // "elf cut" keeps 80 bytes: the 64-byte header and only 16 of the 56-byte program header.
  // Cutting the loaded PE 10 bytes past 0x3000 leaves the payload section's stated size running
  // past the image.
  const Case cases[] = {
      {"elf with payload", elf + payload, std::string_view(payload)},
      {"elf without", elf, NoPayload{}},
      {"elf cut in its program headers", elf.substr(0, 80),
       ProgramImageDamaged{"shorter than its headers say"}},
      {"not elf", "#!/bin/sh\n" + std::string(64, ' '),
       ProgramImageDamaged{"not a 64-bit ELF file"}},
      {"loaded pe with payload", loaded, std::string_view(payload)},
      {"loaded pe without", small_pe(2), NoPayload{}},
      {"loaded pe cut in its section", loaded.substr(0, 0x3000 + 10),
       ProgramImageDamaged{"its catalog section lies outside the image"}},
  };
  for (const Case& c : cases) {
    const auto found = find_catalog_payload(c.image);
    // The expected variant lists its alternatives in the same order as the result of
    // find_catalog_payload, so comparing their indexes compares which outcome was found. The
    // contents are then compared only where one is carried.
    ASSERT_EQ(found.index(), c.expected.index()) << c.name;
    if (const auto* bytes = std::get_if<std::string_view>(&found)) {
      EXPECT_EQ(*bytes, std::get<std::string_view>(c.expected)) << c.name;
    }
    if (const auto* damaged = std::get_if<ProgramImageDamaged>(&found)) {
      EXPECT_EQ(damaged->reason, std::get<ProgramImageDamaged>(c.expected).reason) << c.name;
    }
  }
}

}  // namespace
}  // namespace gamedetect::lib
