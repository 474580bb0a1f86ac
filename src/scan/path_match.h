// The image-path rule: a game's path suffixes tested against a process's image path.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "lib/catalog.h"

namespace gamedetect::scan {

// `text` with every '/' turned into '\' and ASCII capitals lower-cased; every other byte,
// those of non-ASCII characters included, is kept. The length never changes.
std::string normalize_image_path(std::string_view text);

// Yes when the game lists no path suffixes; otherwise yes only when `path` is present and,
// both sides normalised, ends with one of the non-empty suffixes. No separator is required
// in front of the suffix.
bool image_path_matches(const lib::LoadedGame& game, std::optional<std::string_view> path);

}  // namespace gamedetect::scan
