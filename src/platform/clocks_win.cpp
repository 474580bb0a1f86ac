// The clocks on Windows.
#include <windows.h>

#include <cstdint>

#include "platform/clocks.h"

namespace gamedetect::platform {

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

}  // namespace gamedetect::platform
