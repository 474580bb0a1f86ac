// This program's own image on Windows: the image the loader mapped, headers and sections as
// they lie in memory. Nothing is read from the file.
#include <windows.h>

#include "platform/own_image.h"

namespace gamedetect::platform {

// The loader's image stays; its pages are given back by whoever knows which were touched.
OwnImage::~OwnImage() = default;

void release_image_pages(std::string_view bytes) {
  SYSTEM_INFO system{};
  ::GetSystemInfo(&system);
  const WholePages pages = whole_pages_inside(bytes, system.dwPageSize);
  if (pages.size == 0) return;
  // Unlocking pages that were never locked takes them out of the working set (and reports
  // ERROR_NOT_LOCKED); the image keeps them, to be paged in again if touched.
  ::VirtualUnlock(reinterpret_cast<void*>(pages.first), pages.size);
}

std::variant<OwnImage, OwnImageUnreadable> map_own_image() {
  const auto* base = reinterpret_cast<const char*>(::GetModuleHandleW(nullptr));
  if (base == nullptr) return OwnImageUnreadable{"its own image is not loaded"};
  // The loader has checked the headers it mapped; they are whole, and SizeOfImage bounds the
  // mapped image.
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  return OwnImage(std::string_view(base, nt->OptionalHeader.SizeOfImage), nullptr, 0);
}

}  // namespace gamedetect::platform
