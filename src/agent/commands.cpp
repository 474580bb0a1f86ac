// Decoding of host command lines and their effect on the scanning flags.
#include "agent/commands.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

namespace gamedetect::agent {
namespace {

using Json = nlohmann::json;

// Deeper nesting makes a line ignored; the top-level value is level 1.
constexpr int kMaxNestingLevels = 127;

constexpr std::string_view kUtf8ByteOrderMark = "\xEF\xBB\xBF";

bool is_number_byte(char c) {
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// True when `token` is one whole JSON number: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
bool is_json_number(std::string_view token) {
  std::size_t i = 0;
  const auto digits = [&] {
    const std::size_t from = i;
    while (i < token.size() && token[i] >= '0' && token[i] <= '9') ++i;
    return i > from;
  };
  if (i < token.size() && token[i] == '-') ++i;
  if (i < token.size() && token[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < token.size() && token[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < token.size() && (token[i] == 'e' || token[i] == 'E')) {
    ++i;
    if (i < token.size() && (token[i] == '+' || token[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == token.size();
}

// The JSON library fails the whole text on a number beyond the range of a
// double (it reads every number that is no 64-bit integer as one), yet such a
// number is valid JSON and only takes its key's default. The line with each
// such number outside texts replaced by -1, which every key reads as its
// default; nothing when there is none.
std::optional<std::string> without_huge_numbers(std::string_view line) {
  std::optional<std::string> tamed;
  std::size_t copied = 0;
  bool in_text = false;
  for (std::size_t i = 0; i < line.size();) {
    const char c = line[i];
    if (in_text) {
      if (c == '\\') {
        i += 2;
      } else {
        in_text = c != '"';
        ++i;
      }
      continue;
    }
    if (!is_number_byte(c)) {
      in_text = c == '"';
      ++i;
      continue;
    }
    // A maximal run, so that a replacement can never join what stands around it.
    std::size_t end = i;
    while (end < line.size() && is_number_byte(line[end])) ++end;
    const std::string_view token = line.substr(i, end - i);
    // The library reads numbers with strtod too.
    if (is_json_number(token) && std::isinf(std::strtod(std::string(token).c_str(), nullptr))) {
      if (!tamed) tamed.emplace();
      tamed->append(line.substr(copied, i - copied)).append("-1");
      copied = end;
    }
    i = end;
  }
  if (tamed) tamed->append(line.substr(copied));
  return tamed;
}

// The line as one JSON value, or nothing when it is not exactly one JSON text.
std::optional<Json> parse_line(std::string_view line) {
  // The JSON library skips a leading byte order mark, but a JSON text may not
  // begin with one: such a line is malformed like any other stray byte.
  if (line.starts_with(kUtf8ByteOrderMark)) return std::nullopt;
  // It also takes a NUL byte for the end of the input, which would let
  // anything after one pass. A raw NUL is never valid JSON, in a text or out.
  if (line.find('\0') != std::string_view::npos) return std::nullopt;
  const std::optional<std::string> tamed = without_huge_numbers(line);
  if (tamed) line = *tamed;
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

lib::ResumeHint read_resume_hint(const Json& value) {
  lib::ResumeHint hint;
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
    Config config{read_bool(member(*value, "detect")), std::nullopt};
    // "resume" of any value, null included, yields a hint; one that is not an
    // object leaves every field at its default.
    if (const Json* resume = member(*value, "resume")) config.resume = read_resume_hint(*resume);
    return config;
  }
  if (*kind == "shutdown") return Shutdown{};
  return Ignored{};
}

CommandEffect apply_command(HostCommand command, ScanFlags flags) {
  CommandEffect effect{flags, false, std::nullopt};
  if (std::holds_alternative<Shutdown>(command)) {
    effect.leave_loop = true;
  } else if (const auto* sleep = std::get_if<Sleep>(&command)) {
    effect.flags.asleep = sleep->asleep;
  } else if (auto* config = std::get_if<Config>(&command)) {
    effect.flags.detection_enabled = config->detect;
    effect.resume = std::move(config->resume);
  }
  return effect;
}

}  // namespace gamedetect::agent
