// Catalog document reading, the executable-name index and its lookups.
#include "lib/catalog.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <cstddef>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>

#include "lib/executable_name.h"

namespace gamedetect::lib {
namespace {

using Json = nlohmann::json;

// What a value in a given place of the document must be.
enum class ValueKind {
  kCatalogFile,
  kGameRecord,
  kString,
  kStringList,
  kGameList,
  kVersion,
  kIgnored
};

struct Field {
  std::string_view key;
  ValueKind kind;
};

// Fields in declared order; the array forms list their values in this order.
constexpr std::array<Field, 6> kRecordFields = {{
    {"gameId", ValueKind::kString},
    {"displayName", ValueKind::kString},
    {"executableNames", ValueKind::kStringList},
    {"pathSuffixes", ValueKind::kStringList},
    {"iconAssetKey", ValueKind::kString},
    {"catalogVersion", ValueKind::kVersion},
}};
constexpr std::size_t kRecordRequired = 3;

constexpr std::array<Field, 2> kDocumentFields = {{
    {"catalogVersion", ValueKind::kVersion},
    {"games", ValueKind::kGameList},
}};
constexpr std::size_t kDocumentRequired = 2;

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

std::string_view expected_text(ValueKind kind) {
  switch (kind) {
    case ValueKind::kCatalogFile:
      return "struct CatalogFile";
    case ValueKind::kGameRecord:
      return "struct GameRecord";
    case ValueKind::kString:
      return "a string";
    case ValueKind::kStringList:
    case ValueKind::kGameList:
      return "a sequence";
    case ValueKind::kVersion:
      return "u32";
    case ValueKind::kIgnored:
      break;
  }
  assert(false && "an ignored value is never a type error");
  return "a value";
}

// `string "..."` for an error text. Control characters are escaped so that the
// text stays on one line when it is reported.
std::string describe_string(std::string_view value) {
  std::string out = "string \"";
  for (const char c : value) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      constexpr std::string_view kHex = "0123456789abcdef";
      out += "\\u{";
      if (c >= 0x10) out += kHex[static_cast<unsigned char>(c) >> 4];
      out += kHex[static_cast<unsigned char>(c) & 0xF];
      out += '}';
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

// A number text without fraction or exponent is an integer, even when it is too
// large for the reader's integer types and arrives as a floating-point value.
bool is_integer_text(std::string_view written) {
  return written.find_first_of(".eE") == std::string_view::npos;
}

// The reader's own description of a syntax error, without its exception prefix
// and its own position (the caller adds one in the catalog's format). Its "last
// read" excerpt is dropped too: it can hold any amount of text from before the
// fault, which the position already points at.
std::string describe_syntax_error(const nlohmann::detail::exception& error) {
  std::string_view text = error.what();
  if (const std::size_t end = text.find("] "); end != std::string_view::npos) {
    text.remove_prefix(end + 2);
  }
  if (text.starts_with("parse error")) {
    if (const std::size_t colon = text.find(": "); colon != std::string_view::npos) {
      text.remove_prefix(colon + 2);
    }
  }
  constexpr std::string_view kLastRead = "; last read: '";
  const std::size_t excerpt = text.find(kLastRead);
  if (excerpt == std::string_view::npos) return std::string(text);
  // The excerpt runs to the closing quote before "; expected ...", or to the end.
  std::size_t after = text.rfind("'; expected ");
  after = after == std::string_view::npos || after < excerpt + kLastRead.size() ? text.size()
                                                                                : after + 1;
  return std::string(text.substr(0, excerpt)) + std::string(text.substr(after));
}

// " at line L column C" for the byte at `offset` (the end of the text when it is
// past the last byte), both counted from 1.
std::string position_text(std::string_view text, std::size_t offset) {
  const std::string_view before = text.substr(0, std::min(offset, text.size()));
  const auto line = 1 + std::count(before.begin(), before.end(), '\n');
  const std::size_t newline = before.rfind('\n');
  const std::size_t line_start = newline == std::string_view::npos ? 0 : newline + 1;
  return " at line " + std::to_string(line) + " column " +
         std::to_string(before.size() - line_start + 1);
}

// Walks the text for the JSON reader and counts the bytes it has taken, so that
// a fault found in a SAX event can be placed.
class CountingIterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator() = default;
  CountingIterator(const char* at, std::size_t* taken) : at_(at), taken_(taken) {}

  reference operator*() const { return *at_; }
  CountingIterator& operator++() {
    ++at_;
    ++*taken_;
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator before = *this;
    ++*this;
    return before;
  }
  bool operator==(const CountingIterator& other) const { return at_ == other.at_; }

 private:
  const char* at_ = nullptr;
  std::size_t* taken_ = nullptr;
};

// One open object or array that the catalog gives meaning to.
enum class FrameKind {
  kDocumentObject,
  kDocumentArray,
  kRecordObject,
  kRecordArray,
  kGameList,
  kStringList
};

struct Frame {
  FrameKind kind;
  // Values completed so far: for the array forms, the index of the next field.
  std::size_t values = 0;
  // One bit per field already given (object forms), to find repeats and gaps.
  unsigned given = 0;
  // The field named by the last key (object forms); empty for an unknown key.
  std::optional<std::size_t> field = std::nullopt;
  // Where the elements of a string list go.
  std::vector<std::string>* strings = nullptr;
};

// SAX handler that reads a CatalogFile straight from the reader's events: a
// stack of the open objects and arrays the catalog knows, and a depth counter
// for values under unknown keys, which are skipped whole.
class CatalogReader {
 public:
  explicit CatalogReader(std::string_view text) : text_(text) {}

