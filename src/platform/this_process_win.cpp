// This process as Windows tells it.
#include <windows.h>
// shellapi.h needs the types of windows.h.
#include <shellapi.h>

#include "platform/this_process.h"
#include "platform/utf16.h"

namespace gamedetect::platform {

std::vector<std::string> command_line_arguments(int, char**) {
  // argv of main() went through the ANSI code page, which loses characters outside it.
  int count = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  std::vector<std::string> arguments;
  if (wide == nullptr) return arguments;
  for (int i = 1; i < count; ++i) {
    arguments.push_back(utf16_to_utf8(std::wstring_view(wide[i])));
  }
  ::LocalFree(wide);
  return arguments;
}

std::uint32_t current_process_id() { return ::GetCurrentProcessId(); }

void release_image_pages(std::string_view bytes) {
  SYSTEM_INFO system{};
  ::GetSystemInfo(&system);
  const auto page = static_cast<std::uintptr_t>(system.dwPageSize);
  const auto begin = reinterpret_cast<std::uintptr_t>(bytes.data());
  const std::uintptr_t first = (begin + page - 1) / page * page;
  const std::uintptr_t last = (begin + bytes.size()) / page * page;
  if (first >= last) return;
  // Unlocking pages that were never locked takes them out of the working set (and reports
  // ERROR_NOT_LOCKED); the image keeps them, to be paged in again if touched.
  ::VirtualUnlock(reinterpret_cast<void*>(first), last - first);
}

}  // namespace gamedetect::platform
