// The payload's header and checksum, and the PE and ELF layouts that carry it, as bytes.
#include "lib/catalog_payload.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <limits>

namespace gamedetect::lib {
namespace {

constexpr std::uint32_t kPayloadFormVersion = 1;

// CRC-32 (the polynomial of zlib and zip), eight bytes a step with eight tables: the agent
// checks a whole catalog before it reads it, and a byte a step would cost as much as a third of
// the reading.
using CrcTables = std::array<std::array<std::uint32_t, 256>, 8>;
// Table 0 is the byte-at-a-time table for the reflected polynomial; table k gives a byte's effect
// once k more zero bytes have passed through it, so crc32 can fold eight input bytes with eight
// lookups instead of eight rounds. Being constexpr, the tables are built at compile time.
constexpr CrcTables make_crc_tables() {
  CrcTables tables{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    for (int bit = 0; bit < 8; ++bit) c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    tables[0][i] = c;
  }
  for (std::size_t k = 1; k < tables.size(); ++k) {
    for (std::uint32_t i = 0; i < 256; ++i) {
      // Each entry of table k is the table k-1 entry pushed one more zero byte through table 0.
      tables[k][i] = (tables[k - 1][i] >> 8) ^ tables[0][tables[k - 1][i] & 0xFF];
    }
  }
  return tables;
}
constexpr CrcTables kCrcTables = make_crc_tables();

// Assembles the value little-endian whatever the host's byte order, so the CRC mixes bytes in file
// order on every platform.
std::uint32_t load_u32(const unsigned char* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}

// Uses the usual start value and final inversion of 0xFFFFFFFF, so an empty input gives 0.
std::uint32_t crc32(std::string_view bytes) {
  const auto& t = kCrcTables;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t left = bytes.size();
  std::uint32_t crc = 0xFFFFFFFFu;
  for (; left >= 8; left -= 8, p += 8) {
    // The running CRC is folded into the block's first four bytes. Each of the eight bytes then
    // goes through the table for its distance from the block's end: the first byte through t[7],
    // the last through t[0].
    const std::uint32_t low = crc ^ load_u32(p);
    const std::uint32_t high = load_u32(p + 4);
    crc = t[7][low & 0xFF] ^ t[6][(low >> 8) & 0xFF] ^ t[5][(low >> 16) & 0xFF] ^ t[4][low >> 24] ^
          t[3][high & 0xFF] ^ t[2][(high >> 8) & 0xFF] ^ t[1][(high >> 16) & 0xFF] ^
          t[0][high >> 24];
  }
  // The fewer than eight bytes left at the end go one at a time through table 0.
  for (; left > 0; --left, ++p) crc = t[0][(crc ^ *p) & 0xFF] ^ (crc >> 8);
  return crc ^ 0xFFFFFFFFu;
}

// Little-endian reads and writes at an offset the caller has checked.
std::uint64_t read_le(std::string_view bytes, std::size_t at, std::size_t width) {
  // Builds the value from the highest byte down, so bytes[at] ends up lowest: bytes 01 02 read at
  // width 2 give 0x0201.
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
// Stores the low `width` bytes of `value`, lowest first. The span from `at` to `at` + `width` must
// already lie inside `bytes`.
void write_le(std::string& bytes, std::size_t at, std::uint64_t value, std::size_t width) {
  for (std::size_t i = 0; i < width; ++i)
    bytes[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}
// Grows the string by `width` zero bytes, then overwrites them, so only the low `width` bytes of
// `value` are kept.
void append_le(std::string& bytes, std::uint64_t value, std::size_t width) {
  bytes.append(width, '\0');
  write_le(bytes, bytes.size() - width, value, width);
}

// An alignment of 0 leaves the value as it is. For example, 1000 aligned to 512 gives (1000 + 511)
// / 512 * 512 = 1024.
std::uint64_t align_up(std::uint64_t value, std::uint64_t alignment) {
  return alignment == 0 ? value : (value + alignment - 1) / alignment * alignment;
}

// The places in a PE file's headers that embedding reads and writes.
struct PeLayout {
  // Offset of the COFF header, just past the four signature bytes "PE\0\0".
  std::size_t coff_header;
  std::size_t optional_header;  // offset of the optional header
  std::size_t section_table;
  std::uint16_t section_count;
  std::uint32_t section_alignment;
  std::uint32_t file_alignment;
  std::uint32_t size_of_headers;
  std::size_t security_directory;  // offset of its entry; 0 when the image has none
};

constexpr std::size_t kSectionHeaderBytes = 40;
constexpr std::size_t kNumberOfSections = 2;  // in the COFF header
// Offsets in the optional header, alike in PE32 and PE32+.
constexpr std::size_t kSizeOfInitializedData = 8;
constexpr std::size_t kSectionAlignment = 32;
constexpr std::size_t kFileAlignment = 36;
constexpr std::size_t kSizeOfImage = 56;
constexpr std::size_t kSizeOfHeaders = 60;
constexpr std::size_t kCheckSum = 64;
// Offsets in a section header.
constexpr std::size_t kVirtualSize = 8;
constexpr std::size_t kVirtualAddress = 12;
constexpr std::size_t kSizeOfRawData = 16;
constexpr std::size_t kPointerToRawData = 20;
constexpr std::size_t kCharacteristics = 36;
// Initialised data, readable: nothing else.
constexpr std::uint32_t kPayloadSectionCharacteristics = 0x40000040;

// Finds the PE signature through the offset stored at 0x3C. Reads the section count and the
// optional header's size from the COFF header, and needs the optional header to reach past
// CheckSum. The whole section table must lie inside `file`. Any failed check gives nothing.
std::optional<PeLayout> pe_layout(std::string_view file) {
  if (file.size() < 0x40 || file.substr(0, 2) != "MZ") return std::nullopt;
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
  // The optional header must be long enough for every fixed field read below, up to CheckSum at
  // 64.
  if (optional_size < kCheckSum + 4 ||
      layout.section_table + std::size_t{layout.section_count} * kSectionHeaderBytes >
          file.size()) {
    return std::nullopt;
  }
  const std::uint16_t magic = read_u16(file, layout.optional_header);
  // The data directories follow the fixed part, which PE32+ makes 16 bytes longer.
  std::size_t directories = 0;
  // The magic tells PE32+ (0x20B, directories at 112) from PE32 (0x10B, directories at 96); any
  // other magic is refused.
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
  // The directory count is the last four bytes of the fixed part, just before the directories.
  const std::uint32_t directory_count = read_u32(file, layout.optional_header + directories - 4);
  constexpr std::uint32_t kSecurityEntry = 4;
  // Entry 4 (the security directory, 8 bytes an entry) counts only when the directory count
  // includes it and the optional header holds it. In PE32+ that needs 112 + 5 * 8 = 152 bytes of
  // optional header.
  if (directory_count > kSecurityEntry && directories + (kSecurityEntry + 1) * 8 <= optional_size) {
    layout.security_directory = layout.optional_header + directories + kSecurityEntry * 8;
  }
  return layout;
}

// The name field is 8 bytes and is cut at its first NUL. A full 8-byte name has none: find gives
// npos, and min keeps the whole field.
std::string_view section_name(std::string_view file, std::size_t header) {
  const std::string_view field = file.substr(header, 8);
  return field.substr(0, std::min(field.find('\0'), field.size()));
}

// The checksum that PE files carry: 16-bit words summed with end-around carry, the checksum
// field itself left out, plus the file's length.
std::uint32_t pe_checksum(std::string_view file, std::size_t checksum_at) {
  std::uint64_t sum = 0;
  // `i` takes only even values, so the words starting at checksum_at and checksum_at + 2 are the
  // ones skipped. An odd last byte counts as a word with a zero high byte.
  for (std::size_t i = 0; i < file.size(); i += 2) {
    if (i >= checksum_at && i < checksum_at + 4) continue;
    std::uint32_t word = static_cast<unsigned char>(file[i]);
    if (i + 1 < file.size())
      word |= static_cast<std::uint32_t>(static_cast<unsigned char>(file[i + 1])) << 8;
    sum += word;
    // Folding the carry back after every word keeps the sum near 16 bits, so the 64-bit sum cannot
    // overflow on any file size.
    sum = (sum & 0xFFFF) + (sum >> 16);
  }
  sum = (sum & 0xFFFF) + (sum >> 16);
  // The sum is folded once more, then the file's length is added.
  return static_cast<std::uint32_t>(sum + file.size());
}

// Refuses damaged or signed images. Drops a payload section put in before, then appends the
// payload at the next file-aligned offset and adds a section header for it. It then updates the
// section count, SizeOfImage and SizeOfInitializedData, and writes the PE checksum last.
std::variant<std::string, EmbedRefusal> embed_in_pe(std::string_view agent,
                                                    std::string_view payload) {
  std::optional<PeLayout> layout = pe_layout(agent);
  if (!layout) return EmbedRefusal{"its Windows program headers are damaged"};
  // The second word of the security entry is its size; a nonzero size means a certificate table is
  // there.
  if (layout->security_directory != 0 && read_u32(agent, layout->security_directory + 4) != 0) {
    return EmbedRefusal{
        "it is signed, and a signature does not survive a change; embed the catalog into the "
        "unsigned agent, then sign the copy"};
  }
  std::string out(agent);
  const std::size_t optional_header = layout->optional_header;
  const auto header_at = [&layout](std::size_t i) {
    return layout->section_table + i * kSectionHeaderBytes;
  };
  // A payload put in before is the last section and ends the file: it goes first.
  for (std::size_t i = 0; i < layout->section_count; ++i) {
    if (section_name(out, header_at(i)) != kPayloadSectionName) continue;
    const std::uint32_t raw_start = read_u32(out, header_at(i) + kPointerToRawData);
    const std::uint32_t raw_size = read_u32(out, header_at(i) + kSizeOfRawData);
    // A payload section is removed only when it is the last header and its bytes end the file.
    // Truncating the file anywhere else would cut off other data.
    if (i + 1 != layout->section_count || std::uint64_t{raw_start} + raw_size != out.size()) {
      return EmbedRefusal{"its catalog section is not the last part of the file"};
    }
    // Dropping the section means truncating its bytes, zeroing its header and taking its raw size
    // back out of SizeOfInitializedData. After --section_count the loop condition fails, so the
    // loop stops.
    out.resize(raw_start);
    std::fill_n(out.begin() + static_cast<std::ptrdiff_t>(header_at(i)), kSectionHeaderBytes, '\0');
    write_le(out, optional_header + kSizeOfInitializedData,
             read_u32(out, optional_header + kSizeOfInitializedData) - raw_size, 4);
    --layout->section_count;
  }
  // The new header takes the room between the table and the first section's bytes.
  const std::size_t new_header = header_at(layout->section_count);
  // The lowest nonzero PointerToRawData bounds the room left for headers. Sections with no file
  // bytes have a pointer of 0 and are passed over.
  std::uint64_t first_raw = layout->size_of_headers;
  std::uint64_t image_end = 0;
  for (std::size_t i = 0; i < layout->section_count; ++i) {
    const std::uint32_t raw_start = read_u32(out, header_at(i) + kPointerToRawData);
    if (raw_start != 0) first_raw = std::min<std::uint64_t>(first_raw, raw_start);
    // Each section reaches as far as the larger of its virtual and raw sizes. image_end is the
    // highest such end over all sections, and the new section's address starts after it.
    const std::uint64_t extent = std::max(read_u32(out, header_at(i) + kVirtualSize),
                                          read_u32(out, header_at(i) + kSizeOfRawData));
    image_end = std::max(image_end, read_u32(out, header_at(i) + kVirtualAddress) + extent);
  }
  // For example, with the table at 0x178 and 3 sections, the new header lies at 0x1F0 and needs
  // bytes up to 0x218, at or below first_raw, say 0x400.
  if (new_header + kSectionHeaderBytes > first_raw) {
    return EmbedRefusal{"its headers have no room for one more section"};
  }
  // Capping the payload at half of the 32-bit range keeps its padded size and the sums below from
  // wrapping.
  if (payload.size() > std::numeric_limits<std::uint32_t>::max() / 2) {
    return EmbedRefusal{"the catalog is too large for a section"};
  }
  const std::uint64_t address = align_up(image_end, layout->section_alignment);
  const std::uint64_t raw_start = align_up(out.size(), layout->file_alignment);
  const std::uint64_t raw_size = align_up(payload.size(), layout->file_alignment);
  if (address + payload.size() > std::numeric_limits<std::uint32_t>::max() ||
      raw_start + raw_size > std::numeric_limits<std::uint32_t>::max()) {
    return EmbedRefusal{"the catalog would make the program too large"};
  }
  // Zeros pad the file out to raw_start. The payload follows, then more zeros up to the aligned
  // raw size.
  out.resize(raw_start, '\0');
  out += payload;
  out.resize(raw_start + raw_size, '\0');

  std::string header(kSectionHeaderBytes, '\0');
  std::copy(kPayloadSectionName.begin(), kPayloadSectionName.end(), header.begin());
  // VirtualSize is the payload's exact length and SizeOfRawData its padded length.
  // find_catalog_payload returns VirtualSize bytes, so the zero padding stays outside what it
  // returns.
  write_le(header, kVirtualSize, payload.size(), 4);
  write_le(header, kVirtualAddress, address, 4);
  write_le(header, kSizeOfRawData, raw_size, 4);
  write_le(header, kPointerToRawData, raw_start, 4);
  write_le(header, kCharacteristics, kPayloadSectionCharacteristics, 4);
  std::copy(header.begin(), header.end(), out.begin() + static_cast<std::ptrdiff_t>(new_header));
  write_le(out, layout->coff_header + kNumberOfSections, layout->section_count + 1, 2);
  // SizeOfImage becomes the new section's end, rounded up to the section alignment.
  write_le(out, optional_header + kSizeOfImage,
           align_up(address + payload.size(), layout->section_alignment), 4);
  write_le(out, optional_header + kSizeOfInitializedData,
           read_u32(out, optional_header + kSizeOfInitializedData) + raw_size, 4);
  // The checksum covers every byte, so it is written only after all other changes. Its own field
  // is skipped, so the stale value there does not count.
  write_le(out, optional_header + kCheckSum, pe_checksum(out, optional_header + kCheckSum), 4);
  return out;
}

// Byte 4 is the ELF class and byte 5 the data encoding. The header must hold all kElfHeaderBytes.
bool is_elf64_le(std::string_view header) {
  return header.size() >= kElfHeaderBytes &&
         header.substr(0, 4) ==
             "\x7f"
             "ELF" &&
         header[4] == 2 /* 64-bit */ && header[5] == 1 /* little-endian */;
}

// Cuts the file at the end of the ELF's own contents and appends the payload. No ELF header is
// touched, since the loader never maps those trailing bytes.
std::variant<std::string, EmbedRefusal> embed_in_elf(std::string_view agent,
                                                     std::string_view payload) {
  const std::optional<ByteSpan> table = elf_program_header_span(agent);
  if (!table || table->offset + table->size > agent.size()) {
    return EmbedRefusal{"its ELF headers are damaged"};
  }
  const std::optional<std::uint64_t> end =
      elf_contents_end(agent, agent.substr(table->offset, table->size));
  if (!end || *end > agent.size()) return EmbedRefusal{"its ELF headers are damaged"};
  // What follows the ELF's own contents is a payload put in before: it is replaced.
  std::string out(agent.substr(0, *end));
  out += payload;
  return out;
}

}  // namespace

// The header takes 24 bytes: the 8-byte magic, then the version at 8, the length at 12, the CRC at
// 16 and zero at 20. decode_catalog_payload reads these same offsets.
std::string encode_catalog_payload(std::string_view document) {
  std::string payload(kPayloadMagic);
  append_le(payload, kPayloadFormVersion, 4);
  append_le(payload, document.size(), 4);
  append_le(payload, crc32(document), 4);
  append_le(payload, 0, 4);
  payload += document;
  return payload;
}

// Checks the magic, the version, the length and the CRC, in that order. The document returned is a
// view into `bytes`, so `bytes` must outlive it. Bytes past the stated length, such as section
// padding, are ignored.
std::variant<std::string_view, std::string> decode_catalog_payload(std::string_view bytes) {
  if (bytes.size() < kPayloadHeaderBytes || !bytes.starts_with(kPayloadMagic)) {
    return std::string("the catalog put into this program is damaged: its header is missing");
  }
  if (read_u32(bytes, 8) != kPayloadFormVersion) {
    return std::string("the catalog put into this program is of an unknown form " +
                       std::to_string(read_u32(bytes, 8)));
  }
  const std::uint32_t length = read_u32(bytes, 12);
  // The header check above guarantees size >= 24, so the subtraction cannot wrap. For example, 100
  // bytes claiming 80 leave 76, giving "76 of 80 bytes".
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

// Returns the first section named kPayloadSectionName. Its address, size and file offset are
// returned as the header states them, without checking them against `headers`.
std::optional<SectionPlace> find_payload_section(std::string_view headers) {
  const std::optional<PeLayout> layout = pe_layout(headers);
  if (!layout) return std::nullopt;
  for (std::size_t i = 0; i < layout->section_count; ++i) {
    const std::size_t header = layout->section_table + i * kSectionHeaderBytes;
    if (section_name(headers, header) != kPayloadSectionName) continue;
    return SectionPlace{read_u32(headers, header + kVirtualAddress),
                        read_u32(headers, header + kVirtualSize),
                        read_u32(headers, header + kPointerToRawData)};
  }
  return std::nullopt;
}

// Reads e_phoff at 32, e_phentsize at 54 and e_phnum at 56. When any entries exist, each must be
// at least 56 bytes, the size of a 64-bit program header. For example, 13 entries of 56 bytes give
// a span of 728 bytes.
std::optional<ByteSpan> elf_program_header_span(std::string_view header) {
  if (!is_elf64_le(header)) return std::nullopt;
  const std::uint64_t offset = read_le(header, 32, 8);
  const std::uint64_t entry = read_u16(header, 54);
  const std::uint64_t count = read_u16(header, 56);
  if (count > 0 && entry < 56) return std::nullopt;
  return ByteSpan{offset, entry * count};
}

// The end is the highest of these: the 64-byte header, the end of the program header table, the
// end of the section header table (e_shoff at 40, e_shentsize 58, e_shnum 60) and each segment's
// p_offset + p_filesz.
std::optional<std::uint64_t> elf_contents_end(std::string_view header,
                                              std::string_view program_headers) {
  const std::optional<ByteSpan> table = elf_program_header_span(header);
  if (!table || program_headers.size() != table->size) return std::nullopt;
  // The section header table, which the linker and strip write last, and every segment.
  const std::uint64_t section_table = read_le(header, 40, 8);
  const std::uint64_t section_entry = read_u16(header, 58);
  const std::uint64_t section_count = read_u16(header, 60);
  std::uint64_t end = std::max<std::uint64_t>(kElfHeaderBytes, table->offset + table->size);
  if (section_count > 0) end = std::max(end, section_table + section_entry * section_count);
  const std::uint64_t entry = read_u16(header, 54);
  // The entry > 0 test stops the loop when the entry size is 0. Otherwise `at` would never
  // advance.
  for (std::uint64_t at = 0; at + entry <= program_headers.size() && entry > 0; at += entry) {
    const std::uint64_t file_offset = read_le(program_headers, at + 8, 8);
    const std::uint64_t file_size = read_le(program_headers, at + 32, 8);
    // A segment whose end would wrap past 2^64 makes the headers count as damaged.
    if (file_offset > std::numeric_limits<std::uint64_t>::max() - file_size) return std::nullopt;
    end = std::max(end, file_offset + file_size);
  }
  return end;
}

// A PE image is mapped, so the section's relative address is used directly as an offset into
// `image`. For ELF, the payload is whatever follows the contents end.
std::variant<NoPayload, std::string_view, ProgramImageDamaged> find_catalog_payload(
    std::string_view image) {
  if (image.starts_with("MZ")) {
    const std::optional<SectionPlace> section = find_payload_section(image);
    if (!section) return NoPayload{};
    // The bounds are checked by subtraction, so no sum can wrap.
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
  // An image that ends exactly at its contents end carries no payload.
  if (image.size() <= *end) return NoPayload{};
  return image.substr(*end);
}

// The "MZ" test comes first, so any file that starts with "MZ" is handled as PE, even when its
// headers then turn out damaged.
std::variant<std::string, EmbedRefusal> embed_catalog_payload(std::string_view agent,
                                                              std::string_view payload) {
  if (agent.starts_with("MZ")) return embed_in_pe(agent, payload);
  if (is_elf64_le(agent)) return embed_in_elf(agent, payload);
  return EmbedRefusal{"it is neither a Windows nor a 64-bit Linux program"};
}

}  // namespace gamedetect::lib
