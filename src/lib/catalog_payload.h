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

namespace gamedetect::lib {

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

// The first bytes of an ELF file that tell where its own contents end.
inline constexpr std::size_t kElfHeaderBytes = 64;

// The end of an ELF file's own contents, found from its header and its program header table:
// `header` holds the file's first kElfHeaderBytes, `program_headers` the table (read by the
// caller at the place and of the size that elf_program_header_span gives). An ELF agent's
// payload starts there; nothing when the header is not that of a 64-bit little-endian ELF.
struct ByteSpan {
  std::uint64_t offset;
  std::uint64_t size;
};
std::optional<ByteSpan> elf_program_header_span(std::string_view header);
std::optional<std::uint64_t> elf_contents_end(std::string_view header,
                                              std::string_view program_headers);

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

// A built agent with the payload put in, or why it cannot be done.
struct EmbedRefusal {
  std::string reason;
};
// Puts `payload` into `agent`, a whole program file (PE or ELF): a payload already there is
// replaced. Returns the new file's bytes.
std::variant<std::string, EmbedRefusal> embed_catalog_payload(std::string_view agent,
                                                              std::string_view payload);

}  // namespace gamedetect::lib