  std::size_t* taken_counter() { return &taken_; }
  CatalogFile take_file() { return std::move(file_); }
  std::string error() const { return error_message_ + position_text(text_, error_offset_); }

  // Reports a fault found outside the JSON library's reading, at byte `offset`.
  void fail_at(std::size_t offset, std::string message) {
    error_message_ = std::move(message);
    error_offset_ = offset;
  }

  bool null() { return reject_or_skip("null"); }
  bool boolean(bool value) { return reject_or_skip(value ? "boolean `true`" : "boolean `false`"); }

  bool number_integer(Json::number_integer_t value) {
    // Only a text with a minus sign arrives here, "-0" included.
    return integer(value == 0 ? "-0" : std::to_string(value), std::nullopt);
  }

  bool number_unsigned(Json::number_unsigned_t value) {
    return integer(std::to_string(value), value);
  }

  bool number_float(Json::number_float_t, const std::string& written) {
    if (skip_depth_ > 0) return true;
    const ValueKind kind = next_kind();
    if (kind == ValueKind::kIgnored) return value_done();
    if (is_integer_text(written)) return integer(written, std::nullopt);
    return fail("invalid type: floating point `" + written + "`, expected " +
                    std::string(expected_text(kind)),
                number_end(written));
  }

  bool string(std::string& value) {
    if (skip_depth_ > 0) return true;
    const ValueKind kind = next_kind();
    if (kind == ValueKind::kIgnored) return value_done();
    if (kind != ValueKind::kString) return type_error(describe_string(value), kind);
    store_string(std::move(value));
    return value_done();
  }

  bool binary(Json::binary_t&) { return reject_or_skip("byte array"); }

  bool start_object(std::size_t) {
    if (skip_depth_ > 0) {
      ++skip_depth_;
      return true;
    }
    switch (const ValueKind kind = next_kind()) {
      case ValueKind::kIgnored:
        skip_depth_ = 1;
        return true;
      case ValueKind::kCatalogFile:
        stack_.push_back({.kind = FrameKind::kDocumentObject});
        return true;
      case ValueKind::kGameRecord:
        file_.games.emplace_back();
        stack_.push_back({.kind = FrameKind::kRecordObject});
        return true;
      default:
        return type_error("map", kind);
    }
  }

