// Where the tools take a catalog document from: a document file, or a built agent's file, whose
// catalog is the one put into it (embed) or else the one compiled into it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace gamedetect::tools {

// Whether `bytes` begin as a Windows (PE) or Linux (ELF) program does.
bool looks_like_program(std::string_view bytes);

// Whether the program file `bytes` is a built gamedetect agent (it carries the agent's mark).
bool is_agent_file(std::string_view bytes);

// The catalog an agent's file carries: the document put into it by embed, else the one compiled
// in; or why it cannot be had.
struct AgentCatalog {
  std::string_view document;
  bool embedded;  // put in by embed, not compiled in
};
struct AgentCatalogUnreadable {
  std::string reason;
};
std::variant<AgentCatalog, AgentCatalogUnreadable> agent_catalog(std::string_view agent_file);

// A catalog document ready to read, and how reports name it.
struct CatalogSource {
  std::string document;
  // FILE for a document; for an agent FILE[embedded catalog] or FILE[compiled-in catalog], so
  // that FILE:LINE:COLUMN places stay apart from the program's own bytes.
  std::string name;
  bool from_agent = false;
};
// Why `path` gives no document: the report for standard error, lines with their line feeds.
struct NoCatalogSource {
  std::string report;
};

// The document in the file at `path`: the file itself, or the catalog of the agent it is.
std::variant<CatalogSource, NoCatalogSource> read_catalog_source(const std::string& path);

// One line with its line feed: "NAME: N games, M names, catalogVersion V".
std::string catalog_summary_line(std::string_view name, std::size_t games, std::size_t names,
                                 std::uint32_t catalog_version);

}  // namespace gamedetect::tools
