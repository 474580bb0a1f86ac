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

namespace gamedetect::catalog {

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

// The executable-name index: every normalised name once, in byte order, each with the games
// that keep it. Byte order makes the prefix test one binary search; the hash table makes the
// lookup of a whole name one probe.
//
// Several games may keep one name when their path suffixes tell them apart: a process of that
// name goes to the game whose suffix ends its image path, the longest matching suffix deciding,
// and otherwise to the game without suffixes among them, if there is one. A name of one game
// without suffixes (every name of the built-in catalog) has no path rule, and its processes'
// paths decide nothing.
class CatalogIndex {
 public:
  // No game: a process whose path no rule matches belongs to none.
  static constexpr std::uint32_t kNoGame = UINT32_MAX;

  // One name: its place in the bytes of the index, its run of path rules, and the position in
  // GameCatalog::games of a game that keeps it: the one that takes its processes that no rule
  // matches when `game_takes_other_paths`, otherwise any game that keeps it (kNoGame when only
  // the rules' games do). A game whose suffixes are all empty keeps a name of its own this way
  // and takes none of its processes.
  struct Name {
    std::uint32_t offset;
    std::uint32_t length;
    std::uint32_t game;
    std::uint32_t first_rule = 0;
    std::uint32_t rule_count = 0;
    bool game_takes_other_paths = true;
  };
  // A path suffix, normalised (normalize_image_path), in the bytes of the index: a process of
  // its name whose normalised image path ends with it belongs to `game`. A name's rules come
  // longest first, so that the first that matches is the longest.
  struct PathRule {
    std::uint32_t offset;
    std::uint32_t length;
    std::uint32_t game;
  };

  std::size_t size() const { return names_.size(); }
  bool empty() const { return names_.empty(); }
  // The i-th name in byte order.
  std::string_view name(std::size_t i) const { return text(names_[i].offset, names_[i].length); }
  // The game that takes a process of the i-th name that no path rule matches, or kNoGame.
  std::uint32_t other_paths_game(std::size_t i) const {
    return names_[i].game_takes_other_paths ? names_[i].game : kNoGame;
  }
  // The path rules of the i-th name, longest suffix first.
  std::span<const PathRule> path_rules(std::size_t i) const {
    return std::span<const PathRule>(rules_).subspan(names_[i].first_rule, names_[i].rule_count);
  }
  std::string_view suffix(const PathRule& rule) const { return text(rule.offset, rule.length); }
  // Every game that keeps the i-th name, once each, in document order.
  std::vector<std::uint32_t> game_positions(std::size_t i) const;
  // The place of `key` among the names, if it is one.
  std::optional<std::size_t> find(std::string_view key) const;
  // The place of the first name not before `text` in byte order (size() when none).
  std::size_t lower_bound(std::string_view text) const;

  // Builds the index from `bytes`, which hold the names and the suffixes of the rules, `sorted`,
  // the names in strictly ascending byte order, and `rules`, which they refer to.
  CatalogIndex() : CatalogIndex({}, {}, {}) {}
  CatalogIndex(std::string bytes, std::vector<Name> sorted, std::vector<PathRule> rules);

 private:
  std::string_view text(std::uint32_t offset, std::uint32_t length) const {
    return std::string_view(bytes_).substr(offset, length);
  }

  std::string bytes_;  // every name and every suffix of a rule, one after the other
  std::vector<Name> names_;
  std::vector<PathRule> rules_;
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
// A game that keeps a shared name, and the path suffixes, as written, whose processes go to it;
// none when it takes the processes that no suffix of the name matches. `lost_some`: a later game
// took some of its suffixes.
struct NameKeeper {
  GameMention game;
  std::span<const std::string_view> path_suffixes;
  bool lost_some = false;
};
// A normalised name that several usable games list, in document order, and the games that keep
// it (`keepers`, in document order). Each path suffix of the name goes to the last game that
// lists it, and the processes no suffix matches to the last game without suffixes: a game that
// is left no suffix (or lists only empty ones) loses the name. When no game loses anything, the
// suffixes tell the games apart.
struct NameShared {
  std::string_view name;
  std::span<const GameMention> games;
  std::span<const NameKeeper> keepers;
};
// A gameId that several games of the catalog carry, in document order: their processes count as
// one game, reported under the displayName of the last one, which is the one found by id.
struct GameIdShared {
  std::string_view game_id;
  std::span<const GameMention> games;
};
// A path suffix of a usable game that no process of the game can match: it is empty, or no image
// path that ends with one of the game's executable names can end with it.
struct SuffixNeverMatches {
  GameMention game;
  std::string_view suffix;
};
// The document lists no game: the catalog detects nothing.
struct NoGames {};
// A key that is not a field of its record or of the document: read, and its value skipped.
// `in_game` tells which. `offset` is that of the key's first byte.
struct UnknownKey {
  std::string_view key;
  bool in_game;
  std::size_t offset;
};
using CatalogNotice = std::variant<GameDropped, NameRejected, NameShared, GameIdShared, UnknownKey,
                                   SuffixNeverMatches, NoGames>;

// Told what reading and building a catalog leave out or settle, as it is decided: unknown keys
// as they are read, then that there is no game, then the games dropped and the suffixes that
// never match (in document order, each game's rejected names first), then shared names in byte
// order, then shared gameIds in byte order. The views last only for the call. The agent passes
// none.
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
// a blank gameId or displayName are left out, so are names that fail normalisation; games share
// a name as CatalogIndex tells, and a game left without names is left out.
GameCatalog build_catalog_from_file(const CatalogFile& file, const CatalogObserver& observe = {});

// What one executable name of the catalog stands for: the games that keep it, and how the image
// path of a process with that name chooses among them. Valid while its catalog lives.
class NameOwners {
 public:
  NameOwners(const GameCatalog& catalog, std::size_t name) : catalog_(&catalog), name_(name) {}

  // The one game that keeps the name, or null when several do (their path suffixes tell them
  // apart).
  const LoadedGame* sole_game() const;
  // The game that takes a process of this name whose image path is `path` (nothing when it
  // could not be read): the one with a path suffix that ends the path, the longest matching
  // suffix deciding; otherwise the game without suffixes that keeps the name; otherwise null.
  const LoadedGame* game_for_path(std::optional<std::string_view> path) const;
  // Every game that keeps the name, in document order.
  std::vector<const LoadedGame*> games() const;
  // Whether a process's image path can change which game takes it: some game that keeps the
  // name lists path suffixes.
  bool path_decides() const;

 private:
  const GameCatalog* catalog_;
  std::size_t name_;
};

// The owners of the name whose normalised form equals that of `name`, or nothing when no game
// lists it.
std::optional<NameOwners> find_executable_owners(const GameCatalog& catalog, std::string_view name);

// The loaded game whose normalised executable name equals that of `name`, when one game keeps
// that name; null when none does, or several do (find_executable_owners tells them apart).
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

}  // namespace gamedetect::catalog