  bool key(std::string& name) {
    if (skip_depth_ > 0) return true;
    assert(!stack_.empty());
    Frame& frame = stack_.back();
    assert(frame.kind == FrameKind::kDocumentObject || frame.kind == FrameKind::kRecordObject);
    const std::span<const Field> fields = fields_of(frame.kind);
    const auto found = std::find_if(fields.begin(), fields.end(),
                                    [&](const Field& field) { return field.key == name; });
    if (found == fields.end()) {
      frame.field.reset();
      return true;
    }
    const auto index = static_cast<std::size_t>(found - fields.begin());
    if ((frame.given & (1u << index)) != 0) return fail("duplicate field `" + name + "`");
    frame.given |= 1u << index;
    frame.field = index;
    return true;
  }

  bool end_object() {
    if (skip_depth_ > 0) return end_skipped();
    const Frame& frame = stack_.back();
    const std::span<const Field> fields = fields_of(frame.kind);
    const std::size_t required =
        frame.kind == FrameKind::kRecordObject ? kRecordRequired : kDocumentRequired;
    for (std::size_t i = 0; i < required; ++i) {
      if ((frame.given & (1u << i)) == 0) {
        return fail("missing field `" + std::string(fields[i].key) + "`");
      }
    }
    stack_.pop_back();
    return value_done();
  }

  bool start_array(std::size_t) {
    if (skip_depth_ > 0) {
      ++skip_depth_;
      return true;
    }
    switch (const ValueKind kind = next_kind()) {
      case ValueKind::kIgnored:
        skip_depth_ = 1;
        return true;
      case ValueKind::kCatalogFile:
        stack_.push_back({.kind = FrameKind::kDocumentArray});
        return true;
      case ValueKind::kGameRecord:
        file_.games.emplace_back();
        stack_.push_back({.kind = FrameKind::kRecordArray});
        return true;
      case ValueKind::kGameList:
        stack_.push_back({.kind = FrameKind::kGameList});
        return true;
      case ValueKind::kStringList: {
        std::vector<std::string>* strings = string_list_target();
        stack_.push_back({.kind = FrameKind::kStringList, .strings = strings});
        return true;
      }
      default:
        return type_error("sequence", kind);
    }
  }

  bool end_array() {
    if (skip_depth_ > 0) return end_skipped();
    const Frame& frame = stack_.back();
    if (frame.kind == FrameKind::kRecordArray || frame.kind == FrameKind::kDocumentArray) {
      const bool record = frame.kind == FrameKind::kRecordArray;
      const std::size_t required = record ? kRecordRequired : kDocumentRequired;
      const std::size_t all = fields_of(frame.kind).size();
      if (frame.values < required || frame.values > all) {
        return fail("invalid length " + std::to_string(frame.values) + ", expected " +
                    (record ? "struct GameRecord" : "struct CatalogFile") + " with " +
                    std::to_string(all) + " elements");
      }
    }
    stack_.pop_back();
    return value_done();
  }

  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception& error) {
    // `position` counts the bytes read, the offending one included.
    error_message_ = describe_syntax_error(error);
    error_offset_ = position == 0 ? 0 : position - 1;
    return false;
  }

 private:
  static std::span<const Field> fields_of(FrameKind kind) {
    return kind == FrameKind::kRecordObject || kind == FrameKind::kRecordArray
               ? std::span<const Field>(kRecordFields)
               : std::span<const Field>(kDocumentFields);
  }

  // The field of the open record or document that the next value fills, if any.
  static std::optional<std::size_t> current_field(const Frame& frame) {
    switch (frame.kind) {
      case FrameKind::kDocumentObject:
      case FrameKind::kRecordObject:
        return frame.field;
      case FrameKind::kDocumentArray:
      case FrameKind::kRecordArray:
        if (frame.values < fields_of(frame.kind).size()) return frame.values;
        return std::nullopt;  // one value too many: counted, then reported at the end
      default:
        return std::nullopt;
    }
  }

