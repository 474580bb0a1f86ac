// The JSON rules shared by the agent's lines and the saved form.
#include "host/rules/json_text.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <utility>

namespace gamedetect::host {
namespace {

using nlohmann::json;

constexpr size_t kMaxDepth = 128;
constexpr size_t kMaxNumberChars = 400;

// Builds the value while it checks the depth, which the library's own reader does not limit.
// Integer literals stay exact: unsigned where they fit.
class StrictReader {
 public:
  bool null() { return add(json(nullptr)); }
  bool boolean(bool value) { return add(json(value)); }
  bool number_integer(json::number_integer_t value) {
    // Only -0 is a signed literal in the unsigned range: it reads as 0.
    return value == 0 ? add(json(uint64_t{0})) : add(json(value));
  }
  bool number_unsigned(json::number_unsigned_t value) { return add(json(value)); }
  bool number_float(json::number_float_t value, const std::string&) { return add(json(value)); }
  bool string(std::string& value) { return add(json(std::move(value))); }
  bool binary(json::binary_t&) { return fail("binary data"); }
  bool start_object(size_t) { return open(json::object()); }
  bool end_object() { return close(); }
  bool start_array(size_t) { return open(json::array()); }
  bool end_array() { return close(); }
  bool key(std::string& name) {
    key_ = std::move(name);
    return true;
  }
  bool parse_error(size_t position, const std::string&, const nlohmann::detail::exception&) {
    problem_ = "malformed at byte " + std::to_string(position > 0 ? position - 1 : 0);
    return false;
  }

  std::variant<json, std::string> result(bool parsed) {
    if (parsed && problem_.empty()) return std::move(root_);
    return problem_.empty() ? std::string("malformed") : problem_;
  }

