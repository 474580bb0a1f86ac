// The game catalog: its document format, the executable-name index and lookups.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace gamedetect::lib {

// One game as written in a catalog document, every field; strings exactly as written. The
// form in which tools read a document and tests write one.
struct GameRecord {
  std::string game_id;
  std::string display_name;
  std::vector<std::string> executable_names;
  std::vector<std::string> path_suffixes;
  std::string icon_asset_key;
  std::uint32_t catalog_version = 0;

  bool operator==(const GameRecord&) const = default;
};

// The whole catalog document as written: what read_catalog_document gives.
struct CatalogFile {
  std::uint32_t catalog_version = 0;
  std::vector<GameRecord> games;
};

// Open-addressing hash set of positions into a list kept elsewhere, found by a text key that
// the caller derives from a position. Holds only 32-bit positions, so it stays valid when the
// catalog holding it is copied or moved.
class PositionTable {
 public:
  // Adds `position` under `key`; an earlier position under an equal key is replaced.
  template <typename KeyOf>
  void insert(std::string_view key, std::uint32_t position, const KeyOf& key_of);
  template <typename KeyOf>
  std::optional<std::uint32_t> find(std::string_view key, const KeyOf& key_of) const;
  // Makes room for `count` positions at a load of at most one half.
  void reserve(std::size_t count);

 private:
  std::size_t first_slot(std::string_view key) const;
  // Position + 1 in each slot; 0 is an empty slot. The size is a power of two.
  std::vector<std::uint32_t> slots_;
};

// The executable-name index: every normalised name once, in byte order, each with the
// position of the game that owns it. Byte order makes the prefix test one binary search;
// the hash table makes the lookup of a whole name one probe.
class CatalogIndex {
 public:
  std::size_t size() const { return names_.size(); }
  bool empty() const { return names_.empty(); }
  // The i-th name in byte order, and the position of its game in GameCatalog::games.
  std::string_view name(std::size_t i) const {
    return std::string_view(bytes_).substr(names_[i].offset, names_[i].length);
  }
  std::uint32_t game_position(std::size_t i) const { return names_[i].game; }
  // The place of `key` among the names, if it is one.
  std::optional<std::size_t> find(std::string_view key) const;
  // The place of the first name not before `text` in byte order (size() when none).
  std::size_t lower_bound(std::string_view text) const;

  // One name: its place in the bytes of the index, and the position of its game.
  struct Name {
    std::uint32_t offset;
    std::uint32_t length;
    std::uint32_t game;
  };
  // Builds the index from `bytes`, which hold the names, and `sorted`, the names in strictly
  // ascending byte order.
  CatalogIndex() : CatalogIndex({}, {}) {}
  CatalogIndex(std::string bytes, std::vector<Name> sorted);

 private:
  std::string bytes_;  // every name, one after the other
  std::vector<Name> names_;
  PositionTable by_name_;
};

// One game of the loaded catalog (a GameRecord of the document that was kept): what detection
// and reports use of it, as views into the catalog's own storage. Strings exactly as written.
struct LoadedGame {
  std::string_view game_id;
  std::string_view display_name;
  std::span<const std::string_view> path_suffixes;
};

// The bytes the games of a loaded catalog view: one block for every text, and the list of
// path suffixes, each game's a run of it. Never changed once built.
struct CatalogStorage {
  std::string bytes;
  std::vector<std::string_view> path_suffixes;
};

// The loaded catalog; read-only after start-up. Every game is stored once, its texts in one
// shared block; the index and the map of gameIds refer to games by position, so copies and
// moves stay whole.
struct GameCatalog {
  // The games that own at least one name of the index, in document order.
  std::vector<LoadedGame> games;
  CatalogIndex by_executable;
  PositionTable by_id;
  std::uint32_t catalog_version = 0;
  std::shared_ptr<const CatalogStorage> storage;
};

// A game of the document as notices name it: its place in "games" (from 0), its gameId as
// written, and the offset of its first byte in the document (0 when built from a CatalogFile).
struct GameMention {
  std::size_t position = 0;
  std::string_view game_id;
  std::size_t offset = 0;
};

// Why a game of the document is not in the catalog.
enum class DropReason { kBlankGameId, kBlankDisplayName, kNoNameLeft };

// A game left out of the catalog.
struct GameDropped {
  GameMention game;
  DropReason reason;
};
// A name of a usable game that the name rule turns down, as written.
struct NameRejected {
  GameMention game;
  std::string_view name;
};
// A normalised name that several usable games list, in document order: the last one wins.
struct NameShared {
  std::string_view name;
  std::span<const GameMention> games;
};
// A gameId that several games of the catalog carry, in document order: the last one is found
// by id.
struct GameIdShared {
  std::string_view game_id;
  std::span<const GameMention> games;
};
// A key that is not a field of its record or of the document: read, and its value skipped.
// `in_game` tells which. `offset` is that of the key's first byte.
struct UnknownKey {
  std::string_view key;
  bool in_game;
  std::size_t offset;
};
using CatalogNotice = std::variant<GameDropped, NameRejected, NameShared, GameIdShared, UnknownKey>;

