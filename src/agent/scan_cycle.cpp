// The scan step of the main loop and the "scanAt" clock rule.
#include "agent/scan_cycle.h"

#include <utility>

namespace gamedetect::agent {
namespace {

// 1970-01-01 00:00 UTC as a FILETIME count, and FILETIME units per millisecond.
constexpr std::uint64_t kUnixEpochFiletime = 116444736000000000;
constexpr std::uint64_t kFiletimeUnitsPerMs = 10'000;

}  // namespace

std::uint64_t scan_at_from_filetime(std::uint64_t filetime) {
  if (filetime <= kUnixEpochFiletime) return 0;
  return (filetime - kUnixEpochFiletime) / kFiletimeUnitsPerMs;
}

ScanCycle::ScanCycle(const lib::GameCatalog&) {}

void ScanCycle::resume_session(lib::ResumeHint hint) { held_resume_ = std::move(hint); }

void ScanCycle::on_line_received(ScanFlags) {}

void ScanCycle::step(ScanFlags) {}

}  // namespace gamedetect::agent
