// The lines gamedetect-scan prints: one per process found, and the answer about one name.
#pragma once

#include <string>
#include <string_view>

#include "catalog/catalog.h"
#include "scan/scan_processes.h"

namespace gamedetect::tools {

// The reason word printed for a process that was not taken.
std::string_view rejection_text(scan::Rejection rejection);

// One compact JSON object with keys in byte order and a line feed: created, displayName,
// executable, gameId, imagePath, pid; with `explain` also reason and taken. Values not read
// are null, and so are the game's when several games keep the name and none took the process.
// Bytes that are not UTF-8 (a Linux path may hold any) become U+FFFD.
std::string finding_line(const scan::ProcessFinding& finding, bool explain);

// What `name` normalises to and which game owns it, as one line: displayName, gameId, name,
// normalized, pathSuffixes. normalized is null when the name rule rejects the name; the game
// keys are null and pathSuffixes empty when no game owns it. One such line for each game when
// several keep the name, told apart by their path suffixes, in document order.
std::string name_explanation_line(const catalog::GameCatalog& catalog, std::string_view name);

}  // namespace gamedetect::tools