// Told what reading and building a catalog leave out or settle, as it is decided: unknown keys
// as they are read, then the games dropped (in document order, each with its rejected names
// first), then shared names in byte order, then shared gameIds in byte order. The views last
// only for the call. The agent passes none.
using CatalogObserver = std::function<void(const CatalogNotice&)>;

// Keys that a document may hold beside the fields, in a game or at the top, without a notice:
// a remark for people.
inline constexpr std::string_view kRemarkKey = "note";
// A key that the document may hold at its top without a notice: the JSON Schema that an editor
// checks it against (docs/schema/catalog.schema.json).
inline constexpr std::string_view kSchemaKey = "$schema";

// Why a document cannot be read: the reader's message and the offset of the byte where it
// stopped (the text's length when the text ended too soon).
struct CatalogReadError {
  std::string message;
  std::size_t offset = 0;
  // When `message` names a game or the document by its record type (`struct GameRecord`,
  // `struct CatalogFile`, which the agent's report keeps), what that is in JSON terms; else empty.
  std::string_view in_json_terms;
};

// The agent's error text for `error`, a failure to read `text`: the message, then " at line L
// column C" (both counted from 1, columns in bytes).
std::string catalog_error_text(std::string_view text, const CatalogReadError& error);

// Reads document text into the loaded GameCatalog as parse_catalog does; on failure, the error
// as a value, for reports that place it themselves.
std::variant<GameCatalog, CatalogReadError> load_catalog_document(
    std::string_view text, const CatalogObserver& observe = {});

// Reads document text into a CatalogFile: every game as written, nothing dropped or settled, in
// one pass over the text. For tools and tests; the agent uses parse_catalog. On failure returns
// the error text, ending in " at line L column C" (both counted from 1).
std::variant<CatalogFile, std::string> read_catalog_document(std::string_view text);

// Reads document text into the loaded GameCatalog, in one pass over the text with no
// CatalogFile in between; on failure, the error text as above. `observe`, when set, is told
// what is left out or settled (see CatalogObserver); the reading then places every notice, at
// some cost in time.
std::variant<GameCatalog, std::string> parse_catalog(std::string_view text,
                                                     const CatalogObserver& observe = {});

// The known fields of a game, or of the document, in declared order.
std::span<const std::string_view> catalog_field_keys(bool in_game);

// `text` between double quotes, as error texts and the checks' reports show a text of the
// document: double quotes and backslashes escaped, control characters as \u{1f}, so that the
// report stays on one line.
std::string quote_catalog_text(std::string_view text);

// The fatal start-up report for a catalog that failed to load: the fixed text
// "gomulu katalog: ", which hosts may match, then the error in double quotes,
// with double quotes and backslashes escaped. No line end.
std::string format_catalog_failure(std::string_view error);

// Turns a CatalogFile into the loaded GameCatalog, under the rules of parse_catalog: games with
// a blank gameId or displayName are left out, so are names that fail normalisation; a later game
// wins a shared name, and a game left without names is left out.
GameCatalog build_catalog_from_file(const CatalogFile& file, const CatalogObserver& observe = {});

// The loaded game whose normalised executable name equals that of `name`, or null.
const LoadedGame* find_game_for_executable(const GameCatalog& catalog, std::string_view name);

// The loaded game whose gameId equals `game_id` byte for byte, or null. When several games
// of the catalog share a gameId, the later one in the document.
const LoadedGame* find_game_by_id(const GameCatalog& catalog, std::string_view game_id);

// Whether some catalogued executable name could begin with `prefix`, the possibly cut-short
// name of a process. Never no when the whole name could match.
bool catalog_may_hold_name_starting_with(const GameCatalog& catalog, std::string_view prefix);

// The catalog document compiled into the program (generated at build time).
std::string_view embedded_catalog_text();

template <typename KeyOf>
void PositionTable::insert(std::string_view key, std::uint32_t position, const KeyOf& key_of) {
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t slot = first_slot(key);; slot = (slot + 1) & mask) {
    if (slots_[slot] == 0 || key_of(slots_[slot] - 1) == key) {
      slots_[slot] = position + 1;
      return;
    }
  }
}

template <typename KeyOf>
std::optional<std::uint32_t> PositionTable::find(std::string_view key, const KeyOf& key_of) const {
  if (slots_.empty()) return std::nullopt;
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t slot = first_slot(key); slots_[slot] != 0; slot = (slot + 1) & mask) {
    if (key_of(slots_[slot] - 1) == key) return slots_[slot] - 1;
  }
  return std::nullopt;
}

}  // namespace gamedetect::lib
