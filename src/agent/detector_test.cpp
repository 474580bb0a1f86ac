// Tests of the detector: the commands it applies, its cadence, its lines and its clock rules.
#include "agent/detector.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace gamedetect::agent {
namespace {

// Tests the detector's two clock helpers, then drives a Detector through a scripted
// ScanEnvironment: a monotonic clock moved by hand, a fixed FILETIME, a queue of scan results and
// a vector of encoded lines. Each fixture test applies commands, calls scan_if_due, and checks the
// scan count, next_scan_due and the exact JSON lines written. ApplyCommandTest first sets the
// switches with one Config and one Sleep, then applies a single command and compares the switches
// and any session handed to detection. kUnixEpoch repeats the detector's epoch constant, so cases
// can be built relative to it.
constexpr std::uint64_t kUnixEpoch = 116444736000000000;

struct ScanAtCase {
  std::uint64_t filetime;
  std::uint64_t scan_at;
};

// Gives gtest a readable name for each parameter, so a failing case shows its FILETIME instead of
// raw struct bytes.
void PrintTo(const ScanAtCase& c, std::ostream* out) { *out << "FILETIME " << c.filetime; }

class ScanAtTest : public ::testing::TestWithParam<ScanAtCase> {};

TEST_P(ScanAtTest, MillisecondsSinceTheUnixEpoch) {
  EXPECT_EQ(scan_at_from_filetime(GetParam().filetime), GetParam().scan_at);
}

// Worked case: kUnixEpoch + 10'000'000 leaves 10'000'000 units, which divides by 10'000 to 1'000
// ms. The max case passes without wrapping because the epoch is subtracted before the division.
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
  // Milliseconds since the epoch from std::chrono::system_clock. Reading it before and after
  // brackets the FILETIME read, so scan_at has to fall between the two readings.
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

TEST(ElapsedMs, TruncatesAndNeverGoesNegative) {
  // Worked case: 6.1 s − 5.9 s = 0.2 s = 200 ms. The next case is 999'999 ns, which truncates to
  // 0. Then 2 s + 1 ms gives 2001. An end earlier than the start hits the end <= start guard and
  // gives 0.
  EXPECT_EQ(elapsed_ms({5, 900'000'000}, {6, 100'000'000}), 200u);
  EXPECT_EQ(elapsed_ms({5, 0}, {5, 999'999}), 0u);
  EXPECT_EQ(elapsed_ms({5, 0}, {7, 1'000'000}), 2001u);
  EXPECT_EQ(elapsed_ms({7, 0}, {5, 0}), 0u);
}

// A scripted world: a clock moved by hand, scans that return what the test
// queued (and may take time), and the lines written.
class DetectorTest : public ::testing::Test {
 protected:
  // 1000 ms × 10'000 FILETIME units per ms past the epoch, so every scanAt reads 1000 until a test
  // moves filetime_.
  static constexpr std::uint64_t kFiletimeAt1000Ms = kUnixEpoch + 1000 * 10'000;

  // The catalog holds one game, "cs2", matched by one executable name. Every candidate in these
  // tests uses that id.
  DetectorTest() {
    catalog_ = catalog::build_catalog_from_file({.games = {
                                                     {.game_id = "cs2",
                                                      .display_name = "Counter-Strike 2",
                                                      .executable_names = {"cs2.exe"}},
                                                 }});
  }

  // The lambdas capture this, so each Detector must not outlive the fixture. The scan lambda
  // counts the call and advances now_ by scan_duration_ns_, which makes scanMs and the next due
  // time see a scan that took time. An empty queue yields an empty snapshot, meaning nothing is
  // running.
  Detector make_detector() {
    return Detector(
        catalog_,
        ScanEnvironment{
            .monotonic_now = [this] { return now_; },
            .system_filetime_now = [this] { return filetime_; },
            .scan =
                [this](const catalog::GameCatalog&) {
                  ++scans_;
                  now_.nanoseconds += scan_duration_ns_;
                  if (results_.empty()) return detection::ScanResult(detection::ProcessSnapshot{});
                  detection::ScanResult next = results_.front();
                  results_.pop_front();
                  return next;
                },
            .write = [this](const AgentMessage& m) { lines_.push_back(encode_message(m)); },
        });
  }

  void advance_seconds(std::uint64_t seconds) { now_.seconds += seconds; }

  // One cs2 candidate with pid 7 and created 70. The identity expectations and the resume hints
  // below reuse these exact values.
  static detection::ScanResult cs2_running() {
    return detection::ProcessSnapshot{.candidates = {{.game_id = "cs2", .pid = 7, .created = 70}}};
  }

  catalog::GameCatalog catalog_;
  // The clock starts at 100 s, so the expected due times read 105 s when playing and 110 s when
  // idle.
  platform::MonotonicInstant now_{100, 0};
  std::uint64_t filetime_ = kFiletimeAt1000Ms;
  // Zero by default, so scanMs is 0 and the next scan falls due exactly one interval after the
  // scan started.
  std::uint32_t scan_duration_ns_ = 0;
  std::deque<detection::ScanResult> results_;
  int scans_ = 0;
  std::vector<std::string> lines_;
};

const Config kOn{.detect = true};
const Config kOff{.detect = false};
const Config kOnWithIdentities{.detect = true, .identities = true};
const Sleep kSleep{.asleep = true};
const Sleep kWake{.asleep = false};

TEST_F(DetectorTest, NothingIsScannedUntilDetectionIsSwitchedOn) {
  Detector detector = make_detector();
  // With detect off, scan_if_due returns at its first check, even after 60 s have passed.
  detector.apply(kOff);
  detector.scan_if_due();
  advance_seconds(60);
  detector.scan_if_due();
  EXPECT_EQ(scans_, 0);

  // Any applied command while awake sets next_scan_due_ to now, so this scan_if_due scans at once
  // without the clock moving.
  detector.apply(kOn);
  detector.scan_if_due();
  EXPECT_EQ(scans_, 1);
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_NE(lines_[0].find(R"("kind":"diag")"), std::string::npos);
}

TEST_F(DetectorTest, EveryLineBringsAScanAtOnceWhileAwake) {
  Detector detector = make_detector();
  // The clock never moves, yet each apply resets the due time to now, so three lines bring three
  // scans.
  for (int line = 0; line < 3; ++line) {
    detector.apply(kOn);
    detector.scan_if_due();
  }
  EXPECT_EQ(scans_, 3);
  EXPECT_EQ(lines_.size(), 3u);
}

TEST_F(DetectorTest, IdleScansFollowTenSecondsAfterTheEndOfTheLast) {
  Detector detector = make_detector();
  // Trace: the scan starts at 100 s and ends at 100.3 s. Adding the idle 10 s gives 110.3 s.
  scan_duration_ns_ = 300'000'000;  // the interval counts from the scan's end
  detector.apply(kOn);
  detector.scan_if_due();
  ASSERT_EQ(scans_, 1);
  EXPECT_EQ(detector.next_scan_due(), (platform::MonotonicInstant{110, 300'000'000}));

  now_ = {110, 299'999'999};  // not yet
  detector.scan_if_due();
  EXPECT_EQ(scans_, 1);
  now_ = {110, 300'000'000};  // due
  detector.scan_if_due();
  EXPECT_EQ(scans_, 2);
}

TEST_F(DetectorTest, PlayingScansFollowFiveSecondsApart) {
  Detector detector = make_detector();
  results_ = {cs2_running(), cs2_running()};
  detector.apply(kOn);
  // Only the second sighting makes the summary non-empty. The clock never moves, so the playing
  // interval lands at 100 + 5 = 105 s.
  detector.scan_if_due();  // tentative: still idle, next in 10 s
  detector.apply(kOn);
  detector.scan_if_due();  // confirmed: playing
  ASSERT_EQ(scans_, 2);
  EXPECT_EQ(detector.next_scan_due(), (platform::MonotonicInstant{105, 0}));
}

TEST_F(DetectorTest, SleepStopsScansAndLinesWhileAsleepDoNotMoveTheNextScan) {
  Detector detector = make_detector();
  detector.apply(kOn);
  detector.scan_if_due();
  ASSERT_EQ(scans_, 1);
  const platform::MonotonicInstant due = detector.next_scan_due();

  // While asleep, apply skips the reset of next_scan_due_, and scan_if_due returns at the asleep
  // check. The due time stays where the first scan left it.
  detector.apply(kSleep);
  detector.scan_if_due();
  advance_seconds(30);
  detector.apply(kSleep);
  detector.scan_if_due();
  EXPECT_EQ(scans_, 1);
  EXPECT_EQ(detector.next_scan_due(), due);

  // Sleep{false} clears asleep before the reset check in apply runs, so the due time becomes now.
  detector.apply(kWake);  // waking counts as a line: scan at once
  detector.scan_if_due();
  EXPECT_EQ(scans_, 2);
}

TEST_F(DetectorTest, StartWritesDiagThenActivityWithTheSameSession) {
  Detector detector = make_detector();
  results_ = {cs2_running(), cs2_running()};
  detector.apply(kOn);
  detector.scan_if_due();
  // 5000 ms × 10'000 units moves scanAt from 1000 to 6000. firstDetectedAt stays at 1000, the
  // first sighting, and the session id in the expected lines is built from it.
  filetime_ += 5000 * 10'000;  // 5 s later
  detector.apply(kOn);
  detector.scan_if_due();
  ASSERT_EQ(lines_.size(), 3u);
  // scan_now reads detection_.sequence() after update and passes it to both lines, so the diag and
  // the start carry the same sequence 1.
  EXPECT_EQ(lines_[1], R"({"displayName":"Counter-Strike 2","error":null,"firstDetectedAt":1000,)"
                       R"("gameId":"cs2","kind":"diag","localSessionId":"cs2-1000","scanAt":6000,)"
                       R"("scanMs":0,"sequence":1,"state":"playing","v":1})");
  EXPECT_EQ(lines_[2],
            R"({"displayName":"Counter-Strike 2","event":"start","firstDetectedAt":1000,)"
            R"("gameId":"cs2","kind":"activity","localSessionId":"cs2-1000","sequence":1,)"
            R"("v":1})");
}

TEST_F(DetectorTest, StopWritesIdleDiagThenStopWithTheSameSequence) {
  Detector detector = make_detector();
  results_ = {cs2_running(), cs2_running(), detection::ProcessSnapshot{},
              detection::ProcessSnapshot{}};
  for (int scan = 0; scan < 4; ++scan) {
    detector.apply(kOn);
    detector.scan_if_due();
  }
  // The stop raises the sequence to 2, and the idle diag written before the stop already carries
  // it.
  ASSERT_EQ(lines_.size(), 6u);  // diag, diag+start, diag, diag+stop
  EXPECT_NE(lines_[4].find(R"("sequence":2,"state":"idle")"), std::string::npos) << lines_[4];
  EXPECT_EQ(lines_[5], R"({"event":"stop","kind":"activity","sequence":2,"v":1})");
}

TEST_F(DetectorTest, ScanMsCoversTheScanAndAFailureStillGetsItsDiag) {
  Detector detector = make_detector();
  // 12.7 ms of scan time truncates to 12 in elapsed_ms.
  scan_duration_ns_ = 12'700'000;
  // A ScanFailure still passes through update and gets its diag. In this line "error" is null.
  results_ = {detection::ScanFailure{}};
  detector.apply(kOn);
  detector.scan_if_due();
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_NE(lines_[0].find(R"("error":null)"), std::string::npos);
  EXPECT_NE(lines_[0].find(R"("scanMs":12,)"), std::string::npos) << lines_[0];
}

TEST_F(DetectorTest, AClockBefore1970GivesScanAtZeroAndAnIdEndingInZero) {
  Detector detector = make_detector();
  // Just below the epoch, scan_at_from_filetime returns 0, so the session's firstDetectedAt is 0
  // and its id ends in "-0".
  filetime_ = kUnixEpoch - 1;
  results_ = {cs2_running(), cs2_running()};
  for (int scan = 0; scan < 2; ++scan) {
    detector.apply(kOn);
    detector.scan_if_due();
  }
  ASSERT_EQ(lines_.size(), 3u);
  EXPECT_NE(lines_[1].find(R"("localSessionId":"cs2-0","scanAt":0,)"), std::string::npos)
      << lines_[1];
}

TEST_F(DetectorTest, AResumedSessionContinuesWithoutAStart) {
  Detector detector = make_detector();
  // Handed back while detection is off.
  detector.apply(
      Config{.resume = detection::ResumeHint{.game_id = "cs2",
                                             .local_session_id = "host-session",
                                             .first_detected_at = 42,
                                             .identities = {{.pid = 7, .created = 70}}}});
  // apply never calls write; only scan_now writes lines.
  EXPECT_TRUE(lines_.empty());  // a resume writes nothing
  results_ = {cs2_running()};
  // The resumed identity (pid 7, created 70) matches cs2_running, so the first scan continues the
  // session and writes one diag with no start.
  detector.apply(kOn);
  detector.scan_if_due();
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_NE(lines_[0].find(R"("firstDetectedAt":42,"gameId":"cs2","kind":"diag",)"
                           R"("localSessionId":"host-session")"),
            std::string::npos)
      << lines_[0];
}

TEST_F(DetectorTest, OptedInTheDiagAndItsStartCarryTheSameIdentitiesAndStopNone) {
  Detector detector = make_detector();
  // The candidates come in pid order 9 then 7. The expected lines list 7 first.
  const detection::ScanResult two =
      detection::ProcessSnapshot{.candidates = {{.game_id = "cs2", .pid = 9, .created = 90},
                                                {.game_id = "cs2", .pid = 7, .created = 70}}};
  results_ = {two, two, detection::ProcessSnapshot{}, detection::ProcessSnapshot{}};
  for (int scan = 0; scan < 4; ++scan) {
    detector.apply(kOnWithIdentities);
    detector.scan_if_due();
  }
  ASSERT_EQ(lines_.size(), 6u);  // diag, diag+start, diag, diag+stop
  const std::string identities = R"("identities":[{"created":70,"pid":7},{"created":90,"pid":9}],)";
  // The first sighting is still tentative. The diag reports no game and an empty identities list,
  // not a missing key.
  EXPECT_NE(lines_[0].find(R"("gameId":null,"identities":[],"kind":"diag")"), std::string::npos)
      << lines_[0];
  EXPECT_NE(lines_[1].find(identities), std::string::npos) << lines_[1];
  EXPECT_NE(lines_[2].find(identities), std::string::npos) << lines_[2];
  // Missed once: still the session's last identities.
  EXPECT_NE(lines_[3].find(identities), std::string::npos) << lines_[3];
  // After the stop, the diag's identities are empty, and the stop line carries none at all.
  EXPECT_NE(lines_[4].find(R"("identities":[],)"), std::string::npos) << lines_[4];
  EXPECT_EQ(lines_[5], R"({"event":"stop","kind":"activity","sequence":2,"v":1})");
}

TEST_F(DetectorTest, TheOptInHoldsOnlyWhileTheFlagsSayIt) {
  Detector detector = make_detector();
  results_ = {cs2_running(), cs2_running(), cs2_running()};
  detector.apply(kOnWithIdentities);
  detector.scan_if_due();
  // Each Config sets identities anew, so kOn switches the opt-in off. The next lines lack the key
  // entirely.
  detector.apply(kOn);  // a later "config" without it
  detector.scan_if_due();
  detector.apply(kOnWithIdentities);
  detector.scan_if_due();
  // Four lines because the third scan only continues the session, adding a diag and no activity.
  ASSERT_EQ(lines_.size(), 4u);  // diag, diag+start, diag
  EXPECT_NE(lines_[0].find(R"("identities":[])"), std::string::npos) << lines_[0];
  EXPECT_EQ(lines_[1].find("identities"), std::string::npos) << lines_[1];
  EXPECT_EQ(lines_[2].find("identities"), std::string::npos) << lines_[2];
  EXPECT_NE(lines_[3].find(R"("identities":[{"created":70,"pid":7}])"), std::string::npos)
      << lines_[3];
}

TEST_F(DetectorTest, AResumedSessionNotSeenAgainReportsTheIdentitiesItWasHanded) {
  Detector detector = make_detector();
  detector.apply(Config{.resume = detection::ResumeHint{
                            .game_id = "cs2",
                            .local_session_id = "host-session",
                            .first_detected_at = 42,
                            .identities = {{.pid = 8, .created = 80}, {.pid = 7, .created = 70}}}});
  // The snapshot does not show the resumed session. The diag still reports the handed identities,
  // listed with pid 7 before pid 8.
  results_ = {detection::ProcessSnapshot{}};
  detector.apply(kOnWithIdentities);
  detector.scan_if_due();
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_NE(lines_[0].find(R"("identities":[{"created":70,"pid":7},{"created":80,"pid":8}],)"
                           R"("kind":"diag","localSessionId":"host-session")"),
            std::string::npos)
      << lines_[0];
}

// The switches after one command, and the session it handed to detection, if any.
struct ApplyCase {
  // Used only as the test's name and by PrintTo.
  std::string name;
  HostCommand command;
  Switches before;
  Switches after;
  // The ResumeHint expected to end up as detection's current session, or none.
  std::optional<detection::ResumeHint> handed;
};

void PrintTo(const ApplyCase& c, std::ostream* out) { *out << c.name; }

// The session that detection took over, as the hint that handed it.
std::optional<detection::ResumeHint> handed_session(const detection::DetectionState& detection) {
  if (!detection.current_game_id()) return std::nullopt;
  const detection::GameSession& session = detection.sessions().at(*detection.current_game_id());
  return detection::ResumeHint{session.game_id, session.local_session_id, session.first_detected_at,
                               session.identities};
}

class ApplyCommandTest : public ::testing::TestWithParam<ApplyCase> {};

TEST_P(ApplyCommandTest, Applies) {
  const catalog::GameCatalog catalog = catalog::build_catalog_from_file({});
  // Only monotonic_now is scripted. The test only calls apply, which never scans or writes.
  Detector detector(catalog, ScanEnvironment{.monotonic_now = [] {
                      return platform::MonotonicInstant{100, 0};
                    }});
  const Switches& before = GetParam().before;
  // Config comes first because it leaves asleep alone. The Sleep that follows then sets asleep
  // from before without touching the other two switches.
  detector.apply(Config{.detect = before.detect, .identities = before.identities});
  detector.apply(Sleep{before.asleep});
  ASSERT_EQ(detector.switches(), before);

  detector.apply(GetParam().command);
  EXPECT_EQ(detector.switches(), GetParam().after);
  EXPECT_EQ(handed_session(detector.detection()), GetParam().handed);
}

// "g" is not in the empty catalog, yet the cases below expect detection to take this hint over as
// its current session.
const detection::ResumeHint kHint{"g", "g-1", 1, {{7, 8}}};

INSTANTIATE_TEST_SUITE_P(
    Cases, ApplyCommandTest,
    ::testing::Values(
        ApplyCase{"ShutdownLeavesWithFlagsUntouched", Shutdown{}, {true, true}, {true, true}, {}},
        ApplyCase{"SleepTrue", Sleep{true}, {true, false}, {true, true}, {}},
        ApplyCase{"SleepFalseWakes", Sleep{false}, {true, true}, {true, false}, {}},
        ApplyCase{"ConfigOnWhileAsleep", Config{true, {}}, {false, true}, {true, true}, {}},
        ApplyCase{"ConfigOff", Config{false, {}}, {true, false}, {false, false}, {}},
        ApplyCase{"ConfigHandsOnItsHint", Config{true, kHint}, {}, {true, false}, kHint},
        ApplyCase{"ConfigOffStillHandsOnItsHint",
                  Config{false, kHint},
                  {true, false},
                  {false, false},
                  kHint},
        ApplyCase{"IgnoredChangesNothing", Ignored{}, {true, true}, {true, true}, {}},
        // Every "config" sets the opt-in; nothing else touches it.
        ApplyCase{"ConfigOptsIn", Config{true, {}, true}, {}, {true, false, true}, {}},
        ApplyCase{"ConfigWithoutItOptsOut",
                  Config{true, kHint},
                  {true, false, true},
                  {true, false, false},
                  kHint},
        ApplyCase{"SleepKeepsIt", Sleep{true}, {true, false, true}, {true, true, true}, {}},
        ApplyCase{"IgnoredKeepsIt", Ignored{}, {false, false, true}, {false, false, true}, {}}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace gamedetect::agent
