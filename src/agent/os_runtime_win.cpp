// Standard streams and clocks on Windows.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <algorithm>

#include "agent/os_runtime.h"

namespace gamedetect::agent {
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

void write_standard_output(std::string_view bytes) { write_all(STD_OUTPUT_HANDLE, bytes); }

void write_standard_error(std::string_view bytes) { write_all(STD_ERROR_HANDLE, bytes); }

MonotonicInstant read_monotonic_clock() {
  // The frequency is fixed at boot, so it is read once.
  static const std::uint64_t frequency = [] {
    LARGE_INTEGER value{};
    ::QueryPerformanceFrequency(&value);
    return static_cast<std::uint64_t>(value.QuadPart);
  }();
  LARGE_INTEGER counter{};
  ::QueryPerformanceCounter(&counter);
  const auto ticks = static_cast<std::uint64_t>(counter.QuadPart);
  // The remainder is below the frequency (at most a few GHz), so the product
  // stays far from overflowing.
  return {ticks / frequency,
          static_cast<std::uint32_t>((ticks % frequency) * 1'000'000'000u / frequency)};
}

std::uint64_t read_system_clock_filetime() {
  FILETIME now{};
  ::GetSystemTimePreciseAsFileTime(&now);
  return (static_cast<std::uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
}

}  // namespace gamedetect::agent
