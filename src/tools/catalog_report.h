// The lines gamedetect-catalog prints about a catalog document.
#pragma once

#include <string>

#include "lib/catalog.h"

namespace gamedetect::tools {

// Each line is one compact JSON object with keys in byte order and a line feed; bytes that are
// not UTF-8 become U+FFFD.

// One line per game of the loaded catalog, in document order: displayName, executableNames
// (the normalised names that find it, in byte order), gameId, pathSuffixes.
std::string catalog_list_lines(const lib::GameCatalog& catalog);

// What the catalog resolves silently when several records meet: one line per normalised name
// that several usable records list (name, gameIds in document order, wins: the gameId that
// the name finds), then one per gameId that several records of the catalog carry (gameId,
// records: their positions in "games", counted from 0; the later one is found by id).
std::string catalog_shared_lines(const lib::CatalogFile& file);

// What the catalog leaves out silently: one line per record or name (gameId, record: the
// position in "games", reason, and executableName for a name). Reasons: blank-game-id,
// blank-display-name, rejected-name (the name rule turns it down), no-name-left (the record
// keeps no name, so it cannot be found at all).
std::string catalog_dropped_lines(const lib::CatalogFile& file);

}  // namespace gamedetect::tools
