// Finding the catalog in a built agent's file, as bytes: the payload through the program's own
// headers, the compiled-in document through the marks around it.
#include "tools/catalog_source.h"

#include <cstdint>
#include <optional>

#include "catalog/catalog_payload.h"
#include "tools/file_access.h"

namespace gamedetect::tools {
namespace {

// Reads the four bytes at `at` as a little-endian number, folding in the highest byte first: bytes
// 01 02 00 00 give 0x201, that is 513. The caller must leave four bytes past `at`.
std::uint32_t read_u32(std::string_view bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (std::size_t i = 4; i > 0; --i) {
    value = (value << 8) | static_cast<unsigned char>(bytes[at + i - 1]);
  }
  return value;
}

// The mark, kept inverted in this program so that it never carries the mark itself.
std::string agent_mark() {
  static constexpr auto kInverted = catalog::agent_mark_bytes<true>();
  std::string mark(kInverted.size(), '\0');
  // ~ works on the byte widened to int; the cast keeps its low eight bits.
  for (std::size_t i = 0; i < kInverted.size(); ++i) mark[i] = static_cast<char>(~kInverted[i]);
  return mark;
}

// The payload the file carries: in a PE file its .gdcat section's bytes as they lie in the file;
// in an ELF file what follows the ELF's own contents.
std::variant<catalog::NoPayload, std::string_view, catalog::ProgramImageDamaged> file_payload(
    std::string_view file) {
  // Only the MZ start picks the PE route; every other file, ELF or not, is searched by
  // find_catalog_payload.
  if (file.starts_with("MZ")) {
    const std::optional<catalog::SectionPlace> section = catalog::find_payload_section(file);
    if (!section) return catalog::NoPayload{};
    // Compared without adding offset and size, so large values cannot wrap. For example, a
    // 1000-byte file whose section starts at 900 with 200 bytes fails 200 > 100 and counts as
    // damaged.
    if (section->file_offset > file.size() || section->size > file.size() - section->file_offset) {
      return catalog::ProgramImageDamaged{"its catalog section lies outside the file"};
    }
    return file.substr(section->file_offset, section->size);
  }
  return catalog::find_catalog_payload(file);
}

// The first document that lies whole between the compiled-in marks.
std::optional<std::string_view> compiled_in_document(std::string_view file) {
  const std::size_t header = catalog::kCompiledInOpening.size() + 4;
  // Every place the opening mark occurs is tried, each search starting one byte on. A chance
  // occurrence of the mark in other bytes therefore does not hide a real one later.
  for (std::size_t at = file.find(catalog::kCompiledInOpening); at != std::string_view::npos;
       at = file.find(catalog::kCompiledInOpening, at + 1)) {
    // Later occurrences have even less room, so the search stops here.
    if (file.size() - at < header) break;
    const std::uint64_t length = read_u32(file, at + catalog::kCompiledInOpening.size());
    // The length is widened to 64 bits so the sum cannot wrap. With an 8-byte opening mark, a mark
    // at 100 and a length of 50 put the document at 112 to 161 and the end mark at 162.
    const std::uint64_t end = at + header + length;
    // A length that reaches past the file, or an end mark that is not there, rules out only this
    // occurrence.
    if (end + catalog::kCompiledInEnd.size() > file.size()) continue;
    if (file.substr(end, catalog::kCompiledInEnd.size()) != catalog::kCompiledInEnd) continue;
    return file.substr(at + header, length);
  }
  return std::nullopt;
}

}  // namespace

bool looks_like_program(std::string_view bytes) {
  return bytes.starts_with("MZ") || bytes.starts_with(
                                        "\x7f"
                                        "ELF");
}

bool is_agent_file(std::string_view bytes) {
  return looks_like_program(bytes) && bytes.find(agent_mark()) != std::string_view::npos;
}

// A damaged image, or a payload that fails to decode, is reported with its reason and does not
// fall back to the compiled-in document. Only a file with no payload is searched for the
// compiled-in document.
std::variant<AgentCatalog, AgentCatalogUnreadable> agent_catalog(std::string_view agent_file) {
  const auto payload = file_payload(agent_file);
  if (const auto* damaged = std::get_if<catalog::ProgramImageDamaged>(&payload)) {
    return AgentCatalogUnreadable{damaged->reason};
  }
  if (const auto* found = std::get_if<std::string_view>(&payload)) {
    const auto document = catalog::decode_catalog_payload(*found);
    if (const auto* broken = std::get_if<std::string>(&document)) {
      return AgentCatalogUnreadable{*broken};
    }
    return AgentCatalog{std::get<std::string_view>(document), true};
  }
  if (const auto document = compiled_in_document(agent_file)) return AgentCatalog{*document, false};
  return AgentCatalogUnreadable{"its compiled-in catalog cannot be found in it"};
}

std::variant<CatalogSource, NoCatalogSource> read_catalog_source(const std::string& path) {
  auto read = read_whole_file(path);
  if (const auto* unusable = std::get_if<FileUnusable>(&read)) {
    return NoCatalogSource{unreadable_report(path, *unusable)};
  }
  std::string bytes = std::move(std::get<std::string>(read));
  // Bytes that do not start like a program are taken as the catalog document itself, named by the
  // path alone.
  if (!looks_like_program(bytes)) return CatalogSource{std::move(bytes), path, false};
  if (!is_agent_file(bytes)) {
    return NoCatalogSource{path +
                           ": error: is a program but not a gamedetect agent: give a catalog "
                           "document or a built agent (gamedetect, gamedetect.exe)\n"};
  }
  const auto carried = agent_catalog(bytes);
  if (const auto* unreadable = std::get_if<AgentCatalogUnreadable>(&carried)) {
    return NoCatalogSource{path + ": error: its catalog cannot be read: " + unreadable->reason +
                           "\n"};
  }
  const AgentCatalog& catalog = std::get<AgentCatalog>(carried);
  // Copied because the view may point into bytes, the local that ends with this call.
  return CatalogSource{std::string(catalog.document),
                       path + (catalog.embedded ? "[embedded catalog]" : "[compiled-in catalog]"),
                       true};
}

std::string catalog_summary_line(std::string_view name, std::size_t games, std::size_t names,
                                 std::uint32_t catalog_version) {
  // Only 1 takes the singular; every other count, 0 included, takes the plural: "0 games, 1 name".
  return std::string(name) + ": " + std::to_string(games) + (games == 1 ? " game, " : " games, ") +
         std::to_string(names) + (names == 1 ? " name, " : " names, ") + "catalogVersion " +
         std::to_string(catalog_version) + "\n";
}

}  // namespace gamedetect::tools
