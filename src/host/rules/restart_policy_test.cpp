// The restart policy at the ends of its ranges; the shared table holds its ordinary rows.
#include "host/rules/restart_policy.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace gamedetect::host {
namespace {

TEST(HostRestartPolicy, NeverOverflows) {
  const RestartPolicy wide{UINT32_MAX, UINT32_MAX, UINT32_MAX, UINT32_MAX};
  // The wait stays at the longest; the count stops at its top.
  RestartDecision decision = decide_restart(wide, UINT32_MAX - 2, 0);
  EXPECT_FALSE(decision.give_up);
  EXPECT_EQ(decision.delay_ms, UINT32_MAX);
  decision = decide_restart(wide, UINT32_MAX, 0);
  EXPECT_TRUE(decision.give_up);
  EXPECT_EQ(decision.rapid_failures, UINT32_MAX);
  const RestartPolicy no_wait{0, 30'000, 60'000, UINT32_MAX};
  EXPECT_EQ(decide_restart(no_wait, 1'000'000, 1).delay_ms, 0u);
}

TEST(HostRestartPolicy, DefaultsAreTheDocumentedOnes) {
  const RestartPolicy defaults;
  EXPECT_EQ(defaults.initial_delay_ms, 500u);
  EXPECT_EQ(defaults.max_delay_ms, 30'000u);
  EXPECT_EQ(defaults.rapid_failure_ms, 60'000u);
  EXPECT_EQ(defaults.max_rapid_failures, 5u);
}

}  // namespace
}  // namespace gamedetect::host
