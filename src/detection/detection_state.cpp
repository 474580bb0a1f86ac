// The detection state machine: per-scan session tracking, the current game and resume.
#include "detection/detection_state.h"

#include <algorithm>
#include <cassert>
#include <string_view>
#include <utility>

#include "detection/detection_invariants.h"

namespace gamedetect::detection {
namespace {

constexpr std::uint8_t kCounterMax = 255;
constexpr std::uint8_t kForegroundScansToTakeOver = 2;

std::uint8_t saturating_increment(std::uint8_t value) {
  return value == kCounterMax ? value : static_cast<std::uint8_t>(value + 1);
}

// Game ids order by unsigned byte values whatever the signedness of char, so
// that the default choice is the same on every compiler and target.
bool byte_wise_less(std::string_view a, std::string_view b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
  });
}

// Walks the smaller set and probes the larger one, so a game with many
// processes costs no more than the smaller side of the comparison.
bool share_an_identity(const IdentitySet& a, const IdentitySet& b) {
  const IdentitySet& smaller = a.size() <= b.size() ? a : b;
  const IdentitySet& larger = a.size() <= b.size() ? b : a;
  return std::any_of(smaller.begin(), smaller.end(), [&larger](const ProcessIdentity& identity) {
    return larger.contains(identity);
  });
}

// A scan saw the session's game (for a confirmed session, with one of its processes).
void record_sighting(GameSession& session, const IdentitySet& present) {
  session.identities = present;
  session.phase = SessionPhase::kConfirmed;
}

// The phase after a scan without the session's game, or nothing when the
// session ends: a confirmed game may miss one scan, never two in a row.
std::optional<SessionPhase> phase_after_absence(SessionPhase phase) {
  switch (phase) {
    case SessionPhase::kConfirmed:
      return SessionPhase::kMissed;
    case SessionPhase::kTentative:
    case SessionPhase::kMissed:
      break;
  }
  return std::nullopt;
}

// The longest-running first (smallest created, then pid), at most kMaxReportedIdentities.
std::vector<ProcessIdentity> first_identities(const IdentitySet& held) {
  // A game may run many processes; only the first few in order are kept.
  std::vector<ProcessIdentity> first(std::min(held.size(), kMaxReportedIdentities));
  std::partial_sort_copy(held.begin(), held.end(), first.begin(), first.end(),
                         [](const ProcessIdentity& a, const ProcessIdentity& b) {
                           return a.created != b.created ? a.created < b.created : a.pid < b.pid;
                         });
  return first;
}

}  // namespace

DetectionState::DetectionState(const catalog::GameCatalog& catalog) : catalog_(catalog) {}

UpdateReport DetectionState::update(ScanResult result, std::uint64_t scan_at) {
  const Move move = std::holds_alternative<ScanFailure>(result)
                        ? update_after_failure()
                        : update_after_snapshot(std::get<ProcessSnapshot>(result), scan_at);
  assert(!first_broken_invariant(*this));

  UpdateReport report{.change = NoChange{}};
  const ReportedSession reported = reported_session();
  if (reported.session != nullptr) {
    report.summary = summary_of(reported);
    report.identities = first_identities(reported.session->identities);
  }
  // Only a game taken over by a resume can lack a catalog record, and so a summary. It is
  // current all the same, but there is no start or change to report for it.
  if (move == Move::kStop) {
    report.change = Stop{};
  } else if (report.summary && move == Move::kStart) {
    report.change = Start{*report.summary};
  } else if (report.summary && move == Move::kChange) {
    report.change = Change{*report.summary};
  }
  return report;
}

DetectionState::Move DetectionState::update_after_failure() {
  failed_scans_ = saturating_increment(failed_scans_);
  if (failed_scans_ < kFailuresThatClear) return Move::kNone;

  // The counter starts again, so a long outage clears at every third failure.
  failed_scans_ = 0;
  sessions_.clear();
  pending_foreground_game_id_.reset();
  foreground_streak_ = 0;
  return commit_choice(std::nullopt);
}

DetectionState::Move DetectionState::update_after_snapshot(const ProcessSnapshot& snapshot,
                                                           std::uint64_t scan_at) {
  failed_scans_ = 0;

  std::unordered_map<std::string, IdentitySet> present;
  for (const ProcessCandidate& candidate : snapshot.candidates) {
    present[candidate.game_id].insert(ProcessIdentity{candidate.pid, candidate.created});
  }

  // Walk a copy of the keys: sessions are removed and reopened on the way, and
  // a reopened session must not be visited again in this scan.
  std::vector<std::string> tracked;
  tracked.reserve(sessions_.size());
  for (const auto& [game_id, session] : sessions_) tracked.push_back(game_id);

  for (const std::string& game_id : tracked) {
    const auto found = sessions_.find(game_id);
    assert(found != sessions_.end());
    GameSession& session = found->second;
    const auto seen = present.find(game_id);
    if (seen != present.end()) {
      // A confirmed session lives on only while one of its processes does;
      // a tentative one is confirmed by a second sighting whatever its processes.
      if (!session.confirmed() || share_an_identity(session.identities, seen->second)) {
        record_sighting(session, seen->second);
      } else {
        open_session(game_id, seen->second, scan_at);
      }
    } else if (const std::optional<SessionPhase> next = phase_after_absence(session.phase)) {
      session.phase = *next;
    } else {
      sessions_.erase(found);
    }
  }

  for (const auto& [game_id, identities] : present) {
    if (!sessions_.contains(game_id)) open_session(game_id, identities, scan_at);
  }

  std::vector<const std::string*> eligible;
  for (const auto& [game_id, session] : sessions_) {
    if (session.confirmed()) eligible.push_back(&game_id);
  }

  if (eligible.size() < 2) {
    pending_foreground_game_id_.reset();
    foreground_streak_ = 0;
    return commit_choice(eligible.empty() ? std::nullopt
                                          : std::optional<std::string>(*eligible.front()));
  }
  return commit_choice(apply_foreground_rule(snapshot, eligible));
}

