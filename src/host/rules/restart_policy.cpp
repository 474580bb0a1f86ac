// The restart policy.
#include "host/rules/restart_policy.h"

namespace gamedetect::host {

RestartDecision decide_restart(const RestartPolicy& policy, uint32_t rapid_failures_before,
                               uint64_t ran_ms) {
  const uint32_t rapid = ran_ms < policy.rapid_failure_ms ? rapid_failures_before + 1 : 0;
  return {rapid >= policy.max_rapid_failures, policy.initial_delay_ms, rapid};
}

}  // namespace gamedetect::host
