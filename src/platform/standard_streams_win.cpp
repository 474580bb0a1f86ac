// Standard streams on Windows.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <array>

#include "platform/standard_streams.h"

namespace gamedetect::platform {
namespace {

// The longest single ReadFile/WriteFile request; DWORD counts bytes.
constexpr std::size_t kMaxRequestBytes = 1u << 30;

void write_all(DWORD which, std::string_view bytes) {
  const HANDLE stream = ::GetStdHandle(which);
  while (!bytes.empty()) {
    const DWORD wanted = static_cast<DWORD>(std::min(bytes.size(), kMaxRequestBytes));
    DWORD written = 0;
    // ERROR_NO_DATA (the reader closed the pipe) and the like: the rest is lost.
    if (!::WriteFile(stream, bytes.data(), wanted, &written, nullptr) || written == 0) return;
    bytes.remove_prefix(written);
  }
}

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

void prepare_standard_streams() {
  // The streams are read and written through their handles, which never
  // translate; binary C runtime modes keep any other use of them the same
  // (no CR added before LF, 0x1A is data rather than end of input).
  ::_setmode(0, _O_BINARY);
  ::_setmode(1, _O_BINARY);
  ::_setmode(2, _O_BINARY);
}

ReadOutcome read_standard_input(std::span<char> buffer) {
  const HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
  const DWORD wanted = static_cast<DWORD>(std::min(buffer.size(), kMaxRequestBytes));
  DWORD got = 0;
  if (!::ReadFile(input, buffer.data(), wanted, &got, nullptr)) {
    // A pipe whose writer has closed reports ERROR_BROKEN_PIPE: that is the
    // ordinary end of the host's input, not a failure.
    if (::GetLastError() == ERROR_BROKEN_PIPE) return EndOfInput{};
    return ReadFailed{};
  }
  if (got == 0) return EndOfInput{};
  return BytesRead{got};
}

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

void write_standard_output(std::string_view bytes) { write_all(STD_OUTPUT_HANDLE, bytes); }

void write_standard_error(std::string_view bytes) { write_all(STD_ERROR_HANDLE, bytes); }

}  // namespace gamedetect::platform
