// The monotonic and the system clock, one .cpp per OS.
#pragma once

#include <chrono>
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

// Time arithmetic on instants goes through std::chrono. Both clocks count from
// boot, so 64-bit nanoseconds hold any instant (they last 292 years).

// The time from `earlier` to `later`; negative when `later` comes first.
constexpr std::chrono::nanoseconds operator-(MonotonicInstant later, MonotonicInstant earlier) {
  const auto since_origin = [](MonotonicInstant instant) {
    return std::chrono::seconds(static_cast<std::int64_t>(instant.seconds)) +
           std::chrono::nanoseconds(instant.nanoseconds);
  };
  return since_origin(later) - since_origin(earlier);
}

// The instant `duration` after `instant` (before it, for a negative duration).
constexpr MonotonicInstant operator+(MonotonicInstant instant, std::chrono::nanoseconds duration) {
  const std::chrono::nanoseconds since_origin = instant - MonotonicInstant{} + duration;
  const auto whole_seconds = std::chrono::floor<std::chrono::seconds>(since_origin);
  return {static_cast<std::uint64_t>(whole_seconds.count()),
          static_cast<std::uint32_t>((since_origin - whole_seconds).count())};
}

MonotonicInstant read_monotonic_clock();

// The current UTC time as a FILETIME count: 100-ns units since
// 1601-01-01 00:00 UTC; 0 for an earlier time.
std::uint64_t read_system_clock_filetime();

}  // namespace gamedetect::platform
