// The detector: commands applied, the scan cadence, the lines of a scan and the "scanAt" clock
// rule.
#include "agent/detector.h"

#include <chrono>
#include <utility>
#include <variant>

#include "scan/scan_processes.h"

namespace gamedetect::agent {
namespace {

// 1970-01-01 00:00 UTC as a FILETIME count, and FILETIME units per millisecond.
constexpr std::uint64_t kUnixEpochFiletime = 116444736000000000;
constexpr std::uint64_t kFiletimeUnitsPerMs = 10'000;

// Scans come faster while a game is played, to notice its end sooner.
constexpr std::chrono::seconds kPlayingInterval{5};
constexpr std::chrono::seconds kIdleInterval{10};

}  // namespace

std::uint64_t scan_at_from_filetime(std::uint64_t filetime) {
  if (filetime <= kUnixEpochFiletime) return 0;
  return (filetime - kUnixEpochFiletime) / kFiletimeUnitsPerMs;
}

std::uint64_t elapsed_ms(platform::MonotonicInstant start, platform::MonotonicInstant end) {
  if (end <= start) return 0;
  // A positive duration: the cast truncates it to whole milliseconds.
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(end - start).count());
}

ScanEnvironment ScanEnvironment::real() {
  return ScanEnvironment{
      .monotonic_now = platform::read_monotonic_clock,
      .system_filetime_now = platform::read_system_clock_filetime,
      .scan = [](const catalog::GameCatalog& catalog) { return scan::scan_processes(catalog); },
      .write = write_line,
  };
}

Detector::Detector(const catalog::GameCatalog& catalog, ScanEnvironment environment)
    : catalog_(catalog),
      environment_(std::move(environment)),
      detection_(catalog),
      next_scan_due_(environment_.monotonic_now()) {}

void Detector::apply(HostCommand command) {
  // The main loop ends at "shutdown" before anything else is done.
  if (std::holds_alternative<Shutdown>(command)) return;
  if (const auto* sleep = std::get_if<Sleep>(&command)) {
    switches_.asleep = sleep->asleep;
  } else if (auto* config = std::get_if<Config>(&command)) {
    switches_.detect = config->detect;
    switches_.identities = config->identities;
    if (config->resume) detection_.resume_session(std::move(*config->resume));
  }
  if (!switches_.asleep) next_scan_due_ = environment_.monotonic_now();
}

void Detector::scan_if_due() {
  if (!switches_.detect || switches_.asleep) return;
  if (environment_.monotonic_now() < next_scan_due_) return;
  scan_now();
}

void Detector::scan_now() {
  const platform::MonotonicInstant scan_start = environment_.monotonic_now();
  detection::ScanResult result = environment_.scan(catalog_);
  // "scanMs" covers the process scan alone.
  const std::uint64_t scan_ms = elapsed_ms(scan_start, environment_.monotonic_now());
  const std::uint64_t scan_at = scan_at_from_filetime(environment_.system_filetime_now());

  detection::UpdateReport report = detection_.update(std::move(result), scan_at);
  // A start or change names the session of the "diag" before it, so both carry the same
  // identities.
  const ReportedIdentities identities =
      switches_.identities ? ReportedIdentities(std::move(report.identities)) : std::nullopt;
  environment_.write(
      diag_message(report.summary, detection_.sequence(), scan_at, scan_ms, identities));
  if (const auto activity = activity_message(report.change, detection_.sequence(), identities)) {
    environment_.write(*activity);
  }

  // The next scan is counted from the end of this one.
  next_scan_due_ =
      environment_.monotonic_now() + (report.summary ? kPlayingInterval : kIdleInterval);
}

}  // namespace gamedetect::agent
