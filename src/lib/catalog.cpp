// The catalog built from its records: the executable-name index, the map of gameIds and the
// lookups.
#include "lib/catalog.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <functional>
#include <utility>

#include "lib/executable_name.h"

namespace gamedetect::lib {

void PositionTable::reserve(std::size_t count) {
  slots_.assign(std::bit_ceil(std::max<std::size_t>(2 * count, 2)), 0);
}

std::size_t PositionTable::first_slot(std::string_view key) const {
  return std::hash<std::string_view>{}(key) & (slots_.size() - 1);
}

CatalogIndex::CatalogIndex(std::string bytes, std::vector<Name> sorted)
    : bytes_(std::move(bytes)), names_(std::move(sorted)) {
  by_name_.reserve(names_.size());
  const auto name_at = [this](std::uint32_t i) { return name(i); };
  for (std::uint32_t i = 0; i < names_.size(); ++i) by_name_.insert(name(i), i, name_at);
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

std::variant<GameCatalog, std::string> parse_catalog(std::string_view text) {
  auto file = read_catalog_file(text);
  if (auto* error = std::get_if<std::string>(&file)) return std::move(*error);
  return build_catalog(std::get<CatalogFile>(std::move(file)));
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

GameCatalog build_catalog(CatalogFile file) {
  std::vector<GameRecord>& games = file.games;
  // Every usable name, normalised into one block of bytes, with the document position of its
  // record: no allocation per name.
  std::string bytes;
  std::vector<CatalogIndex::Name> entries;
  for (std::size_t i = 0; i < games.size(); ++i) {
    const GameRecord& record = games[i];
    if (trim_unicode_whitespace(record.game_id).empty()) continue;
    if (trim_unicode_whitespace(record.display_name).empty()) continue;
    for (const std::string& name : record.executable_names) {
      const std::string key = normalize_executable_name(name);
      if (key.empty()) continue;
      entries.push_back({static_cast<std::uint32_t>(bytes.size()),
                         static_cast<std::uint32_t>(key.size()), static_cast<std::uint32_t>(i)});
      bytes += key;
    }
  }
  const auto name_of = [&bytes](const CatalogIndex::Name& name) {
    return std::string_view(bytes).substr(name.offset, name.length);
  };
  // In byte order, and of one name the entry of the latest record last: that one wins.
  std::stable_sort(entries.begin(), entries.end(),
                   [&](const auto& a, const auto& b) { return name_of(a) < name_of(b); });
  std::vector<CatalogIndex::Name> winners;
  winners.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i + 1 < entries.size() && name_of(entries[i + 1]) == name_of(entries[i])) continue;
    winners.push_back(entries[i]);
  }
  entries = {};

  // Only the records that own a name stay; they move down over the others, in order.
  constexpr std::uint32_t kDropped = UINT32_MAX;
  std::vector<std::uint32_t> new_position(games.size(), kDropped);
  for (const auto& winner : winners) new_position[winner.record] = 0;
  std::uint32_t kept = 0;
  for (std::size_t i = 0; i < games.size(); ++i) {
    if (new_position[i] == kDropped) continue;
    new_position[i] = kept;
    if (kept != i) games[kept] = std::move(games[i]);
    ++kept;
  }
  games.resize(kept);
  games.shrink_to_fit();
  for (auto& winner : winners) winner.record = new_position[winner.record];

  GameCatalog catalog;
  catalog.catalog_version = file.catalog_version;
  catalog.records = std::move(games);
  bytes.shrink_to_fit();
  catalog.by_executable = CatalogIndex(std::move(bytes), std::move(winners));
  catalog.by_id.reserve(catalog.records.size());
  const auto id_at = [&catalog](std::uint32_t i) -> std::string_view {
    return catalog.records[i].game_id;
  };
  for (std::uint32_t i = 0; i < catalog.records.size(); ++i) {
    catalog.by_id.insert(catalog.records[i].game_id, i, id_at);  // a later record wins
  }
  return catalog;
}

const GameRecord* find_game_for_executable(const GameCatalog& catalog, std::string_view name) {
  const std::string key = normalize_executable_name(name);
  if (key.empty() || catalog.by_executable.empty()) return nullptr;
  const std::optional<std::size_t> found = catalog.by_executable.find(key);
  return found ? &catalog.records[catalog.by_executable.record_position(*found)] : nullptr;
}

const GameRecord* find_game_by_id(const GameCatalog& catalog, std::string_view game_id) {
  const std::optional<std::uint32_t> found = catalog.by_id.find(
      game_id,
      [&catalog](std::uint32_t i) -> std::string_view { return catalog.records[i].game_id; });
  return found ? &catalog.records[*found] : nullptr;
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

}  // namespace gamedetect::lib
