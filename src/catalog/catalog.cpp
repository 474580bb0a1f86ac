// The catalog loaded from its games: the executable-name index, the map of gameIds and the
// lookups.
#include "catalog/catalog.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <functional>
#include <memory>
#include <utility>

#include "catalog/executable_name.h"

namespace gamedetect::catalog {

void PositionTable::reserve(std::size_t count) {
  slots_.assign(std::bit_ceil(std::max<std::size_t>(2 * count, 2)), 0);
}

std::size_t PositionTable::first_slot(std::string_view key) const {
  return std::hash<std::string_view>{}(key) & (slots_.size() - 1);
}

CatalogIndex::CatalogIndex(std::string bytes, std::vector<Name> sorted, std::vector<PathRule> rules)
    : bytes_(std::move(bytes)), names_(std::move(sorted)), rules_(std::move(rules)) {
  by_name_.reserve(names_.size());
  const auto name_at = [this](std::uint32_t i) { return name(i); };
  for (std::uint32_t i = 0; i < names_.size(); ++i) by_name_.insert(name(i), i, name_at);
}

std::vector<std::uint32_t> CatalogIndex::game_positions(std::size_t i) const {
  std::vector<std::uint32_t> games;
  if (names_[i].game != kNoGame) games.push_back(names_[i].game);
  for (const PathRule& rule : path_rules(i)) games.push_back(rule.game);
  std::sort(games.begin(), games.end());
  games.erase(std::unique(games.begin(), games.end()), games.end());
  return games;
}

std::optional<std::size_t> CatalogIndex::find(std::string_view key) const {
  return by_name_.find(key, [this](std::uint32_t i) { return name(i); });
}

std::size_t CatalogIndex::lower_bound(std::string_view text) const {
  std::size_t first = 0;
  std::size_t count = names_.size();
  while (count > 0) {
    const std::size_t half = count / 2;
    if (name(first + half) < text) {
      first += half + 1;
      count -= half + 1;
    } else {
      count = half;
    }
  }
  return first;
}

std::string format_catalog_failure(std::string_view error) {
  // Hosts may match this fixed opening text, so it never changes.
  std::string report = "gomulu katalog: \"";
  for (const char c : error) {
    if (c == '"' || c == '\\') report += '\\';
    report += c;
  }
  report += '"';
  return report;
}

const LoadedGame* NameOwners::sole_game() const {
  const std::vector<std::uint32_t> games = catalog_->by_executable.game_positions(name_);
  return games.size() == 1 ? &catalog_->games[games.front()] : nullptr;
}

const LoadedGame* NameOwners::game_for_path(std::optional<std::string_view> path) const {
  const CatalogIndex& index = catalog_->by_executable;
  const std::span<const CatalogIndex::PathRule> rules = index.path_rules(name_);
  // Most names have no rule: their path is never looked at.
  if (!rules.empty() && path) {
    const std::string normalized = normalize_image_path(*path);
    // Longest first: the first that matches is the longest.
    for (const CatalogIndex::PathRule& rule : rules) {
      if (std::string_view(normalized).ends_with(index.suffix(rule))) {
        return &catalog_->games[rule.game];
      }
    }
  }
  const std::uint32_t other = index.other_paths_game(name_);
  return other == CatalogIndex::kNoGame ? nullptr : &catalog_->games[other];
}

bool NameOwners::path_decides() const {
  const CatalogIndex& index = catalog_->by_executable;
  return !index.path_rules(name_).empty() || index.other_paths_game(name_) == CatalogIndex::kNoGame;
}

std::vector<const LoadedGame*> NameOwners::games() const {
  std::vector<const LoadedGame*> games;
  for (const std::uint32_t position : catalog_->by_executable.game_positions(name_)) {
    games.push_back(&catalog_->games[position]);
  }
  return games;
}

std::optional<NameOwners> find_executable_owners(const GameCatalog& catalog,
                                                 std::string_view name) {
  const std::string key = normalize_executable_name(name);
  if (key.empty() || catalog.by_executable.empty()) return std::nullopt;
  const std::optional<std::size_t> found = catalog.by_executable.find(key);
  if (!found) return std::nullopt;
  return NameOwners(catalog, *found);
}

const LoadedGame* find_game_for_executable(const GameCatalog& catalog, std::string_view name) {
  const std::optional<NameOwners> owners = find_executable_owners(catalog, name);
  return owners ? owners->sole_game() : nullptr;
}

const LoadedGame* find_game_by_id(const GameCatalog& catalog, std::string_view game_id) {
  const std::optional<std::uint32_t> found =
      catalog.by_id.find(game_id, [&catalog](std::uint32_t i) { return catalog.games[i].game_id; });
  return found ? &catalog.games[*found] : nullptr;
}

bool catalog_may_hold_name_starting_with(const GameCatalog& catalog, std::string_view prefix) {
  // Index keys are trimmed and lower-cased, so the prefix is compared the same way. Whatever
  // is dropped from its end only shortens the prefix, which can turn no into yes, never the
  // reverse: trailing whitespace, and the bytes of a character cut in two (it may have been
  // whitespace too).
  const bool ascii_ends = !prefix.empty() && static_cast<unsigned char>(prefix.front()) < 0x80 &&
                          static_cast<unsigned char>(prefix.back()) < 0x80;
  // Names rarely have whitespace at their ends: the common case skips the Unicode trim.
  if (!ascii_ends || prefix.front() <= ' ' || prefix.back() <= ' ') {
    prefix = trim_unicode_whitespace(prefix);
  }
  while (!prefix.empty() && static_cast<unsigned char>(prefix.back()) >= 0x80) {
    prefix.remove_suffix(1);
  }
  // Kernel threads ("kworker/u8:0-events") and other names with a byte no key holds are
  // ruled out at once.
  if (!std::all_of(prefix.begin(), prefix.end(), is_executable_name_byte)) return false;
  std::string lowered(prefix);
  std::transform(lowered.begin(), lowered.end(), lowered.begin(), ascii_lower);
  // The keys that begin with the prefix come right at its place in byte order.
  const CatalogIndex& index = catalog.by_executable;
  const std::size_t at = index.lower_bound(lowered);
  return at < index.size() && index.name(at).starts_with(lowered);
}

}  // namespace gamedetect::catalog
