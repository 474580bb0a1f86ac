// Builds the lines of gamedetect-scan with the JSON library's writer.
#include "tools/scan_report.h"

#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "catalog/executable_name.h"

namespace gamedetect::tools {
namespace {

using Json = nlohmann::json;

Json text(std::string_view value) { return Json(std::string(value)); }

// Never throws: invalid UTF-8 is replaced rather than refused.
std::string to_line(const Json& object) {
  return object.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

}  // namespace

std::string_view rejection_text(scan::Rejection rejection) {
  switch (rejection) {
    case scan::Rejection::kCannotOpen:
      return "cannot-open";
    case scan::Rejection::kNoCreationTime:
      return "no-creation-time";
    case scan::Rejection::kNoImagePath:
      return "no-image-path";
    case scan::Rejection::kPathMismatch:
      return "path-mismatch";
  }
  return "unknown";
}

std::string finding_line(const scan::ProcessFinding& finding, bool explain) {
  // Objects keep their keys sorted, which is byte order for these ASCII keys.
  Json line = Json::object();
  line["created"] = finding.created ? Json(*finding.created) : Json(nullptr);
  line["displayName"] = finding.game ? text(finding.game->display_name) : Json(nullptr);
  line["executable"] = text(finding.name);
  line["gameId"] = finding.game ? text(finding.game->game_id) : Json(nullptr);
  line["imagePath"] = finding.image_path ? text(*finding.image_path) : Json(nullptr);
  line["pid"] = finding.pid;
  if (explain) {
    line["reason"] = finding.rejection ? text(rejection_text(*finding.rejection)) : Json(nullptr);
    line["taken"] = !finding.rejection.has_value();
  }
  return to_line(line);
}

std::string name_explanation_line(const catalog::GameCatalog& catalog, std::string_view name) {
  const std::string normalized = catalog::normalize_executable_name(name);
  const std::optional<catalog::NameOwners> owners =
      normalized.empty() ? std::nullopt : catalog::find_executable_owners(catalog, name);
  std::vector<const catalog::LoadedGame*> games;
  if (owners) games = owners->games();
  if (games.empty()) games.push_back(nullptr);
  // One line for each game that keeps the name: several when their path suffixes tell them apart.
  std::string out;
  for (const catalog::LoadedGame* game : games) {
    Json line = Json::object();
    line["displayName"] = game ? text(game->display_name) : Json(nullptr);
    line["gameId"] = game ? text(game->game_id) : Json(nullptr);
    line["name"] = text(name);
    line["normalized"] = normalized.empty() ? Json(nullptr) : text(normalized);
    Json suffixes = Json::array();
    if (game) {
      for (const std::string_view suffix : game->path_suffixes) suffixes.push_back(text(suffix));
    }
    line["pathSuffixes"] = std::move(suffixes);
    out += to_line(line);
  }
  return out;
}

}  // namespace gamedetect::tools
