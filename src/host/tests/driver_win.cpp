// The test driver's OS part on Windows.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <chrono>
#include <cstdio>

#include "driver_os.h"

namespace gamedetect::host::testing {
namespace {
std::wstring to_wide(const std::string& text) {
  // Asks for the converted length first, then converts into a buffer of exactly that size; an
  // empty text yields an empty string.
  int size =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), size);
  return wide;
}
}  // namespace

std::optional<uint32_t> start_inheriting_child(const std::string& program,
                                               const std::string& args) {
  // What a careless host does: every inheritable handle of the process goes to the child.
  std::wstring line = L"\"" + to_wide(program) + L"\" " + to_wide(args);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  // CreateProcessW may modify the command line it is given, so it receives the writable buffer.
  // TRUE for bInheritHandles is what passes every inheritable handle to the child.
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                      nullptr, &startup, &info)) {
    return std::nullopt;
  }
  // Both handles are closed at once, so callers have only the pid and reopen the process by it.
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
  return info.dwProcessId;
}

std::optional<uint64_t> wait_until_gone(uint32_t pid, uint32_t timeout_ms) {
  auto start = std::chrono::steady_clock::now();
  HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, pid);
  // A pid that cannot be opened is treated as already gone, with 0 ms waited.
  if (!process) return 0;
  DWORD waited = WaitForSingleObject(process, timeout_ms);
  CloseHandle(process);
  if (waited != WAIT_OBJECT_0) return std::nullopt;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now() - start)
                                   .count());
}

std::string own_path() {
  wchar_t buffer[MAX_PATH * 2];
  DWORD n = GetModuleFileNameW(nullptr, buffer, MAX_PATH * 2);
  // n counts characters without the terminator, so the UTF-8 string sized by this first call has
  // none either.
  int size =
      WideCharToMultiByte(CP_UTF8, 0, buffer, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
  std::string path(static_cast<size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, buffer, static_cast<int>(n), path.data(), size, nullptr, nullptr);
  return path;
}

bool kill_process(uint32_t pid) {
  HANDLE process = OpenProcess(PROCESS_TERMINATE, FALSE, pid);
  if (!process) return false;
  // Opened with the terminate right only; the process ends with exit code 9.
  bool killed = TerminateProcess(process, 9);
  CloseHandle(process);
  return killed;
}

bool wait_handle_ready(intptr_t handle, uint32_t timeout_ms) {
  // A timeout of UINT32_MAX equals INFINITE and waits without limit.
  return WaitForSingleObject(reinterpret_cast<HANDLE>(handle), timeout_ms) == WAIT_OBJECT_0;
}

std::string native_path(const std::string& path) {
  // Relative paths pass through unchanged; "/tmp/x" becomes "Z:\tmp\x".
  if (path.empty() || path[0] != '/') return path;
  std::string windows = "Z:" + path;
  for (char& c : windows) {
    if (c == '/') c = '\\';
  }
  return windows;
}

void set_binary_stdio() {
  // Binary mode stops the C runtime from turning "\n" into "\r\n" on output, and back again on
  // input.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stdin), _O_BINARY);
}

}  // namespace gamedetect::host::testing
