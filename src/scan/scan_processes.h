// One process scan: the running processes that belong to catalogued games.
#pragma once

#include <string_view>

#include "lib/catalog.h"
#include "lib/process_snapshot.h"
#include "scan/os_processes.h"

namespace gamedetect::scan {

// Walks the running processes once and returns the candidates in enumeration order, with
// the foreground process when two or more distinct games run, or a ScanFailure when the
// process list cannot be read. Reads the catalog only; keeps nothing between calls.
lib::ScanResult scan_processes(const lib::GameCatalog& catalog);

// The same rules over the given operations (the live system or a scripted one).
lib::ScanResult scan_processes(const lib::GameCatalog& catalog, OsProcesses& os);

// Whether some catalogued executable name could begin with `prefix`, the possibly cut-short
// name of a process. Never no when the whole name could match.
bool catalog_may_hold_name_starting_with(const lib::GameCatalog& catalog, std::string_view prefix);

}  // namespace gamedetect::scan
