// Decoding the agent's lines and encoding the host's commands. Each known kind is read against
// the table of its keys; keys it does not name are ignored, as a newer agent may add some.
#include "host/rules/agent_lines.h"

#include <initializer_list>
#include <limits>

#include "host/rules/json_text.h"

namespace gamedetect::host {
namespace {

using nlohmann::json;

// Why a key of a known kind refuses its value, in the words the host is told.
struct Refusal {
  // Kept in its own struct so that a read's outcome, a variant of an optional text and a Refusal,
  // can tell a refused key from a text that was read.
  std::string reason;
};

// Every EINVALID message gets the same prefix, so decoders pass only the reason: "\"v\" is not 1"
// becomes "line dropped: \"v\" is not 1".
LineProblem invalid(const std::string& reason) { return {"EINVALID", "line dropped: " + reason}; }

// The value of `key`, or null when the object has none.
const json* field(const json& object, const char* key) {
  // find yields end for an absent key, so a missing key gives a null pointer while a key present
  // with JSON null gives a pointer to a null value; callers treat the two differently.
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// Passes only for a string equal to one of `texts`; a present key of another type or text is "not
// one of its values", an absent one "is missing", e.g. "state":"paused" is refused.
std::optional<std::string> check_one_of(const json& object, const char* key,
                                        std::initializer_list<const char*> texts) {
  const json* value = field(object, key);
  if (value && value->is_string()) {
    for (const char* text : texts) {
      if (value->get_ref<const std::string&>() == text) return std::nullopt;
    }
  }
  return std::string("\"") + key + "\" " + (value ? "is not one of its values" : "is missing");
}

// "v" and "protocol": the integer literal 1 (1.0 and "1" are not).
std::optional<std::string> check_one(const json& object, const char* key) {
  const json* value = field(object, key);
  if (!value) return std::string("\"") + key + "\" is missing";
  // A nullopt from unsigned_literal compares unequal to 1, so a value that is no unsigned integer
  // literal is also reported as "is not 1".
  if (unsigned_literal(*value) != uint64_t{1}) return std::string("\"") + key + "\" is not 1";
  return std::nullopt;
}

// Used for "error": the key must be present and hold null; absence and a non-null value are told
// apart.
std::optional<std::string> check_null(const json& object, const char* key) {
  const json* value = field(object, key);
  if (!value) return std::string("\"") + key + "\" is missing";
  if (!value->is_null()) return std::string("\"") + key + "\" is not null";
  return std::nullopt;
}

// A text, or with `nullable` null as well; the outcome holds the text when there is one.
std::variant<std::optional<std::string>, Refusal> read_text(const json& object, const char* key,
                                                            bool nullable) {
  // Three outcomes: a Refusal, an empty optional (null, only when `nullable`), or the text. An
  // empty text is accepted here; session_text_problem refuses it later for session keys.
  const json* value = field(object, key);
  const std::string name = std::string("\"") + key + "\" ";
  if (!value) return Refusal{name + "is missing"};
  if (value->is_null()) {
    if (nullable) return std::optional<std::string>();
    return Refusal{name + "is null"};
  }
  if (!value->is_string()) return Refusal{name + "is not a text"};
  return std::optional<std::string>(value->get<std::string>());
}

// Same shape as read_text; whether the number fits 64 bits unsigned is left to unsigned_literal.
std::variant<std::optional<uint64_t>, Refusal> read_u64(const json& object, const char* key,
                                                        bool nullable) {
  const json* value = field(object, key);
  const std::string name = std::string("\"") + key + "\" ";
  if (!value) return Refusal{name + "is missing"};
  if (value->is_null()) {
    if (nullable) return std::optional<uint64_t>();
    return Refusal{name + "is null"};
  }
  const std::optional<uint64_t> number = unsigned_literal(*value);
  if (!number) return Refusal{name + "is not an unsigned 64-bit integer"};
  return number;
}

// "identities" is optional: absent or null says nothing.
std::variant<std::optional<std::vector<Identity>>, Refusal> read_optional_identities(
    const json& object) {
  const json* value = field(object, "identities");
  if (!value || value->is_null()) return std::optional<std::vector<Identity>>();
  // The value is checked by identities_problem before read_identities converts it, so
  // read_identities is only given a list that passed.
  if (std::optional<std::string> problem = identities_problem(*value)) {
    return Refusal{"\"identities\" " + *problem};
  }
  return std::optional<std::vector<Identity>>(read_identities(*value));
}

// A session's gameId or localSessionId must be one a hand-back can give back.
std::optional<std::string> session_text_problem(const char* key,
                                                const std::optional<std::string>& text) {
  // A null key (nullopt) passes; only a present empty text is refused.
  if (text && text->empty()) return std::string("\"") + key + "\" is empty";
  return std::nullopt;
}

// Once `refusal` is set, later outcomes are dropped without looking at them, so the first refusal
// in call order is the one reported. The read itself still runs as the argument.
template <typename T>
bool take(std::variant<T, Refusal>&& read, T& into, std::optional<std::string>& refusal) {
  if (refusal) return false;
  if (auto* failed = std::get_if<Refusal>(&read)) {
    refusal = failed->reason;
    return false;
  }
  into = std::move(std::get<T>(read));
  return true;
}

// catalogVersion is checked first, then "protocol" before "v". A value of 4294967296 is over the
// 32-bit maximum and is refused rather than truncated by the cast below.
std::variant<AgentLine, LineProblem> decode_hello(const json& object) {
  const json* version = field(object, "catalogVersion");
  if (!version) return invalid("\"catalogVersion\" is missing");
  const std::optional<uint64_t> number = unsigned_literal(*version);
  if (!number || *number > std::numeric_limits<uint32_t>::max()) {
    return invalid("\"catalogVersion\" is not an unsigned 32-bit integer");
  }
  for (const char* key : {"protocol", "v"}) {
    if (auto problem = check_one(object, key)) return invalid(*problem);
  }
  return AgentLine{HelloLine{static_cast<uint32_t>(*number)}};
}

std::variant<AgentLine, LineProblem> decode_diag(const json& object) {
  DiagLine line;
  std::optional<std::string> refusal;
  std::optional<uint64_t> scan_at;
  std::optional<uint64_t> scan_ms;
  std::optional<uint64_t> sequence;
  // In the order of the keys' names, so that the first refusal is the one the Node client names.
  take(read_text(object, "displayName", true), line.display_name, refusal);
  if (!refusal) refusal = check_null(object, "error");
  take(read_u64(object, "firstDetectedAt", true), line.first_detected_at, refusal);
  take(read_text(object, "gameId", true), line.game_id, refusal);
  take(read_text(object, "localSessionId", true), line.local_session_id, refusal);
  take(read_u64(object, "scanAt", false), scan_at, refusal);
  take(read_u64(object, "scanMs", false), scan_ms, refusal);
  take(read_u64(object, "sequence", false), sequence, refusal);
  if (!refusal) refusal = check_one_of(object, "state", {"idle", "playing"});
  if (!refusal) refusal = check_one(object, "v");
  take(read_optional_identities(object), line.identities, refusal);
  if (!refusal) refusal = session_text_problem("gameId", line.game_id);
  if (!refusal) refusal = session_text_problem("localSessionId", line.local_session_id);
  if (refusal) return invalid(*refusal);
  // check_one_of has already confirmed "state" is the text "idle" or "playing", so this lookup
  // finds a string.
  line.playing = object["state"].get_ref<const std::string&>() == "playing";
  // A "playing" line names its session: one without a key of it is no session to keep.
  if (line.playing &&
      !(line.game_id && line.display_name && line.local_session_id && line.first_detected_at)) {
    return invalid("\"state\" is \"playing\" but a session key is null");
  }
  // With no refusal, the three non-nullable reads succeeded, so each optional holds a value.
  line.scan_at = *scan_at;
  line.scan_ms = *scan_ms;
  line.sequence = *sequence;
  // A session is made of at least one process: an empty list is no report of them.
  if (line.identities && line.identities->empty() && line.local_session_id) {
    // Only beside a session: on an idle line an empty list is kept as a report of no processes.
    line.identities.reset();
  }
  return AgentLine{std::move(line)};
}

std::variant<AgentLine, LineProblem> decode_activity(const json& object, ActivityEvent event) {
  ActivityLine line;
  line.event = event;
  std::optional<std::string> refusal;
  std::optional<uint64_t> sequence;
  // A stop reads only "sequence" and "v"; any session keys it carries are ignored.
  if (event == ActivityEvent::stop) {
    take(read_u64(object, "sequence", false), sequence, refusal);
    if (!refusal) refusal = check_one(object, "v");
    if (refusal) return invalid(*refusal);
    line.sequence = *sequence;
    return AgentLine{std::move(line)};
  }
  std::optional<std::string> display_name;
  std::optional<uint64_t> first_detected_at;
  std::optional<std::string> game_id;
  std::optional<std::string> local_session_id;
  // Unlike diag, every session key of a start or change is non-nullable.
  take(read_text(object, "displayName", false), display_name, refusal);
  take(read_u64(object, "firstDetectedAt", false), first_detected_at, refusal);
  take(read_text(object, "gameId", false), game_id, refusal);
  take(read_text(object, "localSessionId", false), local_session_id, refusal);
  take(read_u64(object, "sequence", false), sequence, refusal);
  if (!refusal) refusal = check_one(object, "v");
  take(read_optional_identities(object), line.identities, refusal);
  if (!refusal) refusal = session_text_problem("gameId", game_id);
  if (!refusal) refusal = session_text_problem("localSessionId", local_session_id);
  if (refusal) return invalid(*refusal);
  // With no refusal, each non-nullable read filled its optional, so these dereferences hold
  // values.
  line.display_name = std::move(*display_name);
  line.first_detected_at = *first_detected_at;
  line.game_id = std::move(*game_id);
  line.local_session_id = std::move(*local_session_id);
  line.sequence = *sequence;
  // An activity start or change always names a session, so an empty list is always dropped here.
  if (line.identities && line.identities->empty()) line.identities.reset();
  return AgentLine{std::move(line)};
}

void append_bool(std::string& out, bool value) { out += value ? "true" : "false"; }

}  // namespace

std::variant<AgentLine, LineProblem> decode_agent_line(std::string_view line) {
  // Measured before the carriage return is stripped: a line of 65537 bytes ending in "\r" is
  // refused as too long.
  if (line.size() > kMaxLineBytes) {
    return LineProblem{"ETOOLONG",
                       "line of " + std::to_string(line.size()) + " bytes dropped (too long)"};
  }
  // Only one carriage return is removed; "\r\r" leaves one in the text, which then fails to parse
  // as JSON.
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (!is_utf8(line)) {
    return LineProblem{"EMALFORMED",
                       "line of " + std::to_string(line.size()) + " bytes dropped (not UTF-8)"};
  }
  // The checks run from cheapest to dearest: length, UTF-8, JSON, then the object's shape.
  std::variant<json, std::string> parsed = parse_json_text(line);
  if (auto* problem = std::get_if<std::string>(&parsed)) {
    return LineProblem{"EMALFORMED", "line is not JSON (" + *problem + ")"};
  }
  const json& object = std::get<json>(parsed);
  if (!object.is_object()) return LineProblem{"EMALFORMED", "line dropped: not a JSON object"};
  const json* kind = field(object, "kind");
  // A kind that is present but not a string is reported like a missing one.
  if (!kind || !kind->is_string()) {
    return LineProblem{"EMALFORMED", "line dropped: no text \"kind\""};
  }
  const std::string& name = kind->get_ref<const std::string&>();
  if (name == "hello") return decode_hello(object);
  if (name == "diag") return decode_diag(object);
  // An "activity" line whose event is absent, not a string or unknown, e.g. "pause", falls through
  // and becomes UnknownLine{"activity"} rather than a problem.
  if (name == "activity") {
    const json* event = field(object, "event");
    const std::string* text =
        event && event->is_string() ? &event->get_ref<const std::string&>() : nullptr;
    if (text && *text == "start") return decode_activity(object, ActivityEvent::start);
    if (text && *text == "change") return decode_activity(object, ActivityEvent::change);
    if (text && *text == "stop") return decode_activity(object, ActivityEvent::stop);
  }
  // Any other text kind, known or not, is passed on by name for the caller to ignore.
  return AgentLine{UnknownLine{name}};
}

// The line is built by hand; texts and identities go through append_json_string and
// append_identities, which produce their JSON encodings.
std::optional<std::string> encode_config(bool detect, const Session* resume) {
  std::string line = "{\"kind\":\"config\",\"detect\":";
  append_bool(line, detect);
  line += ",\"identities\":true";
  if (resume) {
    line += ",\"resume\":{\"gameId\":";
    append_json_string(line, resume->game_id);
    line += ",\"localSessionId\":";
    append_json_string(line, resume->local_session_id);
    line += ",\"firstDetectedAt\":" + std::to_string(resume->first_detected_at);
    line += ",\"identities\":";
    append_identities(line, resume->identities);
    line += '}';
  }
  line += '}';
  // The agent drops a longer line without a word: better not to send it.
  if (line.size() > kMaxCommandBytes) return std::nullopt;
  line += '\n';
  return line;
}

// Fixed short text, so no length check is needed, unlike encode_config.
std::string encode_sleep(bool asleep) {
  std::string line = "{\"kind\":\"sleep\",\"asleep\":";
  append_bool(line, asleep);
  return line + "}\n";
}

std::string encode_shutdown() { return "{\"kind\":\"shutdown\"}\n"; }

}  // namespace gamedetect::host
