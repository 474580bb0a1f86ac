// One process scan: the running processes that belong to catalogued games.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "catalog/catalog.h"
#include "detection/process_snapshot.h"
#include "scan/os_processes.h"

namespace gamedetect::scan {

// Why a process whose executable name is catalogued was not taken.
enum class Rejection {
  kCannotOpen,      // gone, or may not be opened for limited query
  kNoCreationTime,  // opened, but its creation time could not be read
  kNoImagePath,     // its name's games list path suffixes and the image path could not be read
  kPathMismatch,    // its image path ends with none of the path suffixes of its name's games
};

// What one scan learned about one process whose executable name is catalogued, taken or
// not. The views are valid only during the call to the observer.
struct ProcessFinding {
  // The game that took the process; for one not taken, the game its name stands for, or null
  // when several games keep the name and its path did not choose one.
  const catalog::LoadedGame* game = nullptr;
  std::uint32_t pid = 0;
  std::string_view name;  // as matched: the whole name when a cut-short one was completed
  std::optional<std::uint64_t> created;
  std::optional<std::string_view> image_path;
  std::optional<Rejection> rejection;  // nothing when the process was taken
};

// Told about every process whose name is catalogued, in enumeration order, during the scan.
using FindingObserver = std::function<void(const ProcessFinding&)>;

// Walks the running processes once and returns the candidates in enumeration order, with
// the foreground process when two or more distinct games run, or a ScanFailure when the
// process list cannot be read. Reads the catalog only; keeps nothing between calls.
// `observe`, when set, is told what the scan found out about each process whose name is
// catalogued; the agent passes none.
detection::ScanResult scan_processes(const catalog::GameCatalog& catalog,
                                     const FindingObserver& observe = {});

// The same rules over the given operations (the live system or a scripted one).
detection::ScanResult scan_processes(const catalog::GameCatalog& catalog, OsProcesses& os,
                                     const FindingObserver& observe = {});

}  // namespace gamedetect::scan
