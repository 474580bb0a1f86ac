// The monotonic and the system clock, one .cpp per OS.
#pragma once

#include <compare>
#include <cstdint>

namespace gamedetect::platform {

// A reading of the monotonic clock. Compares whole seconds first, then
// nanoseconds.
struct MonotonicInstant {
  std::uint64_t seconds = 0;
  std::uint32_t nanoseconds = 0;  // below 1,000,000,000

  auto operator<=>(const MonotonicInstant&) const = default;
};

MonotonicInstant read_monotonic_clock();

// The current UTC time as a FILETIME count: 100-ns units since
// 1601-01-01 00:00 UTC; 0 for an earlier time.
std::uint64_t read_system_clock_filetime();

}  // namespace gamedetect::platform
