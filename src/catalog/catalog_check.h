// What the catalog checks say about a document, in the form compilers use: the report of
// `gamedetect-catalog check`, of `embed` and of the build's check of the document it compiles in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace gamedetect::catalog {

struct CatalogCheck {
  // Lines for standard error, each ending in a line feed: one "FILE:LINE:COLUMN: warning: ..."
  // per game or name left out, shared name or gameId and unknown key, in the order the reading
  // decides them; then "FILE:LINE:COLUMN: error: ..." when the agent would refuse the document.
  std::string report;
  std::size_t warnings = 0;
  bool loads = false;  // whether the agent would load the document
  // What the agent would load, when it would: the games kept, the names that find them, and the
  // catalogVersion it reports.
  std::size_t games = 0;
  std::size_t names = 0;
  std::uint32_t catalog_version = 0;
};

// Reads `text` with the agent's own reader and says what it leaves out or settles. `file` names
// the document in the report. Lines and columns count from 1, columns in bytes.
CatalogCheck check_catalog_document(std::string_view text, std::string_view file);

// The report for a document that cannot be read: "FILE: error: cannot be read: REASON".
std::string unreadable_catalog_report(std::string_view file, std::string_view reason);

// The report's closing line when warnings refuse a document: "FILE: error: N warning(s) ..." with
// `remedy`, what lets it through, after it.
std::string refused_for_warnings_report(std::string_view file, std::size_t warnings,
                                        std::string_view remedy);

// The field of a game (or of the document) closest to `key`: one that differs only in case, or
// by at most two letters added, dropped or changed. Empty when none is that close.
std::string_view nearest_known_key(std::string_view key, bool in_game);

}  // namespace gamedetect::catalog
