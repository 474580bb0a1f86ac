// The agent's lines as typed values, and the host's commands as the lines the agent reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "host/rules/host_session.h"

namespace gamedetect::host {

// The agent's first line.
struct HelloLine {
  uint32_t catalog_version = 0;
};

// Written after every scan. The session keys are empty while idle. identities is absent when
// the agent reported none (an agent not asked to, null, or [] beside a session).
struct DiagLine {
  bool playing = false;
  std::optional<std::string> game_id;
  std::optional<std::string> display_name;
  std::optional<std::string> local_session_id;
  std::optional<uint64_t> first_detected_at;
  uint64_t scan_at = 0;
  uint64_t scan_ms = 0;
  uint64_t sequence = 0;
  std::optional<std::vector<Identity>> identities;
};

enum class ActivityEvent { start, change, stop };

// "activity": a start or change names the new session; a stop carries only its sequence.
struct ActivityLine {
  ActivityEvent event = ActivityEvent::stop;
  std::string game_id;
  std::string display_name;
  std::string local_session_id;
  uint64_t first_detected_at = 0;
  uint64_t sequence = 0;
  std::optional<std::vector<Identity>> identities;
};

// A line of a kind (or an "activity" event) this library does not know, from a newer agent.
struct UnknownLine {
  std::string kind;
};

using AgentLine = std::variant<HelloLine, DiagLine, ActivityLine, UnknownLine>;

// Why a line was dropped: code "EMALFORMED" (not UTF-8, not JSON, not an object, no text
// "kind") or "EINVALID" (a known kind with a value out of its range), and the reason in words.
struct LineProblem {
  std::string code;
  std::string message;
};

// Longest line of the agent a host reads; longer ones are dropped whole.
inline constexpr size_t kMaxLineBytes = 64 * 1024;
// Longest command line the agent reads, line feed not counted; it drops longer ones silently.
inline constexpr size_t kMaxCommandBytes = 4096;

// Decodes one line as read, without its line feed (one carriage return before it is
// ignored). Keys a kind does not name are ignored; every 64-bit value is kept exact.
std::variant<AgentLine, LineProblem> decode_agent_line(std::string_view line);

// The "config" line with its line feed: detection on or off, "identities": true always, and
// the session to hand back if any. Empty when the line would be longer than the agent reads.
std::optional<std::string> encode_config(bool detect, const Session* resume);
// The "sleep" line with its line feed.
std::string encode_sleep(bool asleep);
// The "shutdown" line with its line feed.
std::string encode_shutdown();

}  // namespace gamedetect::host
