// The payload's header and checksum, and where the PE and ELF layouts carry it, as bytes. The
// writers that put it there are gamedetect-catalog's (tools/catalog_embed.cpp).
#include "catalog/catalog_payload.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <limits>

namespace gamedetect::catalog {
namespace {

using namespace pe;

// The first bytes of an ELF file, which tell where its own contents end.
constexpr std::size_t kElfHeaderBytes = 64;
// A byte range in the file as ELF headers give it, with a 64-bit offset and a 64-bit length.
struct ByteSpan {
  std::uint64_t offset;
  std::uint64_t size;
};

// Written at offset 8 of every header. Decoding refuses any other value and reports the value it
// found.
constexpr std::uint32_t kPayloadFormVersion = 1;

// CRC-32 (the polynomial of zlib and zip), eight bytes a step with eight tables: the agent
// checks a whole catalog before it reads it, and a byte a step would cost as much as a third of
// the reading.
using CrcTables = std::array<std::array<std::uint32_t, 256>, 8>;
// Table 0 is the byte-at-a-time table for the reflected polynomial. Table k gives a byte's effect
// after k more zero bytes, so eight lookups xored together advance the CRC by eight bytes in one
// step.
constexpr CrcTables make_crc_tables() {
  CrcTables tables{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    for (int bit = 0; bit < 8; ++bit) c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    tables[0][i] = c;
  }
  for (std::size_t k = 1; k < tables.size(); ++k) {
    for (std::uint32_t i = 0; i < 256; ++i) {
      tables[k][i] = (tables[k - 1][i] >> 8) ^ tables[0][tables[k - 1][i] & 0xFF];
    }
  }
  return tables;
}
// Built at compile time, so no table setup runs when the program starts.
constexpr CrcTables kCrcTables = make_crc_tables();

// Reads four bytes as little-endian whatever the host's byte order, so the first byte lands in the
// low eight bits, matching the order in which the CRC consumes bytes.
std::uint32_t load_u32(const unsigned char* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}

// Starts from all ones and inverts the result at the end, so an empty input gives 0.
std::uint32_t crc32(std::string_view bytes) {
  const auto& t = kCrcTables;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t left = bytes.size();
  std::uint32_t crc = 0xFFFFFFFFu;
  // Each step xors the running CRC into the first four bytes. The first byte still has seven bytes
  // to pass, so it goes through table 7, and the last byte goes through table 0.
  for (; left >= 8; left -= 8, p += 8) {
    const std::uint32_t low = crc ^ load_u32(p);
    const std::uint32_t high = load_u32(p + 4);
    crc = t[7][low & 0xFF] ^ t[6][(low >> 8) & 0xFF] ^ t[5][(low >> 16) & 0xFF] ^ t[4][low >> 24] ^
          t[3][high & 0xFF] ^ t[2][(high >> 8) & 0xFF] ^ t[1][(high >> 16) & 0xFF] ^
          t[0][high >> 24];
  }
  // The remaining zero to seven bytes go through table 0 one at a time, which gives the same
  // result the wide step would.
  for (; left > 0; --left, ++p) crc = t[0][(crc ^ *p) & 0xFF] ^ (crc >> 8);
  return crc ^ 0xFFFFFFFFu;
}

// Little-endian reads and writes at an offset the caller has checked.
std::uint64_t read_le(std::string_view bytes, std::size_t at, std::size_t width) {
  // Builds the value from the highest byte down: bytes 0x34 0x12 at width 2 give 0x1234.
  std::uint64_t value = 0;
  for (std::size_t i = width; i > 0; --i) {
    value = (value << 8) | static_cast<unsigned char>(bytes[at + i - 1]);
  }
  return value;
}
std::uint32_t read_u32(std::string_view bytes, std::size_t at) {
  return static_cast<std::uint32_t>(read_le(bytes, at, 4));
}
std::uint16_t read_u16(std::string_view bytes, std::size_t at) {
  return static_cast<std::uint16_t>(read_le(bytes, at, 2));
}
// Stores the low width bytes of value, least significant byte first.
void write_le(std::string& bytes, std::size_t at, std::uint64_t value, std::size_t width) {
  for (std::size_t i = 0; i < width; ++i)
    bytes[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}
// Grows the string by width zero bytes and then fills them, so a header can be built by appending
// its fields in order.
void append_le(std::string& bytes, std::uint64_t value, std::size_t width) {
  bytes.append(width, '\0');
  write_le(bytes, bytes.size() - width, value, width);
}

// Requires the full 64-byte header, so callers can read the fixed fields at offsets 32 to 61
// without checking the length again.
bool is_elf64_le(std::string_view header) {
  return header.size() >= kElfHeaderBytes &&
         header.substr(0, 4) ==
             "\x7f"
             "ELF" &&
         header[4] == 2 /* 64-bit */ && header[5] == 1 /* little-endian */;
}

}  // namespace

// Returns nullopt for anything that is not a well-formed PE header: a missing MZ, a signature
// offset or COFF header past the end, an optional header too short to reach its checksum field, a
// section table running past the end, or an unknown optional-header magic.
std::optional<PeLayout> read_pe_layout(std::string_view file) {
  if (file.size() < 0x40 || file.substr(0, 2) != "MZ") return std::nullopt;
  // The offset of the PE signature is stored at 0x3C. The file must hold the four-byte signature
  // and the 20-byte COFF header after it.
  const std::size_t pe = read_u32(file, 0x3C);
  if (pe > file.size() || file.size() - pe < 24 ||
      file.substr(pe, 4) != std::string_view("PE\0\0", 4)) {
    return std::nullopt;
  }
  PeLayout layout{};
  layout.coff_header = pe + 4;
  layout.section_count = read_u16(file, layout.coff_header + kNumberOfSections);
  const std::uint16_t optional_size = read_u16(file, pe + 20);
  layout.optional_header = pe + 24;
  layout.section_table = layout.optional_header + optional_size;
  // The section table's end is checked here, so find_payload_section can read every section header
  // without further checks.
  if (optional_size < kCheckSum + 4 ||
      layout.section_table + std::size_t{layout.section_count} * kSectionHeaderBytes >
          file.size()) {
    return std::nullopt;
  }
  const std::uint16_t magic = read_u16(file, layout.optional_header);
  // The data directories follow the fixed part, which PE32+ makes 16 bytes longer.
  std::size_t directories = 0;
  // 0x20B marks PE32+ and 0x10B marks PE32. Their data directories start 112 or 96 bytes into the
  // optional header.
  if (magic == 0x20B) {
    directories = 112;
  } else if (magic == 0x10B) {
    directories = 96;
  } else {
    return std::nullopt;
  }
  layout.section_alignment = read_u32(file, layout.optional_header + kSectionAlignment);
  layout.file_alignment = read_u32(file, layout.optional_header + kFileAlignment);
  layout.size_of_headers = read_u32(file, layout.optional_header + kSizeOfHeaders);
  // The data-directory count is the last field of the fixed part, just before the directories.
  const std::uint32_t directory_count = read_u32(file, layout.optional_header + directories - 4);
  constexpr std::uint32_t kSecurityEntry = 4;
  // The security directory is entry 4, and each entry is eight bytes. It is recorded only when the
  // count includes it and it lies inside the optional header; otherwise it keeps the value
  // PeLayout{} gave it.
  if (directory_count > kSecurityEntry && directories + (kSecurityEntry + 1) * 8 <= optional_size) {
    layout.security_directory = layout.optional_header + directories + kSecurityEntry * 8;
  }
  return layout;
}

// A section name fills an eight-byte field and ends at the first NUL. When there is no NUL, find
// returns npos, which is larger than the field, so the name uses all eight bytes.
std::string_view pe_section_name(std::string_view file, std::size_t header) {
  const std::string_view field = file.substr(header, 8);
  return field.substr(0, std::min(field.find('\0'), field.size()));
}

// The header is the magic, then four little-endian 4-byte fields (form, document length, CRC-32 of
// the document, and a zero field), followed by the document unchanged.
std::string encode_catalog_payload(std::string_view document) {
  std::string payload(kPayloadMagic);
  append_le(payload, kPayloadFormVersion, 4);
  append_le(payload, document.size(), 4);
  append_le(payload, crc32(document), 4);
  append_le(payload, 0, 4);
  payload += document;
  return payload;
}

// Checks, in order, the magic and minimum size, the form, the length and the checksum. On success
// it returns a view into bytes, valid only as long as the caller's buffer, and it ignores any
// bytes past the stated length.
std::variant<std::string_view, std::string> decode_catalog_payload(std::string_view bytes) {
  if (bytes.size() < kPayloadHeaderBytes || !bytes.starts_with(kPayloadMagic)) {
    return std::string("the catalog put into this program is damaged: its header is missing");
  }
  if (read_u32(bytes, 8) != kPayloadFormVersion) {
    return std::string("the catalog put into this program is of an unknown form " +
                       std::to_string(read_u32(bytes, 8)));
  }
  const std::uint32_t length = read_u32(bytes, 12);
  // The subtraction cannot wrap, because the first check ensured the whole header is present.
  if (bytes.size() - kPayloadHeaderBytes < length) {
    return "the catalog put into this program is cut short: " +
           std::to_string(bytes.size() - kPayloadHeaderBytes) + " of " + std::to_string(length) +
           " bytes";
  }
  const std::string_view document = bytes.substr(kPayloadHeaderBytes, length);
  if (crc32(document) != read_u32(bytes, 16)) {
    return std::string("the catalog put into this program is damaged: its checksum does not match");
  }
  return document;
}

// Takes the first section with the payload's name and returns its relative address, virtual size
// and raw file offset. Returns nullopt when the headers are not PE or no section has that name.
std::optional<SectionPlace> find_payload_section(std::string_view headers) {
  const std::optional<PeLayout> layout = read_pe_layout(headers);
  if (!layout) return std::nullopt;
  for (std::size_t i = 0; i < layout->section_count; ++i) {
    const std::size_t header = layout->section_table + i * kSectionHeaderBytes;
    if (pe_section_name(headers, header) != kPayloadSectionName) continue;
    return SectionPlace{read_u32(headers, header + kVirtualAddress),
                        read_u32(headers, header + kVirtualSize),
                        read_u32(headers, header + kPointerToRawData)};
  }
  return std::nullopt;
}

// Where the program header table lies, from the ELF header.
static std::optional<ByteSpan> elf_program_header_span(std::string_view header) {
  if (!is_elf64_le(header)) return std::nullopt;
  const std::uint64_t offset = read_le(header, 32, 8);
  const std::uint64_t entry = read_u16(header, 54);
  const std::uint64_t count = read_u16(header, 56);
  if (count > 0 && entry < 56) return std::nullopt;
  return ByteSpan{offset, entry * count};
}

// The end of the ELF's own contents: its section header table and every segment.
static std::optional<std::uint64_t> elf_contents_end(std::string_view header,
                                                     std::string_view program_headers) {
  const std::optional<ByteSpan> table = elf_program_header_span(header);
  // The program headers passed in must be exactly the table the ELF header describes.
  if (!table || program_headers.size() != table->size) return std::nullopt;
  // The section header table, which the linker and strip write last, and every segment.
  const std::uint64_t section_table = read_le(header, 40, 8);
  const std::uint64_t section_entry = read_u16(header, 58);
  const std::uint64_t section_count = read_u16(header, 60);
  std::uint64_t end = std::max<std::uint64_t>(kElfHeaderBytes, table->offset + table->size);
  if (section_count > 0) end = std::max(end, section_table + section_entry * section_count);
  const std::uint64_t entry = read_u16(header, 54);
  // The entry > 0 check stops the walk when the header gives no entry size.
  for (std::uint64_t at = 0; at + entry <= program_headers.size() && entry > 0; at += entry) {
    const std::uint64_t file_offset = read_le(program_headers, at + 8, 8);
    const std::uint64_t file_size = read_le(program_headers, at + 32, 8);
    // Refuses a segment whose offset plus size would wrap past 2^64.
    if (file_offset > std::numeric_limits<std::uint64_t>::max() - file_size) return std::nullopt;
    end = std::max(end, file_offset + file_size);
  }
  return end;
}

// An image starting with MZ is read as PE, with the payload in a named section. Any other image
// must be a 64-bit little-endian ELF, whose payload is everything after its own contents.
std::variant<NoPayload, std::string_view, ProgramImageDamaged> find_catalog_payload(
    std::string_view image) {
  if (image.starts_with("MZ")) {
    const std::optional<SectionPlace> section = find_payload_section(image);
    if (!section) return NoPayload{};
    // The section is cut out at its relative address, not its raw file offset, and must fit wholly
    // inside image.
    if (section->relative_address > image.size() ||
        section->size > image.size() - section->relative_address) {
      return ProgramImageDamaged{"its catalog section lies outside the image"};
    }
    return image.substr(section->relative_address, section->size);
  }
  const std::optional<ByteSpan> table = elf_program_header_span(image);
  if (!table) return ProgramImageDamaged{"not a 64-bit ELF file"};
  if (table->offset > image.size() || table->size > image.size() - table->offset) {
    return ProgramImageDamaged{"shorter than its headers say"};
  }
  const std::optional<std::uint64_t> end =
      elf_contents_end(image, image.substr(table->offset, table->size));
  if (!end) return ProgramImageDamaged{"its ELF headers are damaged"};
  // An image that ends exactly where its contents end carries no payload. Otherwise the whole tail
  // is returned, padding included, and decode_catalog_payload ignores whatever lies past the
  // stated length.
  if (image.size() <= *end) return NoPayload{};
  return image.substr(*end);
}

}  // namespace gamedetect::catalog
