// Builds the lines of gamedetect-catalog with the JSON library's writer.
#include "tools/catalog_report.h"

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <vector>

namespace gamedetect::tools {
namespace {

using Json = nlohmann::json;

// Never throws: invalid UTF-8 is replaced rather than refused.
std::string to_line(const Json& object) {
  return object.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

}  // namespace

std::string catalog_list_lines(const catalog::GameCatalog& catalog) {
  // One empty array per game, indexed by the game's position in games, so the index loop below,
  // which runs name by name, can hand each name to its games. A game that no name reaches still
  // gets an empty executableNames.
  std::vector<Json> names(catalog.games.size(), Json::array());
  for (std::size_t i = 0; i < catalog.by_executable.size(); ++i) {
    // A name that several games keep, told apart by their path suffixes, is listed under each.
    for (const std::uint32_t game : catalog.by_executable.game_positions(i)) {
      names[game].push_back(std::string(catalog.by_executable.name(i)));
    }
  }
  std::string out;
  for (std::size_t i = 0; i < catalog.games.size(); ++i) {
    const catalog::LoadedGame& game = catalog.games[i];
    // nlohmann::json keeps object keys in a sorted map, so keys come out in byte order whatever
    // order they are set in here.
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

std::optional<std::string> catalog_shared_line(const catalog::CatalogNotice& notice) {
  Json line = Json::object();
  if (const auto* name = std::get_if<catalog::NameShared>(&notice)) {
    Json ids = Json::array();
    for (const catalog::GameMention& game : name->games) ids.push_back(game.game_id);
    line["gameIds"] = std::move(ids);
    line["name"] = name->name;
    // The short wins form is used only when exactly one game keeps the name, it loses none of it
    // to suffixes, and it is the last of the games sharing it. Example: games at positions 2 and 5
    // share a name and the one keeper is the game at 5 with lost_some false, so the line carries
    // wins with that game's id. A keeper at 2, or two keepers, gives keptBy instead.
    if (name->keepers.size() == 1 && !name->keepers.front().lost_some &&
        name->keepers.front().game.position == name->games.back().position) {
      // The later game wins, as for any games that path suffixes cannot tell apart.
      line["wins"] = name->games.back().game_id;
    } else {
      Json keepers = Json::array();
      for (const catalog::NameKeeper& keeper : name->keepers) {
        Json suffixes = Json::array();
        for (const std::string_view suffix : keeper.path_suffixes) suffixes.push_back(suffix);
        keepers.push_back({{"gameId", keeper.game.game_id}, {"pathSuffixes", std::move(suffixes)}});
      }
      line["keptBy"] = std::move(keepers);
    }
    return to_line(line);
  }
  if (const auto* id = std::get_if<catalog::GameIdShared>(&notice)) {
    line["gameId"] = id->game_id;
    Json records = Json::array();
    // Records are positions in games, not ids, since every game listed here has the same gameId.
    for (const catalog::GameMention& game : id->games) records.push_back(game.position);
    line["records"] = std::move(records);
    return to_line(line);
  }
  return std::nullopt;
}

std::optional<std::string> catalog_dropped_line(const catalog::CatalogNotice& notice) {
  Json line = Json::object();
  // Both notice kinds end in the same gameId and record keys, so each branch only leaves its
  // mention here for the shared tail.
  const catalog::GameMention* game = nullptr;
  if (const auto* dropped = std::get_if<catalog::GameDropped>(&notice)) {
    game = &dropped->game;
    switch (dropped->reason) {
      case catalog::DropReason::kBlankGameId:
        line["reason"] = "blank-game-id";
        break;
      case catalog::DropReason::kBlankDisplayName:
        line["reason"] = "blank-display-name";
        break;
      case catalog::DropReason::kNoNameLeft:
        line["reason"] = "no-name-left";
        break;
    }
  } else if (const auto* rejected = std::get_if<catalog::NameRejected>(&notice)) {
    game = &rejected->game;
    line["executableName"] = rejected->name;
    line["reason"] = "rejected-name";
  } else {
    return std::nullopt;
  }
  line["gameId"] = game->game_id;
  line["record"] = game->position;
  return to_line(line);
}

}  // namespace gamedetect::tools
