// Tests of this OS's clocks as the scan cycle reads them.
#include "agent/os_runtime.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>

#include "agent/scan_cycle.h"

namespace gamedetect::agent {
namespace {

TEST(MonotonicClock, NeverGoesBackAndKeepsNanosecondsBelowASecond) {
  MonotonicInstant previous = read_monotonic_clock();
  for (int i = 0; i < 10'000; ++i) {
    const MonotonicInstant now = read_monotonic_clock();
    ASSERT_LT(now.nanoseconds, 1'000'000'000u);
    ASSERT_GE(now, previous);
    previous = now;
  }
}

// The system clock, turned into "scanAt", agrees with the standard library's
// clock of the current time.
TEST(SystemClock, GivesTheCurrentTimeAsScanAt) {
  const auto reference = [] {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
  };
  const std::uint64_t before = reference();
  const std::uint64_t scan_at = scan_at_from_filetime(read_system_clock_filetime());
  const std::uint64_t after = reference();
  // Allow for the two clocks being read at slightly different resolutions.
  EXPECT_GE(scan_at + 50, before);
  EXPECT_LE(scan_at, after + 50);
}

}  // namespace
}  // namespace gamedetect::agent
