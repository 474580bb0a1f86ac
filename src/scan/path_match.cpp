// Image-path normalisation and the suffix test applied to processes of games that list paths.
#include "scan/path_match.h"

#include "lib/ascii.h"

namespace gamedetect::scan {

std::string normalize_image_path(std::string_view text) {
  std::string result(text);
  for (char& c : result) c = c == '/' ? '\\' : lib::ascii_lower(c);
  return result;
}

bool image_path_matches(const lib::LoadedGame& game, std::optional<std::string_view> path) {
  if (game.path_suffixes.empty()) return true;
  if (!path) return false;
  const std::string normalized_path = normalize_image_path(*path);
  for (const std::string_view suffix : game.path_suffixes) {
    // An empty suffix would match every path; the catalog means nothing by it.
    if (suffix.empty()) continue;
    if (normalized_path.ends_with(normalize_image_path(suffix))) return true;
  }
  return false;
}

}  // namespace gamedetect::scan
