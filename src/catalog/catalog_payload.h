// The catalog a product puts into a built agent: the payload's form, and where it lies in a
// Windows (PE) or Linux (ELF) program file. Bytes only: no OS calls, no file access.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace gamedetect::catalog {

// The payload: a 24-byte header, then the catalog document as written. The header holds
// kPayloadMagic, the form's version (1), the document's length and its CRC-32, each number a
// little-endian 32-bit value, and 4 bytes of zero.
inline constexpr std::string_view kPayloadMagic = "gdcatlog";
inline constexpr std::size_t kPayloadHeaderBytes = 24;

// The payload that carries `document`.
std::string encode_catalog_payload(std::string_view document);

// The document inside `bytes`, which begin with a payload and may go on past it (the zero
// padding of a section). An error text when the header is damaged, the document is cut short
// or its checksum does not match.
std::variant<std::string_view, std::string> decode_catalog_payload(std::string_view bytes);

// The name of the PE section that holds the payload (at most 8 bytes).
inline constexpr std::string_view kPayloadSectionName = ".gdcat";

// Where a section lies in the mapped image: its address relative to the image base, and the
// bytes it holds; and where its bytes lie in the file.
struct SectionPlace {
  std::uint32_t relative_address;
  std::uint32_t size;
  std::uint32_t file_offset;
};

// The payload section of a PE image, read from `headers`, the image's first bytes (its headers
// are mapped as they are in the file). Nothing when there is none or the headers are not whole.
std::optional<SectionPlace> find_payload_section(std::string_view headers);

// The places in a PE file's headers where its sections are described: what the finder reads,
// and what gamedetect-catalog's writer changes.
namespace pe {
inline constexpr std::size_t kSectionHeaderBytes = 40;
inline constexpr std::size_t kNumberOfSections = 2;  // in the COFF header
// Offsets in the optional header, alike in PE32 and PE32+.
inline constexpr std::size_t kSizeOfInitializedData = 8;
inline constexpr std::size_t kSectionAlignment = 32;
inline constexpr std::size_t kFileAlignment = 36;
inline constexpr std::size_t kSizeOfImage = 56;
inline constexpr std::size_t kSizeOfHeaders = 60;
inline constexpr std::size_t kCheckSum = 64;
// Offsets in a section header.
inline constexpr std::size_t kVirtualSize = 8;
inline constexpr std::size_t kVirtualAddress = 12;
inline constexpr std::size_t kSizeOfRawData = 16;
inline constexpr std::size_t kPointerToRawData = 20;
inline constexpr std::size_t kCharacteristics = 36;
}  // namespace pe

struct PeLayout {
  std::size_t coff_header;
  std::size_t optional_header;  // offset of the optional header
  std::size_t section_table;
  std::uint16_t section_count;
  std::uint32_t section_alignment;
  std::uint32_t file_alignment;
  std::uint32_t size_of_headers;
  std::size_t security_directory;  // offset of its entry; 0 when the image has none
};
// The layout read from `headers`, the first bytes of a PE file or image; nothing when they are
// not those of a PE32 or PE32+ program or are not whole.
std::optional<PeLayout> read_pe_layout(std::string_view headers);
// The name of the section whose header starts at `header`, without its padding.
std::string_view pe_section_name(std::string_view file, std::size_t header);

struct NoPayload {};
// Why the program's own headers do not tell where a payload lies.
struct ProgramImageDamaged {
  std::string reason;
};
// The payload in `image`, a program's own image as its system gives it, which its first bytes
// tell: a PE image as the Windows loader maps it (sections at their addresses; the payload is
// its .gdcat section), or an ELF file whole (the payload follows the ELF's own contents). The
// payload comes header first, going on to the end of the section or file
// (decode_catalog_payload checks it). NoPayload when the program carries none. A PE file as it
// lies on disk is no image: find_payload_section places its section there.
std::variant<NoPayload, std::string_view, ProgramImageDamaged> find_catalog_payload(
    std::string_view image);

// The mark by which a built agent's file is told from any other program: the agent's image
// holds these bytes (agent/main.cpp), and no other program of the project does. A program that
// looks for them keeps them inverted (inverted_agent_mark), so that it never carries the mark.
inline constexpr std::string_view kAgentMark = "gamedetect agent image; it takes a catalog payload";

template <bool kInverted>
constexpr std::array<char, kAgentMark.size()> agent_mark_bytes() {
  std::array<char, kAgentMark.size()> bytes{};
  for (std::size_t i = 0; i < kAgentMark.size(); ++i) {
    bytes[i] = kInverted ? static_cast<char>(~kAgentMark[i]) : kAgentMark[i];
  }
  return bytes;
}

// The compiled-in document lies in every program between these marks (cmake/EmbedFile.cmake):
// kCompiledInOpening, its length as a little-endian 32-bit number, the document, kCompiledInEnd.
inline constexpr std::string_view kCompiledInOpening = "gdcatdoc";
inline constexpr std::string_view kCompiledInEnd = "gdcatend";

}  // namespace gamedetect::catalog
