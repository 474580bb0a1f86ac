// The lines gamedetect-catalog prints about a catalog document.
#pragma once

#include <optional>
#include <string>

#include "catalog/catalog.h"

namespace gamedetect::tools {

// Each line is one compact JSON object with keys in byte order and a line feed; bytes that are
// not UTF-8 become U+FFFD.

// One line per game of the loaded catalog, in document order: displayName, executableNames
// (the normalised names that find it, in byte order), gameId, pathSuffixes.
std::string catalog_list_lines(const catalog::GameCatalog& catalog);

// The line of a notice that tells what the catalog settles when several games meet, or nothing
// for other notices: for a shared normalised name (name, gameIds in document order, and wins:
// the gameId of the one game that keeps it, the last; or, when path suffixes tell games apart,
// keptBy: the games that keep it in document order, each with gameId and pathSuffixes, the
// suffixes as written whose processes go to it, none for the game that takes the processes no
// suffix matches), for a gameId that several games of the catalog carry (gameId, records: their
// positions in "games", counted from 0; the later one is found by id).
std::optional<std::string> catalog_shared_line(const catalog::CatalogNotice& notice);

// The line of a notice that tells what the catalog leaves out, or nothing for other notices:
// gameId, record (the position in "games"), reason, and executableName for a name. Reasons:
// blank-game-id, blank-display-name, rejected-name (the name rule turns it down), no-name-left
// (the game keeps no name, so it cannot be found at all).
std::optional<std::string> catalog_dropped_line(const catalog::CatalogNotice& notice);

}  // namespace gamedetect::tools
