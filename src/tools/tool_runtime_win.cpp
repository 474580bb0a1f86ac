// The tools' OS surface on Windows.
#include <windows.h>
// shellapi.h needs the types of windows.h.
#include <shellapi.h>

#include <algorithm>
#include <array>

#include "scan/utf16.h"
#include "tools/tool_runtime.h"

namespace gamedetect::tools {
namespace {

// Reads standard input until its end on a thread of its own, so that the main thread can
// wait for it with a timeout: a pipe handle cannot be waited on.
DWORD WINAPI drain_input(void*) {
  const HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
  std::array<char, 4096> buffer;
  DWORD got = 0;
  // ERROR_BROKEN_PIPE (the writer closed its end) and a read of 0 bytes are both the end.
  while (::ReadFile(input, buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr) &&
         got > 0) {
  }
  return 0;
}

// Closes the handle of the thread that drains standard input.
class ThreadHandle {
 public:
  explicit ThreadHandle(HANDLE handle) : handle_(handle) {}
  ThreadHandle(const ThreadHandle&) = delete;
  ThreadHandle& operator=(const ThreadHandle&) = delete;
  ~ThreadHandle() {
    if (handle_ != nullptr) ::CloseHandle(handle_);
  }
  HANDLE get() const { return handle_; }

 private:
  HANDLE handle_;
};

}  // namespace

std::vector<std::string> command_line_arguments(int, char**) {
  // argv of main() went through the ANSI code page, which loses characters outside it.
  int count = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  std::vector<std::string> arguments;
  if (wide == nullptr) return arguments;
  for (int i = 1; i < count; ++i) {
    arguments.push_back(scan::utf16_to_utf8(std::wstring_view(wide[i])));
  }
  ::LocalFree(wide);
  return arguments;
}

std::uint32_t current_process_id() { return ::GetCurrentProcessId(); }

void wait_for_end_of_input(std::optional<std::chrono::seconds> lifetime) {
  const ThreadHandle reader(::CreateThread(nullptr, 0, drain_input, nullptr, 0, nullptr));
  if (reader.get() == nullptr) return;
  DWORD wait_ms = INFINITE;
  if (lifetime) {
    // Beyond about 49 days the wait is cut short; a fake game never needs that long.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*lifetime).count();
    wait_ms = static_cast<DWORD>(std::min<long long>(ms, INFINITE - 1));
  }
  ::WaitForSingleObject(reader.get(), wait_ms);
  // The reader may still be blocked in ReadFile; the process ends around it.
}

}  // namespace gamedetect::tools
