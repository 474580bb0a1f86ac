// Fuzzes the detection state machine with scripts of snapshots, failures and resumes.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "catalog/catalog.h"
#include "detection/detection_invariants.h"
#include "detection/detection_state.h"

namespace gamedetect {
namespace {

using detection::DetectionState;
using detection::IdentitySet;
using detection::ProcessIdentity;
using detection::SessionChange;

// Catalogued games, and "CS2", which no record holds and which sorts before
// all of them. Few games, pids and creation times, so that scripts keep
// meeting the same games and identities.
constexpr std::array<std::string_view, 5> kGamePool = {"apex", "cs2", "dota2", "valorant", "CS2"};
// Pids are drawn from 1 to this value, while run_snapshot draws the foreground pid from 0 to one
// past it, so 0 and 7 can name a foreground process that is no candidate.
constexpr std::uint32_t kLargestPid = 6;
constexpr std::uint64_t kLargestCreated = 2;
// At most this many draws per snapshot; draws that repeat a pid are dropped, so a snapshot may
// hold fewer candidates than were drawn.
constexpr int kMostCandidates = 6;
// check_failure expects the first and second consecutive failures to only raise the count, and
// this one to clear everything: with failed at 2, 2 + 1 < 3 is false, so the clearing branch is
// taken.
constexpr std::uint8_t kFailuresThatClear = 3;

// Aborting turns a broken property into a crash, which the fuzzer reports and keeps as an input.
void require(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "broken: %s\n", what);
  std::abort();
}

// Parsed once in a function-local static and shared by every DetectionState the fuzzer builds and
// by check_change's lookup, so both judge games by the same catalog.
const catalog::GameCatalog& fuzzed_catalog() {
  static const catalog::GameCatalog loaded = [] {
    auto parsed = catalog::parse_catalog(catalog::embedded_catalog_text());
    require(std::holds_alternative<catalog::GameCatalog>(parsed), "embedded catalog does not load");
    return std::get<catalog::GameCatalog>(std::move(parsed));
  }();
  return loaded;
}

// Flattens a set into (pid, created) pairs in sorted order, so two sets holding the same
// identities compare equal whatever order the set iterates in.
std::vector<std::pair<std::uint32_t, std::uint64_t>> sorted(const IdentitySet& identities) {
  std::vector<std::pair<std::uint32_t, std::uint64_t>> out;
  for (const ProcessIdentity& identity : identities)
    out.emplace_back(identity.pid, identity.created);
  std::sort(out.begin(), out.end());
  return out;
}

// A comparable copy of everything the tracker holds.
struct SessionView {
  std::string local_session_id;
  std::vector<std::pair<std::uint32_t, std::uint64_t>> identities;
  std::uint64_t first_detected_at = 0;
  // Defaults to tentative; view_of overwrites it with the session's phase.
  detection::SessionPhase phase = detection::SessionPhase::kTentative;

  // kMissed counts as confirmed: only a tentative session is excluded from eligibility and from
  // the identity-overlap rule in check_snapshot.
  bool confirmed() const { return phase != detection::SessionPhase::kTentative; }
  bool operator==(const SessionView&) const = default;
};

// Defaulted equality lets check_failure and check_resume demand that nothing but the expected
// fields changed.
struct StateView {
  std::optional<std::string> current;
  std::optional<std::string> pending;
  std::uint8_t streak = 0;
  std::uint8_t failed = 0;
  std::uint64_t sequence = 0;
  std::map<std::string, SessionView> sessions;

  bool operator==(const StateView&) const = default;
};

// Aggregate initialisation follows field order: current, pending, streak, failed, sequence, then
// an empty map filled below.
StateView view_of(const DetectionState& state) {
  StateView view{state.current_game_id(),   state.pending_foreground_game_id(),
                 state.foreground_streak(), state.failed_scans(),
                 state.sequence(),          {}};
  // Copying sessions into a std::map orders them by game id, so views compare equal regardless of
  // the tracker's own container order.
  for (const auto& [game_id, session] : state.sessions()) {
    view.sessions[game_id] = SessionView{session.local_session_id, sorted(session.identities),
                                         session.first_detected_at, session.phase};
  }
  return view;
}

// Comparing as unsigned bytes makes uppercase sort first: 'C' (0x43) is below 'a' (0x61), so "CS2"
// is the lowest id in the pool.
bool byte_wise_less(std::string_view a, std::string_view b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
  });
}

// The expected streak stops at 255 rather than wrapping to 0.
std::uint8_t saturating_increment(std::uint8_t value) {
  return value == 255 ? value : static_cast<std::uint8_t>(value + 1);
}

