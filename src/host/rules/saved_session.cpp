// The saved form of a session: the same bytes and the same rules as the Node client's, so that
// a host can move between the two with the file it keeps.
#include "host/rules/saved_session.h"

#include "host/rules/json_text.h"

namespace gamedetect::host {
namespace {

using nlohmann::json;

// Emptiness is checked first because an empty string is valid UTF-8 and would pass the second
// check.
std::optional<std::string> text_problem(const std::string& text) {
  if (text.empty()) return "is empty";
  if (!is_utf8(text)) return "is not UTF-8";
  return std::nullopt;
}

}  // namespace

// The first failing check names the problem; display_name may be empty but must be UTF-8, and
// first_detected_at has nothing to check.
std::optional<std::string> saved_session_problem(const Session& session) {
  if (auto problem = text_problem(session.game_id)) return "gameId " + *problem;
  if (auto problem = text_problem(session.local_session_id)) return "localSessionId " + *problem;
  if (!is_utf8(session.display_name)) return "displayName is not UTF-8";
  // This is the same cap identities_problem applies on reading, so a session that passes here
  // reads back.
  if (session.identities.size() > kMaxIdentities) {
    return "identities has " + std::to_string(session.identities.size()) +
           " entries; the agent reports at most " + std::to_string(kMaxIdentities);
  }
  for (const Identity& identity : session.identities) {
    // Only 0 needs refusing; the uint32_t type already bounds a pid above.
    if (identity.pid == 0) return "identities has an entry with pid 0, which is no process id";
  }
  return std::nullopt;
}

// Every key is always written in one order, an empty name as "" and no identities as [], and
// std::to_string keeps every digit, so 2^64-1 survives.
std::string serialize_session(const Session& session) {
  std::string text = "{\"gameId\":";
  append_json_string(text, session.game_id);
  text += ",\"displayName\":";
  append_json_string(text, session.display_name);
  text += ",\"localSessionId\":";
  append_json_string(text, session.local_session_id);
  text += ",\"firstDetectedAt\":" + std::to_string(session.first_detected_at);
  text += ",\"identities\":";
  append_identities(text, session.identities);
  text += '}';
  return text;
}

// The UTF-8 check runs before the byte order mark is dropped; the mark is itself valid UTF-8, and
// parse_json_text refuses a text that begins with one.
std::variant<Session, std::string> parse_saved_session(std::string_view text) {
  if (!is_utf8(text)) return std::string("saved session is not UTF-8");
  // Editors on Windows may write a byte order mark first.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  std::variant<json, std::string> parsed = parse_json_text(text);
  if (auto* problem = std::get_if<std::string>(&parsed)) {
    return "saved session is not JSON: " + *problem;
  }
  const json& object = std::get<json>(parsed);
  if (!object.is_object()) return std::string("saved session is not a JSON object");
  // A null pointer for an absent key keeps a missing key apart from one whose value is JSON null.
  const auto get = [&](const char* key) -> const json* {
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
  };
  Session session;
  for (auto [key, into] : {std::pair{"gameId", &session.game_id},
                           std::pair{"localSessionId", &session.local_session_id}}) {
    const json* value = get(key);
    if (!value || !value->is_string())
      return std::string("saved session: ") + key + " is not a text";
    *into = value->get<std::string>();
    if (into->empty()) return std::string("saved session: ") + key + " is empty";
  }
  const json* first = get("firstDetectedAt");
  // unsigned_literal refuses -1, 1.0e1, "10" and 2^64, which the reader keeps as a float; -0 reads
  // as an unsigned 0.
  const std::optional<uint64_t> first_value = first ? unsigned_literal(*first) : std::nullopt;
  if (!first_value) {
    return std::string("saved session: firstDetectedAt is not an unsigned 64-bit integer");
  }
  session.first_detected_at = *first_value;
  // Both may be left out; null is neither a text nor a list.
  if (const json* name = get("displayName")) {
    if (!name->is_string()) return std::string("saved session: displayName is not a text");
    session.display_name = name->get<std::string>();
  }
  if (const json* identities = get("identities")) {
    if (auto problem = identities_problem(*identities)) {
      return "saved session: identities " + *problem;
    }
    // read_identities reads pid and created without checks, so it runs only after
    // identities_problem has accepted the list.
    session.identities = read_identities(*identities);
  }
  // Keys not named here, such as "extra", are ignored.
  return session;
}

}  // namespace gamedetect::host
