// A game session as a host keeps it: the game, the agent's session id and its processes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace gamedetect::host {

// One process of a session: its pid and raw creation time (a Windows FILETIME, 100-ns units
// since boot on Linux), exact over all 64 bits.
struct Identity {
  uint32_t pid = 0;
  uint64_t created = 0;
  friend bool operator==(const Identity&, const Identity&) = default;
};

// What the host is told of a session and what it hands back after a restart. display_name is
// empty when it is not known; identities is empty when the agent reported none.
struct Session {
  std::string game_id;
  std::string display_name;
  std::string local_session_id;
  uint64_t first_detected_at = 0;  // milliseconds since the Unix epoch
  std::vector<Identity> identities;
  friend bool operator==(const Session&, const Session&) = default;
};

// Most identities the agent reports for a session, and so the most a hand-back carries.
inline constexpr size_t kMaxIdentities = 16;

// Whether two sessions are the same run of the same game (their names and processes aside).
inline bool same_session(const Session& a, const Session& b) {
  return a.local_session_id == b.local_session_id && a.game_id == b.game_id;
}

}  // namespace gamedetect::host
