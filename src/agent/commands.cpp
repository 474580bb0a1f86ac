// Decoding of host command lines.
#include "agent/commands.h"

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>

#include "agent/line_reader.h"
#include "catalog/strict_json.h"
#include "detection/detection_state.h"

namespace gamedetect::agent {
namespace {

using Json = nlohmann::json;

// Deeper nesting makes a line ignored; the top-level value is level 1.
constexpr int kMaxNestingLevels = 127;

// A resume built from one reported line must fit the line limit. In the compact form, a
// "config" line with "detect", "identities" and a "resume" takes 126 bytes of keys and
// punctuation, at most 20 digits of "firstDetectedAt", and per identity 20 bytes of keys and
// punctuation with at most 20 digits of "created" and 10 of "pid". What is left is the room
// that docs/protocol.md promises for "gameId" and "localSessionId" together.
constexpr std::size_t kResumeLineFixedBytes = 126;
constexpr std::size_t kIdentityFixedBytes = 20;
constexpr std::size_t kMaxUnsignedDigits = 20;  // 2^64 - 1
constexpr std::size_t kMaxPidDigits = 10;       // 2^32 - 1
constexpr std::size_t kRoomForSessionTexts = 3150;
static_assert(kResumeLineFixedBytes + kMaxUnsignedDigits +
                      detection::kMaxReportedIdentities *
                          (kIdentityFixedBytes + kMaxUnsignedDigits + kMaxPidDigits) +
                      kRoomForSessionTexts ==
                  kMaxLineBytes,
              "the identities a line reports must leave the documented room in a resume line");

// The line as one JSON value, or nothing when it is not exactly one JSON text.
std::optional<Json> parse_line(std::string_view line) {
  // A byte order mark or a raw NUL makes the line malformed like any other
  // stray byte, though the JSON library would let it pass.
  if (catalog::find_stray_byte(line)) return std::nullopt;
  // A number beyond the range of a double is valid JSON and only takes its
  // key's default. It is read as the floating-point 1, which every key takes
  // as its default too.
  const std::optional<std::string> shrunk = catalog::with_huge_numbers_shrunk(line);
  if (shrunk) line = *shrunk;
  bool too_deep = false;
  // `depth` counts the containers already open around the one starting. A
  // container past the limit is discarded rather than built, so a deeply
  // nested line costs no more memory than a flat one.
  const Json::parser_callback_t limit_depth = [&too_deep](int depth, Json::parse_event_t event,
                                                          Json&) {
    const bool opens =
        event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start;
    if (opens && depth >= kMaxNestingLevels) {
      too_deep = true;
      return false;
    }
    return true;
  };
  // Strict: anything but whitespace after the value is an error. With
  // exceptions off a malformed text comes back as a discarded value.
  Json value = Json::parse(line.begin(), line.end(), limit_depth, /*allow_exceptions=*/false);
  if (value.is_discarded() || too_deep) return std::nullopt;
  return value;
}

// The value of `key` in `object`, or null when `object` is not an object or
// lacks the key. The parser keeps the last of repeated keys.
const Json* member(const Json& object, const char* key) {
  const auto* fields = object.get_ptr<const Json::object_t*>();
  if (fields == nullptr) return nullptr;
  const auto found = fields->find(key);
  return found == fields->end() ? nullptr : &found->second;
}

bool read_bool(const Json* value) {
  const auto* flag = value == nullptr ? nullptr : value->get_ptr<const Json::boolean_t*>();
  return flag != nullptr && *flag;
}

std::string read_text(const Json* value) {
  const auto* text = value == nullptr ? nullptr : value->get_ptr<const Json::string_t*>();
  return text == nullptr ? std::string() : *text;
}

// Only a number written without sign, fraction or exponent that fits in 64
// bits is held as unsigned by the parser; -5, 1.0, 1e3 and 2^64 are not.
std::uint64_t read_unsigned(const Json* value) {
  const auto* number =
      value == nullptr ? nullptr : value->get_ptr<const Json::number_unsigned_t*>();
  return number == nullptr ? 0 : *number;
}

detection::ResumeHint read_resume_hint(const Json& value) {
  detection::ResumeHint hint;
  hint.game_id = read_text(member(value, "gameId"));
  hint.local_session_id = read_text(member(value, "localSessionId"));
  hint.first_detected_at = read_unsigned(member(value, "firstDetectedAt"));
  const Json* identities = member(value, "identities");
  const auto* elements =
      identities == nullptr ? nullptr : identities->get_ptr<const Json::array_t*>();
  if (elements == nullptr) return hint;
  for (const Json& element : *elements) {
    // Process identifiers are 32-bit; a pid of 0 names no process.
    const auto pid = static_cast<std::uint32_t>(read_unsigned(member(element, "pid")));
    if (pid == 0) continue;
    hint.identities.insert({pid, read_unsigned(member(element, "created"))});
  }
  return hint;
}

}  // namespace

HostCommand decode_command(std::string_view line) {
  const std::optional<Json> value = parse_line(line);
  if (!value) return Ignored{};
  const Json* kind_value = member(*value, "kind");
  const auto* kind = kind_value == nullptr ? nullptr : kind_value->get_ptr<const Json::string_t*>();
  if (kind == nullptr) return Ignored{};
  if (*kind == "sleep") return Sleep{read_bool(member(*value, "asleep"))};
  if (*kind == "config") {
    Config config{read_bool(member(*value, "detect")), std::nullopt,
                  read_bool(member(*value, "identities"))};
    // "resume" of any value, null included, yields a hint; one that is not an
    // object leaves every field at its default.
    if (const Json* resume = member(*value, "resume")) config.resume = read_resume_hint(*resume);
    return config;
  }
  if (*kind == "shutdown") return Shutdown{};
  return Ignored{};
}

}  // namespace gamedetect::agent
