// The clocks on Linux and other POSIX systems.
#include <time.h>

#include <cstdint>

#include "platform/clocks.h"

namespace gamedetect::platform {
namespace {

// Seconds from 1601-01-01 to 1970-01-01, and 100-ns units per second.
constexpr std::int64_t kFiletimeEpochOffsetSeconds = 11644473600;
constexpr std::uint64_t kFiletimeUnitsPerSecond = 10'000'000;

}  // namespace

MonotonicInstant read_monotonic_clock() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return {static_cast<std::uint64_t>(now.tv_sec), static_cast<std::uint32_t>(now.tv_nsec)};
}

std::uint64_t read_system_clock_filetime() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const std::int64_t since_1601 =
      static_cast<std::int64_t>(now.tv_sec) + kFiletimeEpochOffsetSeconds;
  if (since_1601 < 0) return 0;
  return static_cast<std::uint64_t>(since_1601) * kFiletimeUnitsPerSecond +
         static_cast<std::uint64_t>(now.tv_nsec) / 100;
}

}  // namespace gamedetect::platform
