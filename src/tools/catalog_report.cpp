// Builds the lines of gamedetect-catalog with the JSON library's writer.
#include "tools/catalog_report.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <vector>

#include "lib/executable_name.h"

namespace gamedetect::tools {
namespace {

using Json = nlohmann::json;

// Never throws: invalid UTF-8 is replaced rather than refused.
std::string to_line(const Json& object) {
  return object.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

bool usable(const lib::GameRecord& record) {
  return !lib::trim_unicode_whitespace(record.game_id).empty() &&
         !lib::trim_unicode_whitespace(record.display_name).empty();
}

// Normalised name -> the positions of the usable records that list it, in document order.
std::map<std::string, std::vector<std::size_t>> claims_of(const lib::CatalogFile& file) {
  std::map<std::string, std::vector<std::size_t>> claims;
  for (std::size_t i = 0; i < file.games.size(); ++i) {
    if (!usable(file.games[i])) continue;
    for (const std::string& name : file.games[i].executable_names) {
      const std::string key = lib::normalize_executable_name(name);
      if (key.empty()) continue;
      std::vector<std::size_t>& records = claims[key];
      if (records.empty() || records.back() != i) records.push_back(i);
    }
  }
  return claims;
}

// Which records the catalog keeps: usable ones that still own a name once later records have
// taken theirs.
std::vector<bool> kept_records(const lib::CatalogFile& file) {
  std::vector<bool> kept(file.games.size(), false);
  for (const auto& [name, records] : claims_of(file)) kept[records.back()] = true;
  return kept;
}

}  // namespace

std::string catalog_list_lines(const lib::GameCatalog& catalog) {
  std::vector<Json> names(catalog.records.size(), Json::array());
  for (std::size_t i = 0; i < catalog.by_executable.size(); ++i) {
    names[catalog.by_executable.record_position(i)].push_back(
        std::string(catalog.by_executable.name(i)));
  }
  std::string out;
  for (std::size_t i = 0; i < catalog.records.size(); ++i) {
    const lib::CatalogGame& game = catalog.records[i];
    Json line = Json::object();
    line["displayName"] = game.display_name;
    line["executableNames"] = std::move(names[i]);
    line["gameId"] = game.game_id;
    Json suffixes = Json::array();
    for (const std::string_view suffix : game.path_suffixes) suffixes.push_back(suffix);
    line["pathSuffixes"] = std::move(suffixes);
    out += to_line(line);
  }
  return out;
}

std::string catalog_shared_lines(const lib::CatalogFile& file) {
  std::string out;
  for (const auto& [name, records] : claims_of(file)) {
    if (records.size() < 2) continue;
    Json ids = Json::array();
    for (const std::size_t i : records) ids.push_back(file.games[i].game_id);
    Json line = Json::object();
    line["gameIds"] = std::move(ids);
    line["name"] = name;
    line["wins"] = file.games[records.back()].game_id;
    out += to_line(line);
  }
  // The gameIds of the records the catalog keeps.
  const std::vector<bool> kept = kept_records(file);
  std::map<std::string, std::vector<std::size_t>> carriers;
  for (std::size_t i = 0; i < file.games.size(); ++i) {
    if (kept[i]) carriers[file.games[i].game_id].push_back(i);
  }
  for (const auto& [game_id, records] : carriers) {
    if (records.size() < 2) continue;
    Json line = Json::object();
    line["gameId"] = game_id;
    line["records"] = records;
    out += to_line(line);
  }
  return out;
}

std::string catalog_dropped_lines(const lib::CatalogFile& file) {
  const std::vector<bool> kept = kept_records(file);
  std::string out;
  const auto write = [&out, &file](std::size_t i, std::string_view reason, const Json& name) {
    Json line = Json::object();
    if (!name.is_null()) line["executableName"] = name;
    line["gameId"] = file.games[i].game_id;
    line["reason"] = reason;
    line["record"] = i;
    out += to_line(line);
  };
  for (std::size_t i = 0; i < file.games.size(); ++i) {
    const lib::GameRecord& record = file.games[i];
    if (lib::trim_unicode_whitespace(record.game_id).empty()) {
      write(i, "blank-game-id", nullptr);
      continue;
    }
    if (lib::trim_unicode_whitespace(record.display_name).empty()) {
      write(i, "blank-display-name", nullptr);
      continue;
    }
    for (const std::string& name : record.executable_names) {
      if (lib::normalize_executable_name(name).empty()) write(i, "rejected-name", name);
    }
    if (!kept[i]) write(i, "no-name-left", nullptr);
  }
  return out;
}

}  // namespace gamedetect::tools