void DetectionState::open_session(const std::string& game_id, const IdentitySet& identities,
                                  std::uint64_t scan_at) {
  GameSession session;
  session.game_id = game_id;
  session.local_session_id = game_id + "-" + std::to_string(scan_at);
  session.identities = identities;
  session.first_detected_at = scan_at;
  session.phase = SessionPhase::kTentative;
  sessions_.insert_or_assign(game_id, std::move(session));
}

std::string DetectionState::apply_foreground_rule(const ProcessSnapshot& snapshot,
                                                  const std::vector<const std::string*>& eligible) {
  // Only the pid is compared: the scanner gives no creation time for the
  // foreground process. A pid names one process per snapshot, so the first
  // candidate that carries it is the only one.
  const std::string* foreground = nullptr;
  if (snapshot.foreground_pid) {
    for (const ProcessCandidate& candidate : snapshot.candidates) {
      if (candidate.pid == *snapshot.foreground_pid) {
        foreground = &candidate.game_id;
        break;
      }
    }
  }

  const bool foreground_eligible = foreground != nullptr && [&] {
    const auto found = sessions_.find(*foreground);
    return found != sessions_.end() && found->second.confirmed();
  }();
  if (!foreground_eligible) {
    pending_foreground_game_id_.reset();
    foreground_streak_ = 0;
    return choose_game(eligible);
  }

  if (pending_foreground_game_id_ == *foreground) {
    foreground_streak_ = saturating_increment(foreground_streak_);
    if (foreground_streak_ >= kForegroundScansToTakeOver) return *foreground;
  } else {
    pending_foreground_game_id_ = *foreground;
    foreground_streak_ = 1;
  }
  return choose_game(eligible);
}

std::string DetectionState::choose_game(const std::vector<const std::string*>& eligible) const {
  assert(!eligible.empty());
  if (current_game_id_) {
    const auto found = sessions_.find(*current_game_id_);
    if (found != sessions_.end() && found->second.confirmed()) return *current_game_id_;
  }
  const auto smallest = std::min_element(
      eligible.begin(), eligible.end(),
      [](const std::string* a, const std::string* b) { return byte_wise_less(*a, *b); });
  return **smallest;
}

DetectionState::Move DetectionState::commit_choice(std::optional<std::string> choice) {
  if (!choice) {
    if (!current_game_id_) return Move::kNone;
    current_game_id_.reset();
    ++sequence_;
    return Move::kStop;
  }
  if (current_game_id_ == *choice) return Move::kNone;

  const bool was_playing = current_game_id_.has_value();
  current_game_id_ = std::move(choice);
  ++sequence_;
  return was_playing ? Move::kChange : Move::kStart;
}

DetectionState::ReportedSession DetectionState::reported_session() const {
  if (!current_game_id_) return {};
  const auto found = sessions_.find(*current_game_id_);
  if (found == sessions_.end()) return {};
  const catalog::LoadedGame* record = catalog::find_game_by_id(catalog_, *current_game_id_);
  if (record == nullptr) return {};
  return {&found->second, record};
}

SessionSummary DetectionState::summary_of(const ReportedSession& reported) const {
  return SessionSummary{*current_game_id_, std::string(reported.game->display_name),
                        reported.session->local_session_id, reported.session->first_detected_at,
                        sequence_};
}

std::optional<SessionSummary> DetectionState::current_summary() const {
  const ReportedSession reported = reported_session();
  if (reported.session == nullptr) return std::nullopt;
  return summary_of(reported);
}

std::vector<ProcessIdentity> DetectionState::current_identities() const {
  const ReportedSession reported = reported_session();
  if (reported.session == nullptr) return {};
  return first_identities(reported.session->identities);
}

void DetectionState::resume_session(ResumeHint hint) {
  if (hint.game_id.empty() || hint.local_session_id.empty() || hint.identities.empty()) return;

  GameSession session;
  session.game_id = hint.game_id;
  session.local_session_id = std::move(hint.local_session_id);
  session.identities = std::move(hint.identities);
  session.first_detected_at = hint.first_detected_at;
  // Handed back as current, so confirmed; the next scan decides whether it goes on.
  session.phase = SessionPhase::kConfirmed;
  sessions_.insert_or_assign(hint.game_id, std::move(session));
  current_game_id_ = std::move(hint.game_id);
  assert(!first_broken_invariant(*this));
}

}  // namespace gamedetect::detection
