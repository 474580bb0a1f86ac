// Catalog document reading, the executable-name index and its lookups.
#include "lib/catalog.h"

#include "lib/executable_name.h"

namespace gamedetect::lib {

std::variant<GameCatalog, std::string> parse_catalog(std::string_view) {
  return std::string("not implemented at line 1 column 1");
}

CatalogIndex build_catalog_index(const std::vector<GameRecord>& games) {
  CatalogIndex index;
  for (const GameRecord& record : games) {
    if (trim_unicode_whitespace(record.game_id).empty()) continue;
    if (trim_unicode_whitespace(record.display_name).empty()) continue;
    for (const std::string& name : record.executable_names) {
      std::string key = normalize_executable_name(name);
      if (key.empty()) continue;
      index.insert_or_assign(std::move(key), record);  // a later record wins
    }
  }
  return index;
}

const GameRecord* find_game_for_executable(const GameCatalog& catalog, std::string_view name) {
  const std::string key = normalize_executable_name(name);
  if (key.empty() || catalog.by_executable.empty()) return nullptr;
  const auto found = catalog.by_executable.find(key);
  return found == catalog.by_executable.end() ? nullptr : &found->second;
}

const GameRecord* find_game_by_id(const GameCatalog& catalog, std::string_view game_id) {
  for (const auto& [key, record] : catalog.by_executable) {
    if (record.game_id == game_id) return &record;
  }
  return nullptr;
}

}  // namespace gamedetect::lib
