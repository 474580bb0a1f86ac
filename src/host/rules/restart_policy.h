// When a dead agent is started again, and when a host stops trying: a pure function of the
// policy, the failures so far and how long the last run lasted.
#pragma once

#include <cstdint>

namespace gamedetect::host {

struct RestartPolicy {
  uint32_t initial_delay_ms = 500;     // wait before the first restart; doubled per rapid failure
  uint32_t max_delay_ms = 30'000;      // longest wait between restarts
  uint32_t rapid_failure_ms = 60'000;  // a run shorter than this is a rapid failure
  uint32_t max_rapid_failures = 5;     // give up after this many rapid failures in a row
};

struct RestartDecision {
  bool give_up = false;
  uint32_t delay_ms = 0;        // when !give_up: the wait before the next start
  uint32_t rapid_failures = 0;  // the count after this run, for the next call
};

// `rapid_failures_before` counts the runs in a row that each ended within rapid_failure_ms of
// their own start (a failed start and a run killed at the hello deadline are such runs); a run
// that lasted longer sets it back to 0. The wait doubles with each rapid failure after the
// first, up to max_delay_ms; at max_rapid_failures the host gives up.
RestartDecision decide_restart(const RestartPolicy& policy, uint32_t rapid_failures_before,
                               uint64_t ran_ms);

}  // namespace gamedetect::host
