// Tests of this OS's monotonic clock.
#include "platform/clocks.h"

#include <gtest/gtest.h>

namespace gamedetect::platform {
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

}  // namespace
}  // namespace gamedetect::platform
