// Outbound protocol lines: AgentMessage, its compact JSON form and the writers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "detection/detection_state.h"

namespace gamedetect::agent {

class AgentMessage;

// An array of objects, each written as a message is.
using MessageArray = std::vector<AgentMessage>;

// The values a message carries: null, a UTF-8 text, an unsigned integer or an
// array of objects.
using MessageValue = std::variant<std::nullptr_t, std::string, std::uint64_t, MessageArray>;

// One outbound JSON object. Keys come out in ascending order of their bytes
// (compared as unsigned), whatever the order they were set in; setting a key
// again replaces its value.
class AgentMessage {
 public:
  using Entry = std::pair<std::string, MessageValue>;

  AgentMessage& set(std::string_view key, MessageValue value);

  const std::vector<Entry>& entries() const { return entries_; }

 private:
  std::vector<Entry> entries_;  // sorted by key
};

// The compact JSON text of `message`: no spaces, no line break, texts escaped
// only where JSON requires it (\" \\ \b \f \n \r \t, other controls as \u00xx
// in lowercase hex); "/", DEL and non-ASCII bytes are written unchanged.
std::string encode_message(const AgentMessage& message);

// Writes `message` and a line feed to standard output in one piece, under a
// process-wide lock. Failures are discarded. Called from the main thread, the
// only thread that writes standard output.
void write_line(const AgentMessage& message);

// Where the agent's lines go: write_line in the agent, a recorder in tests.
using LineWriter = std::function<void(const AgentMessage&)>;

// The "hello" message announcing the catalog version.
AgentMessage hello_message(std::uint32_t catalog_version);

// The process identities a line reports, written in this order as an array of
// {"created":N,"pid":N} objects.
using IdentityList = std::vector<detection::ProcessIdentity>;

// "identities" of a "diag" or of an "activity" start or change: the list, when
// the host asked for identities, or nothing, when the line goes without the key.
using ReportedIdentities = std::optional<IdentityList>;

// The "diag" message written after every scan: the current session's keys
// while playing, null while idle, and "identities" when `identities` holds a list.
AgentMessage diag_message(const std::optional<detection::SessionSummary>& summary,
                          std::uint64_t sequence, std::uint64_t scan_at, std::uint64_t scan_ms,
                          const ReportedIdentities& identities);

// The "activity" message for a start, change or stop; nothing for NoChange.
// A start or change carries the sequence of its own summary, and "identities"
// when `identities` holds a list; a stop, which has no summary, carries
// `sequence` (the detection state's counter after the update) and never
// "identities".
std::optional<AgentMessage> activity_message(const detection::SessionChange& change,
                                             std::uint64_t sequence,
                                             const ReportedIdentities& identities);

}  // namespace gamedetect::agent