  ValueKind next_kind() const {
    if (stack_.empty()) return ValueKind::kCatalogFile;
    const Frame& frame = stack_.back();
    if (frame.kind == FrameKind::kGameList) return ValueKind::kGameRecord;
    if (frame.kind == FrameKind::kStringList) return ValueKind::kString;
    const std::optional<std::size_t> field = current_field(frame);
    return field ? fields_of(frame.kind)[*field].kind : ValueKind::kIgnored;
  }

  void store_string(std::string value) {
    Frame& frame = stack_.back();
    if (frame.kind == FrameKind::kStringList) {
      frame.strings->push_back(std::move(value));
      return;
    }
    GameRecord& record = file_.games.back();
    switch (*current_field(frame)) {
      case 0:
        record.game_id = std::move(value);
        break;
      case 1:
        record.display_name = std::move(value);
        break;
      case 4:
        record.icon_asset_key = std::move(value);
        break;
      default:
        assert(false && "not a string field");
    }
  }

  std::vector<std::string>* string_list_target() {
    GameRecord& record = file_.games.back();
    return *current_field(stack_.back()) == 2 ? &record.executable_names : &record.path_suffixes;
  }

  void store_version(std::uint32_t version) {
    const Frame& frame = stack_.back();
    if (frame.kind == FrameKind::kDocumentObject || frame.kind == FrameKind::kDocumentArray) {
      file_.catalog_version = version;
    } else {
      file_.games.back().catalog_version = version;
    }
  }

  // An integer written as `written`; `value` is empty when it is negative or
  // beyond 64 bits.
  bool integer(const std::string& written, std::optional<std::uint64_t> value) {
    if (skip_depth_ > 0) return true;
    const ValueKind kind = next_kind();
    if (kind == ValueKind::kIgnored) return value_done();
    if (kind != ValueKind::kVersion) {
      return fail(
          "invalid type: integer `" + written + "`, expected " + std::string(expected_text(kind)),
          number_end(written));
    }
    if (!value || *value > std::numeric_limits<std::uint32_t>::max()) {
      return fail("invalid value: integer `" + written + "`, expected u32", number_end(written));
    }
    store_version(static_cast<std::uint32_t>(*value));
    return value_done();
  }

  bool reject_or_skip(std::string_view found) {
    if (skip_depth_ > 0) return true;
    const ValueKind kind = next_kind();
    if (kind == ValueKind::kIgnored) return value_done();
    return type_error(std::string(found), kind);
  }

  bool type_error(const std::string& found, ValueKind kind) {
    return fail("invalid type: " + found + ", expected " + std::string(expected_text(kind)));
  }

  bool end_skipped() {
    --skip_depth_;
    return skip_depth_ == 0 ? value_done() : true;
  }

  // A value of the innermost open object or array is complete.
  bool value_done() {
    if (!stack_.empty()) ++stack_.back().values;
    return true;
  }

  // Offset of the last byte of a number. The reader looks one byte past a
  // number unless the number ends the text.
  std::size_t number_end(std::string_view written) const {
    if (taken_ >= written.size() &&
        text_.substr(taken_ - written.size(), written.size()) == written) {
      return taken_ - 1;
    }
    return taken_ - 2;
  }

  // Records a fault at the last byte read (or at `offset`) and stops reading.
  bool fail(std::string message, std::optional<std::size_t> offset = std::nullopt) {
    error_message_ = std::move(message);
    error_offset_ = offset.value_or(taken_ == 0 ? 0 : taken_ - 1);
    return false;
  }

  std::string_view text_;
  std::size_t taken_ = 0;
  CatalogFile file_;
  std::vector<Frame> stack_;
  std::size_t skip_depth_ = 0;
  std::string error_message_;
  std::size_t error_offset_ = 0;
};

}  // namespace

