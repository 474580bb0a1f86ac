// The restart policy: how long to wait before the next start, and when to give up.
#include "host/rules/restart_policy.h"

#include <algorithm>

namespace gamedetect::host {

RestartDecision decide_restart(const RestartPolicy& policy, uint32_t rapid_failures_before,
                               uint64_t ran_ms) {
  const uint32_t rapid_failures =
      ran_ms < policy.rapid_failure_ms
          ? (rapid_failures_before == UINT32_MAX ? UINT32_MAX : rapid_failures_before + 1)
          : 0;
  if (rapid_failures >= policy.max_rapid_failures) return {true, 0, rapid_failures};
  // Doubled per rapid failure after the first; past max_delay_ms it stays there.
  uint64_t delay = policy.initial_delay_ms;
  for (uint32_t doublings = rapid_failures > 1 ? rapid_failures - 1 : 0;
       doublings > 0 && delay != 0 && delay < policy.max_delay_ms; --doublings) {
    delay *= 2;
  }
  return {false, static_cast<uint32_t>(std::min<uint64_t>(delay, policy.max_delay_ms)),
          rapid_failures};
}

}  // namespace gamedetect::host