// The reported identities are the first of the current session's in the order
// (created, pid), at most kMaxReportedIdentities, and none without a summary.
void check_reported_identities(const DetectionState& state) {
  const std::vector<ProcessIdentity> reported = state.current_identities();
  if (!state.current_summary()) {
    require(reported.empty(), "identities reported without a summary");
    return;
  }
  // Pairs hold (created, pid) so std::sort orders by creation first: (pid 5, created 0) comes
  // before (pid 2, created 1).
  std::vector<std::pair<std::uint64_t, std::uint32_t>> held;
  // at() throws if a summary exists while the current game has no session, which also ends the run
  // as a crash.
  for (const ProcessIdentity& identity : state.sessions().at(*state.current_game_id()).identities)
    held.emplace_back(identity.created, identity.pid);
  std::sort(held.begin(), held.end());
  // std::min keeps resize from padding when the session holds fewer identities than the cap.
  held.resize(std::min(held.size(), detection::kMaxReportedIdentities));
  std::vector<std::pair<std::uint64_t, std::uint32_t>> got;
  for (const ProcessIdentity& identity : reported) got.emplace_back(identity.created, identity.pid);
  require(got == held, "reported identities are not the session's first in order");
}

// What every update must respect, whatever the step was.
void check_change(const StateView& before, const DetectionState& state,
                  const SessionChange& change) {
  const StateView after = view_of(state);
  require(!detection::first_broken_invariant(state).has_value(), "an invariant is broken");
  require(after.sequence >= before.sequence, "sequence went down");
  // Each move of the current game counts once, idle included: current apex at sequence 4 moving to
  // none must give 5; staying put must keep 4.
  const bool moved = after.current != before.current;
  require(after.sequence == before.sequence + (moved ? 1 : 0),
          "sequence did not count exactly the moves of the current game");

  check_reported_identities(state);
  const auto summary = state.current_summary();
  // A summary exists exactly when the current game has a catalog record; current "CS2" must yield
  // none.
  const bool recorded =
      after.current && catalog::find_game_by_id(fuzzed_catalog(), *after.current) != nullptr;
  require(summary.has_value() == recorded, "summary present without a current catalogued game");
  if (summary) {
    const SessionView& session = after.sessions.at(*after.current);
    require(summary->game_id == *after.current && summary->sequence == after.sequence &&
                summary->local_session_id == session.local_session_id &&
                summary->first_detected_at == session.first_detected_at,
            "summary does not match the state");
  }

  // Start is idle to a game, Change is one game to another, Stop is a game to idle; each carries
  // the summary just checked.
  if (const auto* start = std::get_if<detection::Start>(&change)) {
    require(!before.current && after.current, "Start without a move from idle");
    require(summary && start->summary == *summary, "Start carries another summary");
  } else if (const auto* next = std::get_if<detection::Change>(&change)) {
    require(before.current && after.current && moved, "Change without a move between games");
    require(summary && next->summary == *summary, "Change carries another summary");
  } else if (std::holds_alternative<detection::Stop>(change)) {
    require(before.current && !after.current, "Stop while not moving to idle");
  } else {
    // The one move that is not reported: to a game without a catalog record.
    require(!moved || (after.current && !summary), "NoChange while the current game moved");
  }
}

void check_failure(const StateView& before, const DetectionState& state) {
  const StateView after = view_of(state);
  // The sum is computed as int, so a count of 255 cannot wrap; failed 0 or 1 means the count rises
  // and the rest of the view must stay equal.
  if (before.failed + 1 < kFailuresThatClear) {
    StateView expected = before;
    expected.failed = static_cast<std::uint8_t>(before.failed + 1);
    require(after == expected, "a first or second failure changed more than the count");
    return;
  }
  require(after.sessions.empty() && !after.current && !after.pending && after.streak == 0 &&
              after.failed == 0,
          "a third failure did not clear everything");
}

using PresentGames = std::map<std::string, IdentitySet>;

