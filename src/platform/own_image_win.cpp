// The payload of this program on Windows: its catalog section, found through the section table
// of the image the loader mapped. Nothing is read from the file.
#include <windows.h>

#include <cstdint>
#include <optional>

#include "lib/catalog_payload.h"
#include "platform/own_image.h"
#include "platform/this_process.h"

namespace gamedetect::platform {

OwnPayload::~OwnPayload() {
  // Mapped pages go back to the image, to be paged in again only if touched.
  if (!bytes_.empty()) release_image_pages(bytes_);
}

std::variant<NoOwnPayload, OwnPayload, OwnImageUnreadable> find_own_payload() {
  const auto* base = reinterpret_cast<const char*>(::GetModuleHandleW(nullptr));
  // The loader has checked the headers it mapped; they are whole.
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  const std::string_view headers(base, nt->OptionalHeader.SizeOfHeaders);
  const std::optional<lib::SectionPlace> section = lib::find_payload_section(headers);
  if (!section) return NoOwnPayload{};
  if (std::uint64_t{section->relative_address} + section->size > nt->OptionalHeader.SizeOfImage) {
    return OwnImageUnreadable{"its catalog section lies outside the image"};
  }
  return OwnPayload(std::string_view(base + section->relative_address, section->size), nullptr, 0);
}

}  // namespace gamedetect::platform
