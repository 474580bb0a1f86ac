// The scan step at the end of each pass of the main loop: when a scan is due,
// one process scan, the detection update and the "diag"/"activity" lines.
#pragma once

#include <cstdint>
#include <functional>

#include "agent/commands.h"
#include "agent/messages.h"
#include "catalog/catalog.h"
#include "detection/detection_state.h"
#include "detection/identity.h"
#include "detection/process_snapshot.h"
#include "platform/clocks.h"

namespace gamedetect::agent {

// "scanAt" from a FILETIME count: milliseconds since the Unix epoch, 0 for
// the epoch itself and any earlier time.
std::uint64_t scan_at_from_filetime(std::uint64_t filetime);

// Whole milliseconds from `start` to `end`, truncated; 0 if `end` is earlier.
std::uint64_t elapsed_ms(platform::MonotonicInstant start, platform::MonotonicInstant end);

// Where the scan cycle gets its time, its scans and sends its lines. The real
// one uses the OS clocks, the process scanner and standard output; tests
// script all four.
struct ScanEnvironment {
  std::function<platform::MonotonicInstant()> monotonic_now;
  std::function<std::uint64_t()> system_filetime_now;
  std::function<detection::ScanResult(const catalog::GameCatalog&)> scan;
  LineWriter write;

  static ScanEnvironment real();
};

// Owns the detection state and the time of the next scan. Main thread only.
class ScanCycle {
 public:
  // Scans with `catalog`, which must outlive the cycle; detection borrows it too.
  ScanCycle(const catalog::GameCatalog& catalog, ScanEnvironment environment);

  // Takes over a session that the host handed back in "config".
  void resume_session(detection::ResumeHint hint);

  // Bookkeeping for a received line other than "shutdown", once it is applied:
  // while awake, a scan is due at once.
  void on_line_received(ScanFlags flags);

  // The end of every pass: scans when detection is on, the agent is awake and
  // the scan is due.
  void step(ScanFlags flags);

  platform::MonotonicInstant next_scan_due() const { return next_scan_due_; }

 private:
  void scan_now(bool report_identities);

  const catalog::GameCatalog& catalog_;
  ScanEnvironment environment_;
  detection::DetectionState detection_;
  platform::MonotonicInstant next_scan_due_;
};

}  // namespace gamedetect::agent