 private:
  bool add(json value) {
    put(std::move(value));
    return true;
  }
  json* put(json value) {
    if (stack_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    json& top = *stack_.back();
    if (top.is_object()) {
      // A key repeated in one object keeps its last value.
      json& slot = top[key_];
      slot = std::move(value);
      return &slot;
    }
    top.push_back(std::move(value));
    return &top.back();
  }
  bool open(json container) {
    if (stack_.size() >= kMaxDepth) return fail("nested too deep");
    stack_.push_back(put(std::move(container)));
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }
  bool fail(const char* what) {
    problem_ = what;
    return false;
  }

  json root_;
  std::vector<json*> stack_;
  std::string key_;
  std::string problem_;
};

// The length of the JSON number at the start of `text`
// (-?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?), or 0.
size_t number_length(std::string_view text) {
  size_t at = 0;
  const auto digits = [&] {
    const size_t start = at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
    return at > start;
  };
  if (at < text.size() && text[at] == '-') ++at;
  if (at < text.size() && text[at] == '0') {
    ++at;
  } else if (!digits()) {
    return 0;
  }
  if (at + 1 < text.size() && text[at] == '.' && text[at + 1] >= '0' && text[at + 1] <= '9') {
    ++at;
    digits();
  }
  if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
    const size_t mark = at++;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
    if (!digits()) at = mark;
  }
  return at;
}

// Whether a number literal is beyond the range of a double (rather than below it).
bool overflows(std::string_view literal) {
  double value = 0;
  const auto [end, error] = std::from_chars(literal.data(), literal.data() + literal.size(), value);
  if (error != std::errc::result_out_of_range) return false;
  // Out of range one way or the other: the sign of the decimal exponent says which.
  const size_t e = literal.find_first_of("eE");
  const std::string_view mantissa = literal.substr(0, e);
  const size_t first = mantissa.find_first_of("123456789");
  const size_t point = std::min(mantissa.find('.'), mantissa.size());
  long long magnitude = first == std::string_view::npos ? 0
                        : first < point                 ? static_cast<long long>(point - first)
                                                        : -static_cast<long long>(first - point);
  if (e != std::string_view::npos) {
    std::string_view exponent = literal.substr(e + 1);
    const bool negative = !exponent.empty() && exponent[0] == '-';
    if (!exponent.empty() && (exponent[0] == '-' || exponent[0] == '+')) exponent.remove_prefix(1);
    long long value_of_exponent = 0;
    for (const char digit : exponent) {
      value_of_exponent = std::min(value_of_exponent * 10 + (digit - '0'), 1'000'000'000LL);
    }
    magnitude += negative ? -value_of_exponent : value_of_exponent;
  }
  return magnitude > 0;
}

// Checks the number literals outside strings: one of 400 characters or more is refused, as
// the Node client refuses it. One beyond the range of a double (1e400) is rewritten as
// +-1e308: the library's reader refuses it, where a reader with doubles takes it for an
// infinity; no key takes either, and a key that is ignored ignores both. `rewritten` holds the
// text with the rewrites, or stays empty when there were none.
std::optional<std::string> check_numbers(std::string_view text, std::string& rewritten) {
  bool in_string = false;
  size_t copied = 0;
  for (size_t at = 0; at < text.size(); ++at) {
    const char c = text[at];
    if (in_string) {
      if (c == '\\') {
        ++at;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
      continue;
    }
    if (c != '-' && (c < '0' || c > '9')) continue;
    const size_t length = number_length(text.substr(at));
    if (length >= kMaxNumberChars) return std::string("a number literal too long");
    if (length > 0 && overflows(text.substr(at, length))) {
      rewritten.append(text.substr(copied, at - copied));
      rewritten += c == '-' ? "-1e308" : "1e308";
      copied = at + length;
    }
    if (length > 0) at += length - 1;
  }
  if (copied > 0) rewritten.append(text.substr(copied));
  return std::nullopt;
}

}  // namespace

bool is_utf8(std::string_view text) {
  size_t i = 0;
  const size_t n = text.size();
  while (i < n) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      ++i;
      continue;
    }
    size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (byte >= 0xC2 && byte <= 0xDF) {
      length = 2;
    } else if (byte >= 0xE0 && byte <= 0xEF) {
      length = 3;
      if (byte == 0xE0) low = 0xA0;   // overlong
      if (byte == 0xED) high = 0x9F;  // surrogates
    } else if (byte >= 0xF0 && byte <= 0xF4) {
      length = 4;
      if (byte == 0xF0) low = 0x90;   // overlong
      if (byte == 0xF4) high = 0x8F;  // above U+10FFFF
    } else {
      return false;
    }
    if (n - i < length) return false;
    const auto second = static_cast<unsigned char>(text[i + 1]);
    if (second < low || second > high) return false;
    for (size_t k = 2; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if (next < 0x80 || next > 0xBF) return false;
    }
    i += length;
  }
  return true;
}

std::variant<json, std::string> parse_json_text(std::string_view text) {
  // The library's reader skips a byte order mark; a line that starts with one is not JSON.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") return std::string("a byte order mark at byte 0");
  // The library's reader takes a NUL byte for the end of the text; JSON has none outside a
  // string, and none raw inside one.
  if (const size_t nul = text.find('\0'); nul != std::string_view::npos) {
    return "a NUL byte at byte " + std::to_string(nul);
  }
  std::string rewritten;
  if (std::optional<std::string> problem = check_numbers(text, rewritten)) return *problem;
  StrictReader reader;
  const bool parsed = json::sax_parse(rewritten.empty() ? text : rewritten, &reader);
  return reader.result(parsed);
}

std::optional<uint64_t> unsigned_literal(const json& value) {
  if (value.is_number_unsigned()) return value.get<uint64_t>();
  return std::nullopt;
}

std::optional<std::string> identities_problem(const json& value) {
  if (!value.is_array()) return "is not a list";
  if (value.size() > kMaxIdentities) {
    return "has " + std::to_string(value.size()) + " entries; the agent reports at most " +
           std::to_string(kMaxIdentities);
  }
  for (const json& item : value) {
    const json* pid = item.is_object() && item.contains("pid") ? &item["pid"] : nullptr;
    const json* created = item.is_object() && item.contains("created") ? &item["created"] : nullptr;
    const std::optional<uint64_t> pid_value = pid ? unsigned_literal(*pid) : std::nullopt;
    if (!pid_value || *pid_value == 0 || *pid_value > std::numeric_limits<uint32_t>::max()) {
      return "has an entry without a usable pid (an integer literal from 1 to 4294967295)";
    }
    if (!created || !unsigned_literal(*created)) {
      return "has an entry without a usable created (an unsigned 64-bit integer literal)";
    }
  }
  return std::nullopt;
}

std::vector<Identity> read_identities(const json& value) {
  std::vector<Identity> identities;
  identities.reserve(value.size());
  for (const json& item : value) {
    identities.push_back(
        {static_cast<uint32_t>(item["pid"].get<uint64_t>()), item["created"].get<uint64_t>()});
  }
  return identities;
}

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (const char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += "\\u00";
          out += kHex[(c >> 4) & 0xF];
          out += kHex[c & 0xF];
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

void append_identities(std::string& out, const std::vector<Identity>& identities) {
  out += '[';
  for (size_t i = 0; i < identities.size(); ++i) {
    if (i > 0) out += ',';
    out += "{\"pid\":" + std::to_string(identities[i].pid) +
           ",\"created\":" + std::to_string(identities[i].created) + '}';
  }
  out += ']';
}

}  // namespace gamedetect::host