std::variant<GameCatalog, std::string> parse_catalog(std::string_view text) {
  CatalogReader reader(text);
  // The JSON library would skip a byte order mark; standard JSON text has none.
  if (text.starts_with(kByteOrderMark)) {
    reader.fail_at(0, "expected value, found a byte order mark");
    return reader.error();
  }
  const CountingIterator first(text.data(), reader.taken_counter());
  const CountingIterator last(text.data() + text.size(), nullptr);
  if (!Json::sax_parse(first, last, &reader, Json::input_format_t::json, /*strict=*/true,
                       /*ignore_comments=*/false)) {
    return reader.error();
  }
  // The JSON library takes a NUL byte for the end of the input, so a whole
  // document followed by a NUL and anything at all would read as valid. A raw
  // NUL is never valid JSON; any NUL still here follows the document.
  if (const std::size_t nul = text.find('\0'); nul != std::string_view::npos) {
    reader.fail_at(nul, "invalid character NUL; expected end of input");
    return reader.error();
  }
  CatalogFile file = reader.take_file();
  GameCatalog catalog;
  catalog.catalog_version = file.catalog_version;
  catalog.by_executable = build_catalog_index(file.games);
  return catalog;
}

std::string format_catalog_failure(std::string_view error) {
  std::string report = "gomulu katalog: \"";
  for (const char c : error) {
    if (c == '"' || c == '\\') report += '\\';
    report += c;
  }
  report += '"';
  return report;
}

CatalogIndex build_catalog_index(const std::vector<GameRecord>& games) {
  CatalogIndex index;
  for (const GameRecord& record : games) {
    if (trim_unicode_whitespace(record.game_id).empty()) continue;
    if (trim_unicode_whitespace(record.display_name).empty()) continue;
    for (const std::string& name : record.executable_names) {
      std::string key = normalize_executable_name(name);
      if (key.empty()) continue;
      index.insert_or_assign(std::move(key), record);  // a later record wins
    }
  }
  return index;
}

const GameRecord* find_game_for_executable(const GameCatalog& catalog, std::string_view name) {
  const std::string key = normalize_executable_name(name);
  if (key.empty() || catalog.by_executable.empty()) return nullptr;
  const auto found = catalog.by_executable.find(key);
  return found == catalog.by_executable.end() ? nullptr : &found->second;
}

const GameRecord* find_game_by_id(const GameCatalog& catalog, std::string_view game_id) {
  for (const auto& [key, record] : catalog.by_executable) {
    if (record.game_id == game_id) return &record;
  }
  return nullptr;
}

bool catalog_may_hold_name_starting_with(const GameCatalog& catalog, std::string_view prefix) {
  // Index keys are trimmed and lower-cased, so the prefix is compared the same way. Whatever
  // is dropped from its end only shortens the prefix, which can turn no into yes, never the
  // reverse: trailing whitespace, and the bytes of a character cut in two (it may have been
  // whitespace too).
  const bool ascii_ends = !prefix.empty() && static_cast<unsigned char>(prefix.front()) < 0x80 &&
                          static_cast<unsigned char>(prefix.back()) < 0x80;
  // Names rarely have whitespace at their ends: the common case skips the Unicode trim.
  if (!ascii_ends || prefix.front() <= ' ' || prefix.back() <= ' ') {
    prefix = trim_unicode_whitespace(prefix);
  }
  while (!prefix.empty() && static_cast<unsigned char>(prefix.back()) >= 0x80) {
    prefix.remove_suffix(1);
  }
  // Kernel threads ("kworker/u8:0-events") and other names with a byte no key holds are
  // ruled out without walking the index.
  if (!std::all_of(prefix.begin(), prefix.end(), is_executable_name_byte)) return false;
  for (const auto& entry : catalog.by_executable) {
    const std::string& key = entry.first;
    if (key.size() >= prefix.size() &&
        ascii_iequals(std::string_view(key).substr(0, prefix.size()), prefix)) {
      return true;
    }
  }
  return false;
}

}  // namespace gamedetect::lib