// The session step and the choice of the current game after a snapshot.
void check_snapshot(const StateView& before, const DetectionState& state,
                    const detection::ProcessSnapshot& snapshot, const PresentGames& present,
                    std::uint64_t scan_at) {
  const StateView after = view_of(state);
  require(after.failed == 0, "a snapshot did not reset the failure count");

  // Each present game must own a session holding exactly the identities this scan saw for it.
  for (const auto& [game_id, identities] : present) {
    const auto found = after.sessions.find(game_id);
    require(found != after.sessions.end(), "a present game has no session");
    const SessionView& session = found->second;
    require(session.identities == sorted(identities), "a present game's identities not taken");
    const auto old = before.sessions.find(game_id);
    // A tentative session always continues; a confirmed or missed one continues only if it shares
    // at least one (pid, created) pair with this scan.
    bool continues = old != before.sessions.end() && !old->second.confirmed();
    if (old != before.sessions.end() && old->second.confirmed()) {
      for (const auto& identity : old->second.identities) {
        continues = continues || identities.contains({identity.first, identity.second});
      }
    }
    if (continues) {
      require(session.phase == detection::SessionPhase::kConfirmed &&
                  session.local_session_id == old->second.local_session_id &&
                  session.first_detected_at == old->second.first_detected_at,
              "a continued session was not refreshed");
    } else {
      // A new session is named from the game and the scan time, e.g. "apex-1700000000000", and
      // dated at that scan.
      require(session.phase == detection::SessionPhase::kTentative &&
                  session.local_session_id == game_id + "-" + std::to_string(scan_at) &&
                  session.first_detected_at == scan_at,
              "a new session was not opened from this scan");
    }
  }
  // A game missing from the scan loses a tentative or missed session; a confirmed one survives
  // once as kMissed and is dropped by the next absent scan.
  for (const auto& [game_id, old] : before.sessions) {
    if (present.contains(game_id)) continue;
    const auto found = after.sessions.find(game_id);
    if (old.phase != detection::SessionPhase::kConfirmed) {
      require(found == after.sessions.end(), "an absent session was kept too long");
    } else {
      SessionView missed = old;
      missed.phase = detection::SessionPhase::kMissed;
      require(found != after.sessions.end() && found->second == missed,
              "a confirmed absent session was not kept with one miss");
    }
  }
  for (const auto& [game_id, session] : after.sessions) {
    require(present.contains(game_id) || before.sessions.contains(game_id),
            "a session appeared from nowhere");
  }

  // Eligible games are the confirmed or missed sessions, gathered in game id order.
  std::vector<std::string> eligible;
  for (const auto& [game_id, session] : after.sessions) {
    if (session.confirmed()) eligible.push_back(game_id);
  }
  require(after.current.has_value() == !eligible.empty(), "eligible games but none current");
  if (eligible.size() < 2) {
    require(!after.pending && after.streak == 0, "foreground tracking kept with one game");
    if (eligible.size() == 1) require(*after.current == eligible.front(), "the one game lost");
    return;
  }

  // Foreground rule: only the pid names the foreground game.
  std::optional<std::string> foreground;
  if (snapshot.foreground_pid) {
    for (const auto& candidate : snapshot.candidates) {
      if (candidate.pid == *snapshot.foreground_pid) foreground = candidate.game_id;
    }
  }
  const bool foreground_eligible = foreground && after.sessions.contains(*foreground) &&
                                   after.sessions.at(*foreground).confirmed();
  if (!foreground_eligible) {
    require(!after.pending && after.streak == 0, "foreground tracking kept without a candidate");
  } else if (before.pending == foreground) {
    require(after.pending == foreground && after.streak == saturating_increment(before.streak),
            "foreground streak did not count on");
  } else {
    require(after.pending == foreground && after.streak == 1, "foreground streak did not start");
  }

  // Choice order: a foreground streak of two scans wins; else the previous game is kept while
  // still eligible; else the byte-wise lowest, so eligible {"CS2", "apex"} with no previous game
  // gives "CS2".
  std::string expected;
  if (after.streak >= 2) {
    expected = *after.pending;
  } else if (before.current &&
             std::find(eligible.begin(), eligible.end(), *before.current) != eligible.end()) {
    expected = *before.current;
  } else {
    expected = *std::min_element(eligible.begin(), eligible.end(), byte_wise_less);
  }
  require(*after.current == expected, "the wrong game was chosen");
}

void check_resume(const StateView& before, const DetectionState& state,
                  const detection::ResumeHint& hint) {
  const StateView after = view_of(state);
  require(!detection::first_broken_invariant(state).has_value(),
          "an invariant is broken by a resume");
  StateView expected = before;
  // A hint with an empty game id, session id or identity set must change nothing; otherwise it
  // replaces that game's session as confirmed and makes it current, while pending, streak,
  // failures and sequence stay as they were.
  if (!hint.game_id.empty() && !hint.local_session_id.empty() && !hint.identities.empty()) {
    expected.current = hint.game_id;
    expected.sessions[hint.game_id] =
        SessionView{hint.local_session_id, sorted(hint.identities), hint.first_detected_at,
                    detection::SessionPhase::kConfirmed};
  }
  require(after == expected, "a resume did not take over exactly the hint");
}

