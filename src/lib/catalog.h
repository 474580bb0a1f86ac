// The game catalog: its document format, the executable-name index and lookups.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

namespace gamedetect::lib {

// One game as read from the catalog document; strings exactly as written.
struct GameRecord {
  std::string game_id;
  std::string display_name;
  std::vector<std::string> executable_names;
  std::vector<std::string> path_suffixes;
  std::string icon_asset_key;
  std::uint32_t catalog_version = 0;

  bool operator==(const GameRecord&) const = default;
};

// The whole catalog document.
struct CatalogFile {
  std::uint32_t catalog_version = 0;
  std::vector<GameRecord> games;
};

// Normalised executable name -> the record that owns it.
using CatalogIndex = std::unordered_map<std::string, GameRecord>;

// The loaded catalog; read-only after start-up.
struct GameCatalog {
  CatalogIndex by_executable;
  std::uint32_t catalog_version = 0;
};

// Reads a catalog document. On failure returns the error text, ending in
// " at line L column C" (both counted from 1).
std::variant<GameCatalog, std::string> parse_catalog(std::string_view text);

// The fatal start-up report for a catalog that failed to load: the fixed text
// "gomulu katalog: ", which hosts may match, then the error in double quotes,
// with double quotes and backslashes escaped. No line end.
std::string format_catalog_failure(std::string_view error);

// Builds the index from the document's games; later records win a shared name.
CatalogIndex build_catalog_index(const std::vector<GameRecord>& games);

// The record whose normalised executable name equals that of `name`, or null.
const GameRecord* find_game_for_executable(const GameCatalog& catalog, std::string_view name);

// A record whose gameId equals `game_id` byte for byte, or null.
const GameRecord* find_game_by_id(const GameCatalog& catalog, std::string_view game_id);

// Whether some catalogued executable name could begin with `prefix`, the possibly cut-short
// name of a process. Never no when the whole name could match.
bool catalog_may_hold_name_starting_with(const GameCatalog& catalog, std::string_view prefix);

// The catalog document compiled into the program (generated at build time).
std::string_view embedded_catalog_text();

}  // namespace gamedetect::lib
