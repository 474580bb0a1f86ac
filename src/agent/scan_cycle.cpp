// The scan step of the main loop, its cadence and the "scanAt" clock rule.
#include "agent/scan_cycle.h"

#include <utility>

#include "scan/scan_processes.h"

namespace gamedetect::agent {
namespace {

// 1970-01-01 00:00 UTC as a FILETIME count, and FILETIME units per millisecond.
constexpr std::uint64_t kUnixEpochFiletime = 116444736000000000;
constexpr std::uint64_t kFiletimeUnitsPerMs = 10'000;

// Scans come faster while a game is played, to notice its end sooner.
constexpr std::uint64_t kPlayingIntervalSeconds = 5;
constexpr std::uint64_t kIdleIntervalSeconds = 10;

}  // namespace

std::uint64_t scan_at_from_filetime(std::uint64_t filetime) {
  if (filetime <= kUnixEpochFiletime) return 0;
  return (filetime - kUnixEpochFiletime) / kFiletimeUnitsPerMs;
}

std::uint64_t elapsed_ms(platform::MonotonicInstant start, platform::MonotonicInstant end) {
  if (end <= start) return 0;
  std::uint64_t seconds = end.seconds - start.seconds;
  std::int64_t nanoseconds = std::int64_t{end.nanoseconds} - std::int64_t{start.nanoseconds};
  if (nanoseconds < 0) {
    seconds -= 1;
    nanoseconds += 1'000'000'000;
  }
  return seconds * 1000 + static_cast<std::uint64_t>(nanoseconds) / 1'000'000;
}

ScanEnvironment ScanEnvironment::real() {
  return ScanEnvironment{
      .monotonic_now = platform::read_monotonic_clock,
      .system_filetime_now = platform::read_system_clock_filetime,
      .scan = [](const lib::GameCatalog& catalog) { return scan::scan_processes(catalog); },
      .write = write_line,
  };
}

ScanCycle::ScanCycle(const lib::GameCatalog& catalog, ScanEnvironment environment)
    : catalog_(catalog),
      environment_(std::move(environment)),
      detection_(catalog),
      next_scan_due_(environment_.monotonic_now()) {}

void ScanCycle::resume_session(lib::ResumeHint hint) { detection_.resume_session(std::move(hint)); }

void ScanCycle::on_line_received(ScanFlags flags) {
  if (!flags.asleep) next_scan_due_ = environment_.monotonic_now();
}

void ScanCycle::step(ScanFlags flags) {
  if (!flags.detection_enabled || flags.asleep) return;
  if (environment_.monotonic_now() < next_scan_due_) return;
  scan_now(flags.report_identities);
}

void ScanCycle::scan_now(bool report_identities) {
  const platform::MonotonicInstant scan_start = environment_.monotonic_now();
  lib::ScanResult result = environment_.scan(catalog_);
  // "scanMs" covers the process scan alone.
  const std::uint64_t scan_ms = elapsed_ms(scan_start, environment_.monotonic_now());
  const std::uint64_t scan_at = scan_at_from_filetime(environment_.system_filetime_now());

  const lib::SessionChange change = detection_.update(std::move(result), scan_at);
  const std::optional<lib::SessionSummary> summary = detection_.current_summary();
  // A start or change names the session of the "diag" before it, so both
  // carry the same identities.
  const ReportedIdentities identities =
      report_identities ? ReportedIdentities(detection_.current_identities()) : std::nullopt;
  write_diag(environment_.write, summary, detection_.sequence(), scan_at, scan_ms, identities);
  write_activity(environment_.write, change, detection_.sequence(), identities);

  // The next scan is counted from the end of this one.
  platform::MonotonicInstant next = environment_.monotonic_now();
  next.seconds += summary ? kPlayingIntervalSeconds : kIdleIntervalSeconds;
  next_scan_due_ = next;
}

}  // namespace gamedetect::agent
