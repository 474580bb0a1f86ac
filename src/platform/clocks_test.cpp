// Tests of this OS's monotonic clock and of time arithmetic on its instants.
#include "platform/clocks.h"

#include <gtest/gtest.h>

namespace gamedetect::platform {
namespace {

using namespace std::chrono_literals;

TEST(MonotonicClock, NeverGoesBackAndKeepsNanosecondsBelowASecond) {
  MonotonicInstant previous = read_monotonic_clock();
  for (int i = 0; i < 10'000; ++i) {
    const MonotonicInstant now = read_monotonic_clock();
    ASSERT_LT(now.nanoseconds, 1'000'000'000u);
    ASSERT_GE(now, previous);
    previous = now;
  }
}

struct ArithmeticCase {
  MonotonicInstant from;
  std::chrono::nanoseconds duration;
  MonotonicInstant to;
};

// Adding carries nanoseconds into whole seconds and borrows from them, and
// subtracting gives the same duration back.
TEST(MonotonicInstant, AddsAndSubtractsDurationsAcrossWholeSeconds) {
  const ArithmeticCase cases[] = {
      {{5, 999'999'999}, 1ns, {6, 0}},
      {{6, 0}, -1ns, {5, 999'999'999}},
      {{100, 300'000'000}, 10s, {110, 300'000'000}},
      {{5, 900'000'000}, 200ms, {6, 100'000'000}},
      {{7, 0}, -2s, {5, 0}},
      {{0, 0}, 0ns, {0, 0}},
  };
  for (const ArithmeticCase& c : cases) {
    EXPECT_EQ(c.from + c.duration, c.to) << c.duration.count();
    EXPECT_EQ(c.to - c.from, c.duration);
  }
}

}  // namespace
}  // namespace gamedetect::platform
