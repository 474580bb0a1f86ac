// Checks the invariants that DetectionState keeps between updates and resumes.
#pragma once

#include <optional>
#include <string>

#include "detection/detection_state.h"

namespace gamedetect::detection {

// A description of the first broken invariant of `state`, or nothing when all
// hold. Linear in the number of tracked sessions; meant for asserts, tests and
// fuzzers.
inline std::optional<std::string> first_broken_invariant(const DetectionState& state) {
  const auto& sessions = state.sessions();
  const auto confirmed = [&sessions](const std::string& game_id) {
    const auto found = sessions.find(game_id);
    return found != sessions.end() && found->second.confirmed();
  };

  if (state.current_game_id() && !confirmed(*state.current_game_id())) {
    return "current game " + *state.current_game_id() + " has no confirmed session";
  }
  if (state.pending_foreground_game_id().has_value() != (state.foreground_streak() >= 1)) {
    return "pending foreground game present with a streak of " +
           std::to_string(state.foreground_streak());
  }
  // A pending game was eligible when it was set, and neither a failure nor a
  // resume turns a confirmed session back into a tentative one.
  if (state.pending_foreground_game_id() && !confirmed(*state.pending_foreground_game_id())) {
    return "pending foreground game " + *state.pending_foreground_game_id() +
           " has no confirmed session";
  }
  if (state.failed_scans() >= kFailuresThatClear) {
    return "failed scans at " + std::to_string(state.failed_scans()) + " were not cleared";
  }
  for (const auto& [key, session] : sessions) {
    if (session.game_id != key) {
      return "session of " + session.game_id + " is stored under " + key;
    }
    // The phase makes a tentative session with misses, or one kept after two misses,
    // unrepresentable; there is nothing of it left to check.
    if (session.local_session_id.empty()) return "session of " + key + " has no identifier";
    if (session.identities.empty()) return "session of " + key + " has no identities";
  }
  return std::nullopt;
}

}  // namespace gamedetect::detection
