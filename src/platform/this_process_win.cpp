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

}  // namespace gamedetect::platform
