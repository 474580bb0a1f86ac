// The scan step at the end of each pass of the main loop, and the clock rules
// it reports with.
#pragma once

#include <cstdint>
#include <optional>

#include "agent/commands.h"
#include "lib/catalog.h"
#include "lib/identity.h"

namespace gamedetect::agent {

// "scanAt" from a FILETIME count: milliseconds since the Unix epoch, 0 for
// the epoch itself and any earlier time.
std::uint64_t scan_at_from_filetime(std::uint64_t filetime);

// Owns what scanning keeps between passes of the main loop. Detection is not
// wired in yet: no scan runs, and a resume hint is only held.
class ScanCycle {
 public:
  explicit ScanCycle(const lib::GameCatalog& catalog);

  // Takes over a session that the host handed back in "config".
  void resume_session(lib::ResumeHint hint);

  // Bookkeeping for a received line other than "shutdown", once it is applied.
  void on_line_received(ScanFlags flags);

  // The end of every pass: scans when a scan is due and allowed.
  void step(ScanFlags flags);

  const std::optional<lib::ResumeHint>& held_resume() const { return held_resume_; }

 private:
  std::optional<lib::ResumeHint> held_resume_;
};

}  // namespace gamedetect::agent
