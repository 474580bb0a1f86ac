// Tests of the scan cycle: its cadence, its lines and its clock rules.
#include "agent/scan_cycle.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <limits>
#include <string>
#include <vector>

namespace gamedetect::agent {
namespace {

// The FILETIME count at 1970-01-01, the same value as the cycle's own constant; each case below is
// built as an offset from it.
constexpr std::uint64_t kUnixEpoch = 116444736000000000;

// One input FILETIME and the "scanAt" that scan_at_from_filetime must give for it.
struct ScanAtCase {
  std::uint64_t filetime;
  std::uint64_t scan_at;
};

// Google Test prints a failing parameter with this, so a failure names only its input FILETIME.
void PrintTo(const ScanAtCase& c, std::ostream* out) { *out << "FILETIME " << c.filetime; }

class ScanAtTest : public ::testing::TestWithParam<ScanAtCase> {};

TEST_P(ScanAtTest, MillisecondsSinceTheUnixEpoch) {
  EXPECT_EQ(scan_at_from_filetime(GetParam().filetime), GetParam().scan_at);
}

// The first three cases take the early return for times at or before the epoch. The next three
// show the truncating division: 9,999 units is 0 ms and 10,000 units is 1 ms. In the dated case,
// 133485408001230000 minus the epoch is 17040672001230000 units, which divided by 10,000 gives
// 1704067200123. The maximum shows that subtracting before dividing keeps the result in range.
INSTANTIATE_TEST_SUITE_P(
    Cases, ScanAtTest,
    ::testing::Values(ScanAtCase{0, 0},                    // 1601
                      ScanAtCase{kUnixEpoch - 1, 0},       // just before 1970
                      ScanAtCase{kUnixEpoch, 0},           // the epoch itself
                      ScanAtCase{kUnixEpoch + 1, 0},       // 100 ns after: truncated
                      ScanAtCase{kUnixEpoch + 9'999, 0},   // just under 1 ms
                      ScanAtCase{kUnixEpoch + 10'000, 1},  // 1 ms
                      ScanAtCase{kUnixEpoch + 10'000'000, 1'000},
                      // 2024-01-01 00:00:00.123 UTC
                      ScanAtCase{133485408001230000, 1704067200123},
                      ScanAtCase{
                          std::numeric_limits<std::uint64_t>::max(),
                          (std::numeric_limits<std::uint64_t>::max() - kUnixEpoch) / 10'000}));

// The system clock, turned into "scanAt", agrees with the standard library's
// clock of the current time.
TEST(SystemClock, GivesTheCurrentTimeAsScanAt) {
  // Milliseconds since the Unix epoch from the standard clock, read before and after the agent's
  // reading so that the reading is bracketed between the two.
  const auto reference = [] {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
  };
  const std::uint64_t before = reference();
  const std::uint64_t scan_at = scan_at_from_filetime(platform::read_system_clock_filetime());
  const std::uint64_t after = reference();
  // Allow for the two clocks being read at slightly different resolutions.
  EXPECT_GE(scan_at + 50, before);
  EXPECT_LE(scan_at, after + 50);
}

// The first case borrows: 1 s and −800,000,000 ns become 0 s and 200,000,000 ns, so 200 ms. In the
// second, 999,999 ns truncates to 0. The third is 2 s plus 1 ms, 2001. An end before the start
// returns 0 at once.
TEST(ElapsedMs, TruncatesAndNeverGoesNegative) {
  EXPECT_EQ(elapsed_ms({5, 900'000'000}, {6, 100'000'000}), 200u);
  EXPECT_EQ(elapsed_ms({5, 0}, {5, 999'999}), 0u);
  EXPECT_EQ(elapsed_ms({5, 0}, {7, 1'000'000}), 2001u);
  EXPECT_EQ(elapsed_ms({7, 0}, {5, 0}), 0u);
}

// A scripted world: a clock moved by hand, scans that return what the test
// queued (and may take time), and the lines written.
class ScanCycleTest : public ::testing::Test {
 protected:
  // 1000 ms after the epoch in FILETIME units, so a first sighting gets scanAt 1000, and the lines
  // below show firstDetectedAt 1000 and the id "cs2-1000".
  static constexpr std::uint64_t kFiletimeAt1000Ms = kUnixEpoch + 1000 * 10'000;

  ScanCycleTest() {
    // One game with one executable name and no path suffixes, so a candidate for "cs2" always goes
    // to it.
    catalog_ = catalog::build_catalog_from_file({.games = {
                                                     {.game_id = "cs2",
                                                      .display_name = "Counter-Strike 2",
                                                      .executable_names = {"cs2.exe"}},
                                                 }});
  }

  // Every part of the environment reads or writes fixture fields through `this`, so a test moves
  // time and queues results by assigning them, and the fixture outlives each cycle it makes.
  ScanCycle make_cycle() {
    return ScanCycle(
        catalog_,
        ScanEnvironment{
            .monotonic_now = [this] { return now_; },
            .system_filetime_now = [this] { return filetime_; },
            .scan =
                [this](const catalog::GameCatalog&) {
                  // Counts the scan and moves the monotonic clock by scan_duration_ns_. That time
                  // falls between scan_now's two readings, so it becomes scanMs and pushes back
                  // the start of the next interval.
                  ++scans_;
                  now_.nanoseconds += scan_duration_ns_;
                  // With nothing queued, the scan sees no candidates at all.
                  if (results_.empty()) return detection::ScanResult(detection::ProcessSnapshot{});
                  detection::ScanResult next = results_.front();
                  results_.pop_front();
                  return next;
                },
            .write = [this](const AgentMessage& m) { lines_.push_back(encode_message(m)); },
        });
  }

  // Moves only the monotonic clock; filetime_, and with it scanAt, stays where it was.
  void advance_seconds(std::uint64_t seconds) { now_.seconds += seconds; }

  // The single candidate whose pid 7 and created 70 reappear as the identity
  // {"created":70,"pid":7} in the lines below.
  static detection::ScanResult cs2_running() {
    return detection::ProcessSnapshot{.candidates = {{.game_id = "cs2", .pid = 7, .created = 70}}};
  }

  catalog::GameCatalog catalog_;
  // The constructor makes the first scan due at this instant, 100 s, so an idle first scan puts
  // the next one at 110 s.
  platform::MonotonicInstant now_{100, 0};
  std::uint64_t filetime_ = kFiletimeAt1000Ms;
  std::uint32_t scan_duration_ns_ = 0;
  std::deque<detection::ScanResult> results_;
  int scans_ = 0;
  std::vector<std::string> lines_;
};

constexpr ScanFlags kOn{.detection_enabled = true, .asleep = false};
constexpr ScanFlags kOff{.detection_enabled = false, .asleep = false};
constexpr ScanFlags kAsleep{.detection_enabled = true, .asleep = true};
// The only flag set here that asks for identities in the lines.
constexpr ScanFlags kOnWithIdentities{
    .detection_enabled = true, .asleep = false, .report_identities = true};

// Here the kOff line still moves the due time, because only sleep stops that; step then returns
// early on the disabled flag. Once switched on, the first step scans, and with no session change
// it writes a lone diag.
TEST_F(ScanCycleTest, NothingIsScannedUntilDetectionIsSwitchedOn) {
  ScanCycle cycle = make_cycle();
  cycle.on_line_received(kOff);
  cycle.step(kOff);
  advance_seconds(60);
  cycle.step(kOff);
  EXPECT_EQ(scans_, 0);

  cycle.on_line_received(kOn);
  cycle.step(kOn);
  EXPECT_EQ(scans_, 1);
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_NE(lines_[0].find(R"("kind":"diag")"), std::string::npos);
}

// Each line makes a scan due at the unmoved clock, so each step scans: three scans and three
// diags.
TEST_F(ScanCycleTest, EveryLineBringsAScanAtOnceWhileAwake) {
  ScanCycle cycle = make_cycle();
  for (int line = 0; line < 3; ++line) {
    cycle.on_line_received(kOn);
    cycle.step(kOn);
  }
  EXPECT_EQ(scans_, 3);
  EXPECT_EQ(lines_.size(), 3u);
}

// The scan runs from 100.0 s to 100.3 s, so the next is due 10 s after its end, at 110.3 s; one
// nanosecond earlier, step does nothing.
TEST_F(ScanCycleTest, IdleScansFollowTenSecondsAfterTheEndOfTheLast) {
  ScanCycle cycle = make_cycle();
  scan_duration_ns_ = 300'000'000;  // the interval counts from the scan's end
  cycle.on_line_received(kOn);
  cycle.step(kOn);
  ASSERT_EQ(scans_, 1);
  EXPECT_EQ(cycle.next_scan_due(), (platform::MonotonicInstant{110, 300'000'000}));

  now_ = {110, 299'999'999};  // not yet
  cycle.step(kOn);
  EXPECT_EQ(scans_, 1);
  now_ = {110, 300'000'000};  // due
  cycle.step(kOn);
  EXPECT_EQ(scans_, 2);
}

// With no summary the first scan waits 10 s; with the summary after the second, the wait is 5 s
// from 100 s, since scans take no time here.
TEST_F(ScanCycleTest, PlayingScansFollowFiveSecondsApart) {
  ScanCycle cycle = make_cycle();
  results_ = {cs2_running(), cs2_running()};
  cycle.on_line_received(kOn);
  cycle.step(kOn);  // tentative: still idle, next in 10 s
  cycle.on_line_received(kOn);
  cycle.step(kOn);  // confirmed: playing
  ASSERT_EQ(scans_, 2);
  EXPECT_EQ(cycle.next_scan_due(), (platform::MonotonicInstant{105, 0}));
}

// While asleep, on_line_received leaves the due time alone and step returns at once, so 30 s pass
// with the due time unchanged at 110 s.
TEST_F(ScanCycleTest, SleepStopsScansAndLinesWhileAsleepDoNotMoveTheNextScan) {
  ScanCycle cycle = make_cycle();
  cycle.on_line_received(kOn);
  cycle.step(kOn);
  ASSERT_EQ(scans_, 1);
  const platform::MonotonicInstant due = cycle.next_scan_due();

  cycle.on_line_received(kAsleep);
  cycle.step(kAsleep);
  advance_seconds(30);
  cycle.on_line_received(kAsleep);
  cycle.step(kAsleep);
  EXPECT_EQ(scans_, 1);
  EXPECT_EQ(cycle.next_scan_due(), due);

  cycle.on_line_received(kOn);  // waking counts as a line: scan at once
  cycle.step(kOn);
  EXPECT_EQ(scans_, 2);
}

// The first sighting writes a diag at scanAt 1000. The confirming scan 5 s later writes its diag
// at 6000 and then the start line, both with sequence 1 and the same session id.
TEST_F(ScanCycleTest, StartWritesDiagThenActivityWithTheSameSession) {
  ScanCycle cycle = make_cycle();
  results_ = {cs2_running(), cs2_running()};
  cycle.on_line_received(kOn);
  cycle.step(kOn);
  filetime_ += 5000 * 10'000;  // 5 s later
  cycle.on_line_received(kOn);
  cycle.step(kOn);
  ASSERT_EQ(lines_.size(), 3u);
  EXPECT_EQ(lines_[1], R"({"displayName":"Counter-Strike 2","error":null,"firstDetectedAt":1000,)"
                       R"("gameId":"cs2","kind":"diag","localSessionId":"cs2-1000","scanAt":6000,)"
                       R"("scanMs":0,"sequence":1,"state":"playing","v":1})");
  EXPECT_EQ(lines_[2],
            R"({"displayName":"Counter-Strike 2","event":"start","firstDetectedAt":1000,)"
            R"("gameId":"cs2","kind":"activity","localSessionId":"cs2-1000","sequence":1,)"
            R"("v":1})");
}

// Two sightings start the session; a single empty scan keeps it (lines_[3]), and the second ends
// it with an idle diag and a stop line that share sequence 2.
TEST_F(ScanCycleTest, StopWritesIdleDiagThenStopWithTheSameSequence) {
  ScanCycle cycle = make_cycle();
  results_ = {cs2_running(), cs2_running(), detection::ProcessSnapshot{},
              detection::ProcessSnapshot{}};
  for (int scan = 0; scan < 4; ++scan) {
    cycle.on_line_received(kOn);
    cycle.step(kOn);
  }
  ASSERT_EQ(lines_.size(), 6u);  // diag, diag+start, diag, diag+stop
  EXPECT_NE(lines_[4].find(R"("sequence":2,"state":"idle")"), std::string::npos) << lines_[4];
  EXPECT_EQ(lines_[5], R"({"event":"stop","kind":"activity","sequence":2,"v":1})");
}

// 12,700,000 ns truncates to 12 ms, and the failed scan still gets its single diag line.
TEST_F(ScanCycleTest, ScanMsCoversTheScanAndAFailureStillGetsItsDiag) {
  ScanCycle cycle = make_cycle();
  scan_duration_ns_ = 12'700'000;
  results_ = {detection::ScanFailure{}};
  cycle.on_line_received(kOn);
  cycle.step(kOn);
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_NE(lines_[0].find(R"("error":null)"), std::string::npos);
  EXPECT_NE(lines_[0].find(R"("scanMs":12,)"), std::string::npos) << lines_[0];
}

// A FILETIME one unit before 1970 gives scanAt 0, which also ends the session id.
TEST_F(ScanCycleTest, AClockBefore1970GivesScanAtZeroAndAnIdEndingInZero) {
  ScanCycle cycle = make_cycle();
  filetime_ = kUnixEpoch - 1;
  results_ = {cs2_running(), cs2_running()};
  for (int scan = 0; scan < 2; ++scan) {
    cycle.on_line_received(kOn);
    cycle.step(kOn);
  }
  ASSERT_EQ(lines_.size(), 3u);
  EXPECT_NE(lines_[1].find(R"("localSessionId":"cs2-0","scanAt":0,)"), std::string::npos)
      << lines_[1];
}

// The first scan that sees pid 7 carries on the handed-back session, with its id and
// firstDetectedAt 42, and writes only a diag.
TEST_F(ScanCycleTest, AResumedSessionContinuesWithoutAStart) {
  ScanCycle cycle = make_cycle();
  cycle.resume_session({.game_id = "cs2",
                        .local_session_id = "host-session",
                        .first_detected_at = 42,
                        .identities = {{.pid = 7, .created = 70}}});
  EXPECT_TRUE(lines_.empty());  // a resume writes nothing
  results_ = {cs2_running()};
  cycle.on_line_received(kOn);
  cycle.step(kOn);
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_NE(lines_[0].find(R"("firstDetectedAt":42,"gameId":"cs2","kind":"diag",)"
                           R"("localSessionId":"host-session")"),
            std::string::npos)
      << lines_[0];
}

// The scan lists pid 9 first, but the lines list identities by pid, 7 before 9. The diag before
// any session has gameId null and an empty list, and the stop line carries none.
TEST_F(ScanCycleTest, OptedInTheDiagAndItsStartCarryTheSameIdentitiesAndStopNone) {
  ScanCycle cycle = make_cycle();
  const detection::ScanResult two =
      detection::ProcessSnapshot{.candidates = {{.game_id = "cs2", .pid = 9, .created = 90},
                                                {.game_id = "cs2", .pid = 7, .created = 70}}};
  results_ = {two, two, detection::ProcessSnapshot{}, detection::ProcessSnapshot{}};
  for (int scan = 0; scan < 4; ++scan) {
    cycle.on_line_received(kOnWithIdentities);
    cycle.step(kOnWithIdentities);
  }
  ASSERT_EQ(lines_.size(), 6u);  // diag, diag+start, diag, diag+stop
  const std::string identities = R"("identities":[{"created":70,"pid":7},{"created":90,"pid":9}],)";
  EXPECT_NE(lines_[0].find(R"("gameId":null,"identities":[],"kind":"diag")"), std::string::npos)
      << lines_[0];
  EXPECT_NE(lines_[1].find(identities), std::string::npos) << lines_[1];
  EXPECT_NE(lines_[2].find(identities), std::string::npos) << lines_[2];
  // Missed once: still the session's last identities.
  EXPECT_NE(lines_[3].find(identities), std::string::npos) << lines_[3];
  EXPECT_NE(lines_[4].find(R"("identities":[],)"), std::string::npos) << lines_[4];
  EXPECT_EQ(lines_[5], R"({"event":"stop","kind":"activity","sequence":2,"v":1})");
}

// Whether a line carries identities follows the flags of the step that wrote it, so the key is
// missing from lines written under kOn and returns with the next opted-in scan.
TEST_F(ScanCycleTest, TheOptInHoldsOnlyWhileTheFlagsSayIt) {
  ScanCycle cycle = make_cycle();
  results_ = {cs2_running(), cs2_running(), cs2_running()};
  cycle.on_line_received(kOnWithIdentities);
  cycle.step(kOnWithIdentities);
  cycle.on_line_received(kOn);  // a later "config" without it
  cycle.step(kOn);
  cycle.on_line_received(kOnWithIdentities);
  cycle.step(kOnWithIdentities);
  ASSERT_EQ(lines_.size(), 4u);  // diag, diag+start, diag
  EXPECT_NE(lines_[0].find(R"("identities":[])"), std::string::npos) << lines_[0];
  EXPECT_EQ(lines_[1].find("identities"), std::string::npos) << lines_[1];
  EXPECT_EQ(lines_[2].find("identities"), std::string::npos) << lines_[2];
  EXPECT_NE(lines_[3].find(R"("identities":[{"created":70,"pid":7}])"), std::string::npos)
      << lines_[3];
}

// With nothing seen in this scan, the diag still lists the two identities handed over in the
// resume, ordered by pid.
TEST_F(ScanCycleTest, AResumedSessionNotSeenAgainReportsTheIdentitiesItWasHanded) {
  ScanCycle cycle = make_cycle();
  cycle.resume_session({.game_id = "cs2",
                        .local_session_id = "host-session",
                        .first_detected_at = 42,
                        .identities = {{.pid = 8, .created = 80}, {.pid = 7, .created = 70}}});
  results_ = {detection::ProcessSnapshot{}};
  cycle.on_line_received(kOnWithIdentities);
  cycle.step(kOnWithIdentities);
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_NE(lines_[0].find(R"("identities":[{"created":70,"pid":7},{"created":80,"pid":8}],)"
                           R"("kind":"diag","localSessionId":"host-session")"),
            std::string::npos)
      << lines_[0];
}

}  // namespace
}  // namespace gamedetect::agent