// Times may repeat, step forward by 1 to 10000, jump to any 64-bit value including backwards, or
// fall to 0.
std::uint64_t next_scan_at(FuzzedDataProvider& input, std::uint64_t previous) {
  switch (input.ConsumeIntegralInRange(0, 3)) {
    case 0:
      return previous;
    case 1:
      return previous + input.ConsumeIntegralInRange<std::uint64_t>(1, 10'000);
    case 2:
      return input.ConsumeIntegral<std::uint64_t>();
    default:
      return 0;
  }
}

void run_snapshot(FuzzedDataProvider& input, DetectionState& state, std::uint64_t scan_at) {
  detection::ProcessSnapshot snapshot;
  PresentGames present;
  std::unordered_set<std::uint32_t> pids;
  const int count = input.ConsumeIntegralInRange(0, kMostCandidates);
  for (int i = 0; i < count; ++i) {
    const std::string game_id(input.PickValueInArray(kGamePool));
    const auto pid = input.ConsumeIntegralInRange<std::uint32_t>(1, kLargestPid);
    const auto created = input.ConsumeIntegralInRange<std::uint64_t>(0, kLargestCreated);
    // A running process is one candidate at most: a pid is in a snapshot once.
    if (!pids.insert(pid).second) continue;
    snapshot.candidates.push_back({game_id, pid, created});
    present[game_id].insert({pid, created});
  }
  // The scanner names the foreground process only when two or more games run.
  if (present.size() >= 2 && input.ConsumeBool()) {
    // Drawn only after the candidates, so the foreground pid can name any of them or neither.
    snapshot.foreground_pid = input.ConsumeIntegralInRange<std::uint32_t>(0, kLargestPid + 1);
  }

  // The view must be taken before update, since the checks compare the state before and after the
  // step.
  const StateView before = view_of(state);
  const SessionChange change = state.update(snapshot, scan_at).change;
  check_change(before, state, change);
  check_snapshot(before, state, snapshot, present, scan_at);
}

void run_failure(DetectionState& state, std::uint64_t scan_at) {
  const StateView before = view_of(state);
  const SessionChange change = state.update(detection::ScanFailure{}, scan_at).change;
  check_change(before, state, change);
  check_failure(before, state);
}

void run_resume(FuzzedDataProvider& input, DetectionState& state) {
  detection::ResumeHint hint;
  // An index one past the pool yields an empty game id, exercising the ignored-hint path.
  const auto game = input.ConsumeIntegralInRange<std::size_t>(0, kGamePool.size());
  hint.game_id = game == kGamePool.size() ? std::string() : std::string(kGamePool[game]);
  // Session ids are empty, fixed, shaped like a scan-opened id, or up to 16 arbitrary bytes.
  switch (input.ConsumeIntegralInRange(0, 3)) {
    case 0:
      break;
    case 1:
      hint.local_session_id = "host-1";
      break;
    case 2:
      hint.local_session_id = hint.game_id + "-42";  // as if opened by a scan
      break;
    default:
      hint.local_session_id = input.ConsumeRandomLengthString(16);
  }
  hint.first_detected_at = input.ConsumeBool() ? 0 : input.ConsumeIntegral<std::uint64_t>();
  const int identities = input.ConsumeIntegralInRange(0, 3);
  for (int i = 0; i < identities; ++i) {
    // Identities come from the same small pid and creation ranges as snapshots, so a later scan
    // can overlap them; repeated draws collapse in the set.
    hint.identities.insert({input.ConsumeIntegralInRange<std::uint32_t>(1, kLargestPid),
                            input.ConsumeIntegralInRange<std::uint64_t>(0, kLargestCreated)});
  }

  const StateView before = view_of(state);
  state.resume_session(hint);
  check_resume(before, state, hint);
  check_reported_identities(state);
}

}  // namespace
}  // namespace gamedetect

// Each input starts from a fresh state and one fixed start time; time changes only through
// next_scan_at.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  gamedetect::detection::DetectionState state(gamedetect::fuzzed_catalog());
  std::uint64_t scan_at = 1'700'000'000'000;
  while (input.remaining_bytes() > 0) {
    // Values 0 to 5 run a snapshot, 6 and 7 a failure, 8 and 9 a resume, which leaves the scan
    // time unchanged.
    switch (input.ConsumeIntegralInRange(0, 9)) {
      case 0:
      case 1:
      case 2:
      case 3:
      case 4:
      case 5:
        scan_at = gamedetect::next_scan_at(input, scan_at);
        gamedetect::run_snapshot(input, state, scan_at);
        break;
      case 6:
      case 7:
        scan_at = gamedetect::next_scan_at(input, scan_at);
        gamedetect::run_failure(state, scan_at);
        break;
      default:
        gamedetect::run_resume(input, state);
    }
  }
  return 0;
}
