// This program's own image on Windows: the image the loader mapped, headers and sections as
// they lie in memory. Nothing is read from the file.
#include <windows.h>

#include "platform/own_image.h"

namespace gamedetect::platform {

// The loader's image stays; its pages are given back by whoever knows which were touched.
OwnImage::~OwnImage() = default;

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
