// Tests of embedding a catalog payload into a built agent's file, and of finding it there as
// the agent does.
#include "tools/catalog_embed.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <variant>

#include "catalog/catalog_payload.h"

namespace gamedetect::tools {
namespace {

using catalog::encode_catalog_payload;
using catalog::find_catalog_payload;
using catalog::find_payload_section;
using catalog::NoPayload;
using catalog::ProgramImageDamaged;

// A small PE32+ file: headers of 0x400 bytes, `sections` sections of one 0x200-byte block each.
std::string small_pe(int sections, bool signed_file = false) {
  std::string file(0x400 + 0x200 * sections, '\0');
  const auto put = [&file](std::size_t at, std::uint64_t value, int width) {
    for (int i = 0; i < width; ++i) file[at + i] = static_cast<char>(value >> (8 * i));
  };
  file[0] = 'M';
  file[1] = 'Z';
  put(0x3C, 0x80, 4);
  file.replace(0x80, 4, std::string("PE\0\0", 4));
  put(0x84, 0x8664, 2);
  put(0x86, sections, 2);
  put(0x94, 240, 2);  // optional header: 112 bytes and 16 directories
  const std::size_t optional = 0x98;
  put(optional, 0x20B, 2);
  put(optional + 32, 0x1000, 4);
  put(optional + 36, 0x200, 4);
  put(optional + 56, 0x1000 * (sections + 1), 4);
  put(optional + 60, 0x400, 4);
  put(optional + 108, 16, 4);
  if (signed_file) put(optional + 112 + 4 * 8 + 4, 0x100, 4);
  for (int i = 0; i < sections; ++i) {
    const std::size_t header = optional + 240 + 40 * i;
    file.replace(header, 5, ".text");
    put(header + 8, 0x200, 4);
    put(header + 12, 0x1000 * (i + 1), 4);
    put(header + 16, 0x200, 4);
    put(header + 20, 0x400 + 0x200 * i, 4);
  }
  return file;
}

TEST(EmbedCatalogPayload, PeGainsOneLastSectionAndEmbeddingAgainReplacesIt) {
  const std::string agent = small_pe(2);
  const std::string first = encode_catalog_payload("first");
  auto once = embed_catalog_payload(agent, first);
  ASSERT_TRUE(std::holds_alternative<std::string>(once));
  const std::string& one = std::get<std::string>(once);
  EXPECT_EQ(one.substr(0, 0x400 + 0x400).substr(0x400), agent.substr(0x400)) << "sections moved";
  const auto place = find_payload_section(std::string_view(one).substr(0, 0x400));
  ASSERT_TRUE(place.has_value());
  EXPECT_EQ(place->relative_address, 0x3000u);
  EXPECT_EQ(place->size, first.size());
  EXPECT_EQ(one.substr(0x800, first.size()), first);
  EXPECT_EQ(one.size(), 0xA00u);

  const std::string second = encode_catalog_payload("the second, longer document");
  auto twice = embed_catalog_payload(one, second);
  ASSERT_TRUE(std::holds_alternative<std::string>(twice));
  const std::string& two = std::get<std::string>(twice);
  const auto replaced = find_payload_section(std::string_view(two).substr(0, 0x400));
  ASSERT_TRUE(replaced.has_value());
  EXPECT_EQ(replaced->relative_address, 0x3000u);
  EXPECT_EQ(two.substr(0x800, second.size()), second);
  EXPECT_EQ(two.size(), 0xA00u);
  EXPECT_EQ(static_cast<unsigned char>(two[0x86]), 3) << "one payload section, not two";
}

TEST(EmbedCatalogPayload, RefusalsSayWhy) {
  const std::string payload = encode_catalog_payload("x");
  struct Case {
    const char* name;
    std::string agent;
    const char* reason_start;
  };
  for (const Case& c : {Case{"signed", small_pe(1, true), "it is signed"},
                        Case{"no room", small_pe(18), "its headers have no room"},
                        Case{"text", std::string("#!/bin/sh\n"), "it is neither"},
                        Case{"cut headers", small_pe(1).substr(0, 0x100), "its Windows program"}}) {
    const auto result = embed_catalog_payload(c.agent, payload);
    ASSERT_TRUE(std::holds_alternative<EmbedRefusal>(result)) << c.name;
    EXPECT_TRUE(std::get<EmbedRefusal>(result).reason.starts_with(c.reason_start))
        << c.name << ": " << std::get<EmbedRefusal>(result).reason;
  }
}

// A small ELF64 file: the header, one program header for the first 0x100 bytes, and a section
// header table of two entries at 0x100.
std::string small_elf() {
  std::string file(0x100 + 2 * 64, '\0');
  const auto put = [&file](std::size_t at, std::uint64_t value, int width) {
    for (int i = 0; i < width; ++i) file[at + i] = static_cast<char>(value >> (8 * i));
  };
  file.replace(0, 4,
               "\x7f"
               "ELF");
  file[4] = 2;
  file[5] = 1;
  put(32, 64, 8);     // program headers
  put(40, 0x100, 8);  // section headers
  put(54, 56, 2);
  put(56, 1, 2);
  put(58, 64, 2);
  put(60, 2, 2);
  put(64 + 8, 0, 8);
  put(64 + 32, 0x100, 8);
  return file;
}

TEST(EmbedCatalogPayload, ElfCarriesThePayloadAfterItsOwnContents) {
  const std::string agent = small_elf();
  // The agent's own contents end where the finder looks for a payload.
  EXPECT_TRUE(std::holds_alternative<NoPayload>(find_catalog_payload(agent)));
  const std::string payload = encode_catalog_payload("doc");
  auto once = embed_catalog_payload(agent, payload);
  ASSERT_TRUE(std::holds_alternative<std::string>(once));
  EXPECT_EQ(std::get<std::string>(once), agent + payload);
  const auto found = find_catalog_payload(std::get<std::string>(once));
  ASSERT_TRUE(std::holds_alternative<std::string_view>(found));
  EXPECT_EQ(std::get<std::string_view>(found), payload);
  const std::string other = encode_catalog_payload("another");
  auto twice = embed_catalog_payload(std::get<std::string>(once), other);
  EXPECT_EQ(std::get<std::string>(twice), agent + other);
}

// An agent finds its payload in its own image, whose first bytes tell its form: the whole file on
// Linux, the image as the loader mapped it (sections at their addresses, not at their places in
// the file) on Windows.
TEST(FindCatalogPayload, InTheProgramsOwnImage) {
  const std::string payload = encode_catalog_payload("doc");
  const std::string elf = small_elf();
  const std::string pe = std::get<std::string>(embed_catalog_payload(small_pe(2), payload));
  // The embedded PE as loaded: headers at 0, the payload section at its address 0x3000.
  std::string loaded(0x3000 + payload.size(), '\0');
  loaded.replace(0, 0x400, pe.substr(0, 0x400));
  loaded.replace(0x3000, payload.size(), pe.substr(0x800, payload.size()));
  struct Case {
    const char* name;
    std::string image;
    std::variant<NoPayload, std::string_view, ProgramImageDamaged> expected;
  };
  const Case cases[] = {
      {"elf with payload", elf + payload, std::string_view(payload)},
      {"elf without", elf, NoPayload{}},
      {"elf cut in its program headers", elf.substr(0, 80),
       ProgramImageDamaged{"shorter than its headers say"}},
      {"not elf", "#!/bin/sh\n" + std::string(64, ' '),
       ProgramImageDamaged{"not a 64-bit ELF file"}},
      {"loaded pe with payload", loaded, std::string_view(payload)},
      {"loaded pe without", small_pe(2), NoPayload{}},
      {"loaded pe cut in its section", loaded.substr(0, 0x3000 + 10),
       ProgramImageDamaged{"its catalog section lies outside the image"}},
  };
  for (const Case& c : cases) {
    const auto found = find_catalog_payload(c.image);
    ASSERT_EQ(found.index(), c.expected.index()) << c.name;
    if (const auto* bytes = std::get_if<std::string_view>(&found)) {
      EXPECT_EQ(*bytes, std::get<std::string_view>(c.expected)) << c.name;
    }
    if (const auto* damaged = std::get_if<ProgramImageDamaged>(&found)) {
      EXPECT_EQ(damaged->reason, std::get<ProgramImageDamaged>(c.expected).reason) << c.name;
    }
  }
}

}  // namespace
}  // namespace gamedetect::tools
