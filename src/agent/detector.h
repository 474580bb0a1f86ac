// The one owner of detection in the agent: the host's commands go to it, and at the end of
// each pass of the main loop it scans when a scan is due and writes "diag" and "activity".
#pragma once

#include <cstdint>
#include <functional>

#include "agent/commands.h"
#include "agent/messages.h"
#include "catalog/catalog.h"
#include "detection/detection_state.h"
#include "platform/clocks.h"

namespace gamedetect::agent {

// "scanAt" from a FILETIME count: milliseconds since the Unix epoch, 0 for
// the epoch itself and any earlier time.
std::uint64_t scan_at_from_filetime(std::uint64_t filetime);

// Whole milliseconds from `start` to `end`, truncated; 0 if `end` is earlier.
std::uint64_t elapsed_ms(platform::MonotonicInstant start, platform::MonotonicInstant end);

// Where the detector gets its time, its scans and sends its lines. The real
// one uses the OS clocks, the process scanner and standard output; tests
// script all four.
struct ScanEnvironment {
  std::function<platform::MonotonicInstant()> monotonic_now;
  std::function<std::uint64_t()> system_filetime_now;
  std::function<detection::ScanResult(const catalog::GameCatalog&)> scan;
  LineWriter write;

  static ScanEnvironment real();
};

// What the host has switched on or off, each named as its key in the commands; all start false.
struct Switches {
  bool detect = false;      // "config": scans run
  bool asleep = false;      // "sleep": scans wait, and lines bring none
  bool identities = false;  // "config": "diag" and "activity" carry "identities"
  bool operator==(const Switches&) const = default;
};

// Owns detection: the detection state, the switches the host sets and the time of the next
// scan. Applies every command but "shutdown", which ends the main loop. Main thread only.
class Detector {
 public:
  // Scans with `catalog`, which must outlive the detector; detection borrows it too.
  Detector(const catalog::GameCatalog& catalog, ScanEnvironment environment);

  // Applies one received line's command. "config" sets "detect" and "identities" anew and
  // hands its "resume", if any, to detection; "sleep" sets "asleep". Every line, ignored ones
  // too, then makes a scan due at once unless asleep. "shutdown" changes nothing here.
  void apply(HostCommand command);

  // The end of every pass of the main loop: scans when detection is on, the agent is awake
  // and the scan is due.
  void scan_if_due();

  // Read-only views, for tests.
  const Switches& switches() const { return switches_; }
  const detection::DetectionState& detection() const { return detection_; }
  platform::MonotonicInstant next_scan_due() const { return next_scan_due_; }

 private:
  void scan_now();

  const catalog::GameCatalog& catalog_;
  ScanEnvironment environment_;
  detection::DetectionState detection_;
  Switches switches_;
  platform::MonotonicInstant next_scan_due_;
};

}  // namespace gamedetect::agent
