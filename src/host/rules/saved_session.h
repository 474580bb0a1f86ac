// The saved form of a session: one line of JSON a host keeps across its own restarts.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "host/rules/host_session.h"

namespace gamedetect::host {

// Why `session` cannot be saved or handed back (an empty game_id or local_session_id, a text
// that is not UTF-8, a pid of 0, more than kMaxIdentities identities), or nothing.
std::optional<std::string> saved_session_problem(const Session& session);

// The session as one line of JSON without a line feed, every integer exact:
// {"gameId":..,"displayName":..,"localSessionId":..,"firstDetectedAt":..,"identities":[{"pid":..,"created":..}]}.
// The bytes do not depend on anything but the session, so that equal bytes mean nothing to
// write. A session saved_session_problem() refuses is written as it is.
std::string serialize_session(const Session& session);

// Reads what serialize_session() wrote, and the shorter forms a person may write (no
// displayName, no identities; a byte order mark first). Anything else comes back as the
// problem in words: not UTF-8, not JSON, not an object, a key out of range, a number that is
// not an integer literal.
std::variant<Session, std::string> parse_saved_session(std::string_view text);

}  // namespace gamedetect::host
