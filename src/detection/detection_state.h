// Tracks game sessions from scan to scan and decides the current game.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "catalog/catalog.h"
#include "detection/identity.h"
#include "detection/process_snapshot.h"

namespace gamedetect::detection {

// Where a tracked game stands after the latest scan. Only a confirmed session
// (kConfirmed or kMissed) can be current; every other pairing of a sighting
// count and a miss count is unrepresentable.
enum class SessionPhase : std::uint8_t {
  kTentative,  // seen in one scan only; dropped unless the next scan sees the game
  kConfirmed,  // seen again (or handed back by the host) and not missed since
  kMissed,     // confirmed, absent from the latest scan; dropped if absent from the next
};

// One tracked game.
struct GameSession {
  std::string game_id;
  std::string local_session_id;
  IdentitySet identities;
  std::uint64_t first_detected_at = 0;
  SessionPhase phase = SessionPhase::kTentative;

  bool confirmed() const { return phase != SessionPhase::kTentative; }
};

// What the host is told of the current game.
struct SessionSummary {
  std::string game_id;
  std::string display_name;
  std::string local_session_id;
  std::uint64_t first_detected_at = 0;
  std::uint64_t sequence = 0;

  bool operator==(const SessionSummary&) const = default;
};

struct NoChange {
  bool operator==(const NoChange&) const = default;
};
struct Start {
  SessionSummary summary;
  bool operator==(const Start&) const = default;
};
struct Change {
  SessionSummary summary;
  bool operator==(const Change&) const = default;
};
struct Stop {
  bool operator==(const Stop&) const = default;
};

// The outcome of one update, in the order NoChange, Start, Change, Stop.
using SessionChange = std::variant<NoChange, Start, Change, Stop>;

// What one update gives the host: the move of the current game, and the current game as it
// stands after the update, from one lookup of its session.
struct UpdateReport {
  SessionChange change;
  std::optional<SessionSummary> summary;    // as current_summary() gives it
  std::vector<ProcessIdentity> identities;  // as current_identities() gives them
};

// The most identities reported for one session: a resume built from one reported line must
// fit the line limit (agent/commands.cpp asserts it with the arithmetic).
inline constexpr std::size_t kMaxReportedIdentities = 16;

// Failed scans in a row that end every session; the count then starts again.
inline constexpr std::uint8_t kFailuresThatClear = 3;

// Owned by the main loop; not thread-safe (used from one thread only).
class DetectionState {
 public:
  // Borrows `catalog`, which must outlive the state.
  explicit DetectionState(const catalog::GameCatalog& catalog);
  DetectionState(catalog::GameCatalog&&) = delete;

  // Feeds one scan result taken at `scan_at` (ms since the Unix epoch, 0 before 1970).
  UpdateReport update(ScanResult result, std::uint64_t scan_at);

  // The current game as reported, or nothing while idle or when it has no record.
  std::optional<SessionSummary> current_summary() const;

  // The identities of the session that current_summary() reports: the
  // longest-running first (smallest created, then pid), at most
  // kMaxReportedIdentities; empty whenever there is no summary. A session
  // handed back and not yet seen again still holds the identities handed in.
  std::vector<ProcessIdentity> current_identities() const;

  // Takes over a session handed back by the host; reports nothing.
  void resume_session(ResumeHint hint);

  std::uint64_t sequence() const { return sequence_; }

  // Read-only views for tests and invariant checks.
  const std::optional<std::string>& current_game_id() const { return current_game_id_; }
  const std::optional<std::string>& pending_foreground_game_id() const {
    return pending_foreground_game_id_;
  }
  std::uint8_t foreground_streak() const { return foreground_streak_; }
  std::uint8_t failed_scans() const { return failed_scans_; }
  const std::unordered_map<std::string, GameSession>& sessions() const { return sessions_; }

 private:
  // The current session and its game, when "diag" reports it; both null otherwise (no
  // current game, or one the catalog does not hold).
  struct ReportedSession {
    const GameSession* session = nullptr;
    const catalog::LoadedGame* game = nullptr;
  };
  ReportedSession reported_session() const;
  SessionSummary summary_of(const ReportedSession& reported) const;

  // How an update moved the current game; reported as a SessionChange once the new current
  // session is looked up.
  enum class Move : std::uint8_t { kNone, kStart, kChange, kStop };

  Move update_after_failure();
  Move update_after_snapshot(const ProcessSnapshot& snapshot, std::uint64_t scan_at);

  // Stores a new tentative session for `game_id`, replacing any session of that game.
  void open_session(const std::string& game_id, const IdentitySet& identities,
                    std::uint64_t scan_at);

  // The game to make current among two or more eligible ones; updates the
  // foreground streak on the way.
  std::string apply_foreground_rule(const ProcessSnapshot& snapshot,
                                    const std::vector<const std::string*>& eligible);

  // The default among the (non-empty) eligible games: the current one while it
  // is eligible, else the byte-wise smallest.
  std::string choose_game(const std::vector<const std::string*>& eligible) const;

  // Makes `choice` current and tells the move; nothing means no current game.
  Move commit_choice(std::optional<std::string> choice);

  const catalog::GameCatalog& catalog_;
  std::optional<std::string> current_game_id_;
  std::optional<std::string> pending_foreground_game_id_;
  std::uint8_t foreground_streak_ = 0;
  std::uint8_t failed_scans_ = 0;
  std::unordered_map<std::string, GameSession> sessions_;
  std::uint64_t sequence_ = 0;
};

}  // namespace gamedetect::detection
