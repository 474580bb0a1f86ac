// Puts a catalog payload into a built agent's file: a new last section of a PE file, or bytes
// after an ELF file's own contents. The payload's form and how the agent finds it are the
// catalog library's (catalog/catalog_payload.h).
#include "tools/catalog_embed.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>

#include "catalog/catalog_payload.h"

namespace gamedetect::tools {
namespace {

using namespace catalog::pe;

// Initialised data, readable: nothing else.
constexpr std::uint32_t kPayloadSectionCharacteristics = 0x40000040;

// Little-endian reads and writes at an offset the caller has checked.
std::uint32_t read_u32(std::string_view bytes, std::size_t at) {
  // The value is built from the highest byte down: bytes 78 56 34 12 at `at` give 0x12345678.
  std::uint32_t value = 0;
  for (std::size_t i = 4; i > 0; --i)
    value = (value << 8) | static_cast<unsigned char>(bytes[at + i - 1]);
  return value;
}
// Only the low `width` bytes are stored, lowest first. Higher bytes are dropped, so a 2-byte write
// of 0x10003 stores 0x0003.
void write_le(std::string& bytes, std::size_t at, std::uint64_t value, std::size_t width) {
  for (std::size_t i = 0; i < width; ++i)
    bytes[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

std::uint64_t align_up(std::uint64_t value, std::uint64_t alignment) {
  // Rounds up to the next multiple: align_up(0x801, 0x200) = 0xA00. An alignment of zero leaves
  // the value as it is.
  return alignment == 0 ? value : (value + alignment - 1) / alignment * alignment;
}

// The checksum that PE files carry: 16-bit words summed with end-around carry, the checksum
// field itself left out, plus the file's length.
std::uint32_t pe_checksum(std::string_view file, std::size_t checksum_at) {
  std::uint64_t sum = 0;
  // The loop walks 16-bit little-endian words from offset 0.
  for (std::size_t i = 0; i < file.size(); i += 2) {
    // The bytes of the checksum field are skipped, so the result does not depend on whatever value
    // is stored there now.
    if (i >= checksum_at && i < checksum_at + 4) continue;
    std::uint32_t word = static_cast<unsigned char>(file[i]);
    // An odd last byte counts as a word whose high byte is zero.
    if (i + 1 < file.size())
      word |= static_cast<std::uint32_t>(static_cast<unsigned char>(file[i + 1])) << 8;
    sum += word;
    // The carry is folded back into the low 16 bits on every step: 0xFFFF + 2 = 0x10001, which
    // becomes 0x0001 + 1 = 0x0002. The sum therefore stays at most 0xFFFF.
    sum = (sum & 0xFFFF) + (sum >> 16);
  }
  sum = (sum & 0xFFFF) + (sum >> 16);
  // The file length is added to the 16-bit sum: a sum of 0x1234 on a 0xA00-byte file gives 0x1C34.
  return static_cast<std::uint32_t>(sum + file.size());
}

std::variant<std::string, EmbedRefusal> embed_in_pe(std::string_view agent,
                                                    std::string_view payload) {
  std::optional<catalog::PeLayout> layout = catalog::read_pe_layout(agent);
  if (!layout) return EmbedRefusal{"its Windows program headers are damaged"};
  // The word 4 bytes past the security directory's entry is its size. A non-zero size marks a
  // signed file, whose signature would no longer match after the change.
  if (layout->security_directory != 0 && read_u32(agent, layout->security_directory + 4) != 0) {
    return EmbedRefusal{
        "it is signed, and a signature does not survive a change; embed the catalog into the "
        "unsigned agent, then sign the copy"};
  }
  // All changes go into this copy; the caller's bytes are never touched.
  std::string out(agent);
  const std::size_t optional_header = layout->optional_header;
  const auto header_at = [&layout](std::size_t i) {
    return layout->section_table + i * kSectionHeaderBytes;
  };
  // A payload put in before is the last section and ends the file: it goes first.
  for (std::size_t i = 0; i < layout->section_count; ++i) {
    // Only a section with the payload's name is considered for removal.
    if (catalog::pe_section_name(out, header_at(i)) != catalog::kPayloadSectionName) continue;
    const std::uint32_t raw_start = read_u32(out, header_at(i) + kPointerToRawData);
    const std::uint32_t raw_size = read_u32(out, header_at(i) + kSizeOfRawData);
    // The old payload is removed by cutting the file at its start. That is only possible when it
    // is the last header and its raw bytes end the file; otherwise other data would be lost.
    if (i + 1 != layout->section_count || std::uint64_t{raw_start} + raw_size != out.size()) {
      return EmbedRefusal{"its catalog section is not the last part of the file"};
    }
    // The cut drops the payload and its padding. Its header slot is zeroed, and the raw size an
    // earlier embed added to SizeOfInitializedData is taken back off.
    out.resize(raw_start);
    std::fill_n(out.begin() + static_cast<std::ptrdiff_t>(header_at(i)), kSectionHeaderBytes, '\0');
    write_le(out, optional_header + kSizeOfInitializedData,
             read_u32(out, optional_header + kSizeOfInitializedData) - raw_size, 4);
    // Lowering the count ends the loop, since i + 1 now equals it, and frees the slot for the new
    // header. Embedding twice in the test leaves three sections, with the payload at 0x3000 again.
    --layout->section_count;
  }
  // The new header takes the room between the table and the first section's bytes.
  const std::size_t new_header = header_at(layout->section_count);
  // first_raw is the lowest file offset any section's bytes start at. Sections with a raw pointer
  // of 0 have no bytes in the file and are skipped.
  std::uint64_t first_raw = layout->size_of_headers;
  std::uint64_t image_end = 0;
  for (std::size_t i = 0; i < layout->section_count; ++i) {
    const std::uint32_t raw_start = read_u32(out, header_at(i) + kPointerToRawData);
    if (raw_start != 0) first_raw = std::min<std::uint64_t>(first_raw, raw_start);
    // Each section reaches its address plus the larger of its virtual and raw sizes. With two
    // 0x200-byte sections at 0x1000 and 0x2000, image_end is 0x2200, and aligned to 0x1000 the new
    // address is 0x3000.
    const std::uint64_t extent = std::max(read_u32(out, header_at(i) + kVirtualSize),
                                          read_u32(out, header_at(i) + kSizeOfRawData));
    image_end = std::max(image_end, read_u32(out, header_at(i) + kVirtualAddress) + extent);
  }
  // For two sections the table starts at 0x188, so the new header spans 0x1D8 to 0x200, below
  // 0x400. For 18 sections it would start at 0x458, past the first section's bytes.
  if (new_header + kSectionHeaderBytes > first_raw) {
    return EmbedRefusal{"its headers have no room for one more section"};
  }
  if (payload.size() > std::numeric_limits<std::uint32_t>::max() / 2) {
    return EmbedRefusal{"the catalog is too large for a section"};
  }
  const std::uint64_t address = align_up(image_end, layout->section_alignment);
  // With an 0x800-byte file and a file alignment of 0x200, the payload starts at 0x800 and its
  // padded size is 0x200, giving the 0xA00-byte file the test expects.
  const std::uint64_t raw_start = align_up(out.size(), layout->file_alignment);
  const std::uint64_t raw_size = align_up(payload.size(), layout->file_alignment);
  // The section fields and SizeOfImage are 32 bits wide, and write_le would silently drop the high
  // bits, so larger values are refused here.
  if (address + payload.size() > std::numeric_limits<std::uint32_t>::max() ||
      raw_start + raw_size > std::numeric_limits<std::uint32_t>::max()) {
    return EmbedRefusal{"the catalog would make the program too large"};
  }
  // Zeros pad the file out to the aligned start, then the payload is appended, then zeros pad it
  // to the aligned raw size.
  out.resize(raw_start, '\0');
  out += payload;
  out.resize(raw_start + raw_size, '\0');

  std::string header(kSectionHeaderBytes, '\0');
  std::copy(catalog::kPayloadSectionName.begin(), catalog::kPayloadSectionName.end(),
            header.begin());
  // VirtualSize holds the exact payload length, while SizeOfRawData holds the padded length, so a
  // finder reads exactly the payload.
  write_le(header, kVirtualSize, payload.size(), 4);
  write_le(header, kVirtualAddress, address, 4);
  write_le(header, kSizeOfRawData, raw_size, 4);
  write_le(header, kPointerToRawData, raw_start, 4);
  write_le(header, kCharacteristics, kPayloadSectionCharacteristics, 4);
  std::copy(header.begin(), header.end(), out.begin() + static_cast<std::ptrdiff_t>(new_header));
  // NumberOfSections is a 2-byte field.
  write_le(out, layout->coff_header + kNumberOfSections, layout->section_count + 1, 2);
  // SizeOfImage is the new section's end rounded up to the section alignment: 0x3000 plus a short
  // payload gives 0x4000.
  write_le(out, optional_header + kSizeOfImage,
           align_up(address + payload.size(), layout->section_alignment), 4);
  write_le(out, optional_header + kSizeOfInitializedData,
           read_u32(out, optional_header + kSizeOfInitializedData) + raw_size, 4);
  // The checksum is written last because it covers every other byte of the file as it now stands.
  write_le(out, optional_header + kCheckSum, pe_checksum(out, optional_header + kCheckSum), 4);
  return out;
}

std::variant<std::string, EmbedRefusal> embed_in_elf(std::string_view agent,
                                                     std::string_view payload) {
  // What follows the ELF's own contents is a payload put in before: it is replaced.
  const auto found = catalog::find_catalog_payload(agent);
  if (std::holds_alternative<catalog::ProgramImageDamaged>(found)) {
    return EmbedRefusal{"its ELF headers are damaged"};
  }
  const auto* before = std::get_if<std::string_view>(&found);
  // A payload found earlier lies at the end, so only the bytes before it are kept. Embedding twice
  // yields the agent plus the second payload only.
  std::string out(
      agent.substr(0, before != nullptr ? agent.size() - before->size() : agent.size()));
  out += payload;
  return out;
}

}  // namespace

std::variant<std::string, EmbedRefusal> embed_catalog_payload(std::string_view agent,
                                                              std::string_view payload) {
  // The file's first bytes choose the format. ELF also needs class byte 2 (64-bit) and data byte 1
  // (little-endian), so 32-bit or big-endian ELF files are refused along with anything else.
  if (agent.starts_with("MZ")) return embed_in_pe(agent, payload);
  if (agent.starts_with("\x7f"
                        "ELF") &&
      agent.size() > 5 && agent[4] == 2 && agent[5] == 1) {
    return embed_in_elf(agent, payload);
  }
  return EmbedRefusal{"it is neither a Windows nor a 64-bit Linux program"};
}

}  // namespace gamedetect::tools
