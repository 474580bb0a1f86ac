// Catalog document reading: a SAX handler that hands the fields straight from the JSON
// library's events to what is being built, the records as written or the loaded catalog.
#include <algorithm>
#include <array>
#include <cassert>
#include <cstddef>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <type_traits>

#include "catalog/catalog.h"
#include "catalog/catalog_builder.h"
#include "catalog/strict_json.h"
#include "catalog/text_place.h"

namespace gamedetect::catalog {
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

// The member a field's value is read into, in the record being read or in the
// document. Its type decides the kind of value the field takes.
using FieldTarget = std::variant<std::string GameRecord::*, std::vector<std::string> GameRecord::*,
                                 std::uint32_t GameRecord::*, std::uint32_t CatalogFile::*,
                                 std::vector<GameRecord> CatalogFile::*>;

struct Field {
  std::string_view key;
  bool required;
  FieldTarget target;
};

template <typename>
struct MemberOf;
template <typename Value, typename Owner>
struct MemberOf<Value Owner::*> {
  using type = Value;
};

ValueKind kind_of(const Field& field) {
  return std::visit(
      [](auto member) {
        using Value = typename MemberOf<decltype(member)>::type;
        if constexpr (std::is_same_v<Value, std::string>) {
          return ValueKind::kString;
        } else if constexpr (std::is_same_v<Value, std::vector<std::string>>) {
          return ValueKind::kStringList;
        } else if constexpr (std::is_same_v<Value, std::uint32_t>) {
          return ValueKind::kVersion;
        } else {
          static_assert(std::is_same_v<Value, std::vector<GameRecord>>);
          return ValueKind::kGameList;
        }
      },
      field.target);
}

// Fields in declared order; the array forms list their values in this order.
constexpr std::array<Field, 6> kRecordFields = {{
    {"gameId", true, &GameRecord::game_id},
    {"displayName", true, &GameRecord::display_name},
    {"executableNames", true, &GameRecord::executable_names},
    {"pathSuffixes", false, &GameRecord::path_suffixes},
    {"iconAssetKey", false, &GameRecord::icon_asset_key},
    {"catalogVersion", false, &GameRecord::catalog_version},
}};

constexpr std::array<Field, 2> kDocumentFields = {{
    {"catalogVersion", true, &CatalogFile::catalog_version},
    {"games", true, &CatalogFile::games},
}};

// A record or the document: its name in error texts and its fields.
struct StructShape {
  std::string_view name;
  std::span<const Field> fields;
  // The required fields come first, so an array form of this many values or
  // more gives all of them.
  std::size_t required;
};

constexpr std::size_t leading_required(std::span<const Field> fields) {
  const auto optional = std::find_if(fields.begin(), fields.end(),
                                     [](const Field& field) { return !field.required; });
  return static_cast<std::size_t>(optional - fields.begin());
}

constexpr bool required_fields_lead(std::span<const Field> fields) {
  return std::none_of(fields.begin() + leading_required(fields), fields.end(),
                      [](const Field& field) { return field.required; });
}
static_assert(required_fields_lead(kRecordFields) && required_fields_lead(kDocumentFields),
              "the array forms need the required fields before the optional ones");

constexpr StructShape kRecordShape = {"struct GameRecord", kRecordFields,
                                      leading_required(kRecordFields)};
constexpr StructShape kDocumentShape = {"struct CatalogFile", kDocumentFields,
                                        leading_required(kDocumentFields)};

// What a game and the document are, for reports beside errors that name them by record type.
constexpr std::string_view kGameInJsonTerms =
    "a game is a JSON object, or an array of 3 to 6 values: [gameId, displayName, "
    "executableNames, pathSuffixes, iconAssetKey, catalogVersion]";
constexpr std::string_view kDocumentInJsonTerms =
    "the document is a JSON object, or an array of 2 values: [catalogVersion, games]";

// What a version field takes, as error texts name it.
constexpr std::string_view kVersionRange = "an integer from 0 to 4294967295";

std::string_view expected_text(ValueKind kind) {
  switch (kind) {
    case ValueKind::kCatalogFile:
      return kDocumentShape.name;
    case ValueKind::kGameRecord:
      return kRecordShape.name;
    case ValueKind::kString:
      return "a string";
    case ValueKind::kStringList:
    case ValueKind::kGameList:
      return "a sequence";
    case ValueKind::kVersion:
      return kVersionRange;
    case ValueKind::kIgnored:
      break;
  }
  assert(false && "an ignored value is never a type error");
  return "a value";
}

// `string "..."` for an error text.
std::string describe_string(std::string_view value) {
  return "string " + quote_catalog_text(value);
}

// A number text without fraction or exponent is an integer, even when it is too
// large for the reader's integer types and arrives as a floating-point value.
bool is_integer_text(std::string_view written) {
  return written.find_first_of(".eE") == std::string_view::npos;
}

// The JSON library's description of a syntax error, for the catalog's error
// text: without the exception's "[json.exception...] " prefix, without the
// "parse error at line L, column C: " position (the caller adds its own in the
// catalog's format), and without the "; last read: '...'" excerpt, which can
// hold any amount of text from before the fault that the position already
// points at. `last_token` is the excerpt's text as the library reports it.
//
// The library offers its description only inside this message text, so the
// text is taken apart here and depends on the library's wording. The test
// ParseCatalog.SyntaxErrorsKeepTheJsonLibrarysWording pins the result, so a
// library upgrade that words its messages otherwise fails it.
std::string describe_syntax_error(const nlohmann::detail::exception& error,
                                  std::string_view last_token) {
  std::string text = error.what();
  if (const std::size_t end = text.find("] "); end != std::string::npos) text.erase(0, end + 2);
  if (text.starts_with("parse error")) {
    if (const std::size_t colon = text.find(": "); colon != std::string::npos) {
      text.erase(0, colon + 2);
    }
  }
  const std::string excerpt = "; last read: '" + std::string(last_token) + "'";
  if (const std::size_t at = text.find(excerpt); at != std::string::npos) {
    text.erase(at, excerpt.size());
  }
  return text;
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
struct Frame {
  // What is open: the document, a record, the list of games or a string list.
  ValueKind kind;
  // A record or the document written as an array of its field values.
  bool array_form = false;
  // Values completed so far: for the array forms, the index of the next field.
  std::size_t values = 0;
  // One bit per field already given (object forms), to find repeats and gaps.
  unsigned given = 0;
  // The field named by the last key (object forms); empty for an unknown key.
  std::optional<std::size_t> field = std::nullopt;
  // The field whose list this is (string lists).
  const Field* list_field = nullptr;

  bool is_struct() const {
    return kind == ValueKind::kCatalogFile || kind == ValueKind::kGameRecord;
  }
  const StructShape& shape() const {
    assert(is_struct());
    return kind == ValueKind::kGameRecord ? kRecordShape : kDocumentShape;
  }
};

// Takes every field as written into a CatalogFile.
class FileSink {
 public:
  void begin_record(std::size_t) { file_.games.emplace_back(); }
  void unknown_key(std::string_view, bool, std::size_t) {}
  void text(const Field& field, std::string_view value) {
    file_.games.back().*std::get<std::string GameRecord::*>(field.target) = value;
  }
  void list_item(const Field& field, std::string_view value) {
    (file_.games.back().*std::get<std::vector<std::string> GameRecord::*>(field.target))
        .emplace_back(value);
  }
  void version(const Field& field, std::uint32_t value) {
    if (const auto* member = std::get_if<std::uint32_t GameRecord::*>(&field.target)) {
      file_.games.back().*(*member) = value;
    } else {
      file_.*std::get<std::uint32_t CatalogFile::*>(field.target) = value;
    }
  }
  CatalogFile finish() { return std::move(file_); }
  bool needs_places() const { return false; }

 private:
  CatalogFile file_;
};

// Hands the fields that the loaded catalog keeps to a CatalogBuilder; the others are read
// and checked all the same.
class BuilderSink {
 public:
  BuilderSink(std::size_t text_size, const CatalogObserver& observe)
      : builder_(text_size, &observe), observe_(observe) {}
  void begin_record(std::size_t offset) { builder_.begin_game(offset); }
  void unknown_key(std::string_view key, bool in_game, std::size_t offset) {
    if (!observe_ || key == kRemarkKey || (key == kSchemaKey && !in_game)) return;
    observe_(UnknownKey{key, in_game, offset});
  }
  void text(const Field& field, std::string_view value) {
    if (field.target == FieldTarget(&GameRecord::game_id)) {
      builder_.set_game_id(value);
    } else if (field.target == FieldTarget(&GameRecord::display_name)) {
      builder_.set_display_name(value);
    }
  }
  void list_item(const Field& field, std::string_view value) {
    if (field.target == FieldTarget(&GameRecord::executable_names)) {
      builder_.add_executable_name(value);
    } else if (field.target == FieldTarget(&GameRecord::path_suffixes)) {
      builder_.add_path_suffix(value);
    }
  }
  void version(const Field& field, std::uint32_t value) {
    if (field.target == FieldTarget(&CatalogFile::catalog_version)) {
      builder_.set_catalog_version(value);
    }
  }
  GameCatalog finish() { return std::move(builder_).finish(); }
  // Notices need places, which only the byte-for-byte reading has.
  bool needs_places() const { return static_cast<bool>(observe_); }

 private:
  CatalogBuilder builder_;
  const CatalogObserver& observe_;
};

// How a reading goes: once straight through without places, which is all a sound document
// needs, or byte for byte with every fault placed by line and column.
enum class Reading { kUnplaced, kPlaced };

// SAX handler that reads a catalog document straight from the reader's events
// into `Sink`: a stack of the open objects and arrays the catalog knows, and a
// depth counter for values under unknown keys, which are skipped whole.
template <typename Sink>
class CatalogReader {
 public:
  // Reads `readable`, the text of the document `text` as the JSON library is
  // to see it: the same length, with numbers beyond a double's range shrunk.
  CatalogReader(Sink& sink, std::string_view text, std::string_view readable)
      : sink_(sink), text_(text), readable_(readable) {}

  // Runs the JSON library over the text; false when reading failed. An unplaced
  // reading leaves no error text.
  bool read(Reading reading) {
    placed_ = reading == Reading::kPlaced;
    if (!placed_) {
      return Json::sax_parse(readable_.data(), readable_.data() + readable_.size(), this,
                             Json::input_format_t::json, /*strict=*/true,
                             /*ignore_comments=*/false);
    }
    const CountingIterator first(readable_.data(), &taken_);
    const CountingIterator last(readable_.data() + readable_.size(), nullptr);
    return Json::sax_parse(first, last, this, Json::input_format_t::json, /*strict=*/true,
                           /*ignore_comments=*/false);
  }

  CatalogReadError error() const {
    return CatalogReadError{error_message_, error_offset_, error_in_json_terms_};
  }

  // Reports a fault found outside the JSON library's reading, at byte `offset`.
  void fail_at(std::size_t offset, std::string message) {
    error_message_ = std::move(message);
    error_offset_ = offset;
  }

  bool null() { return reject_or_skip("null"); }
  bool boolean(bool value) { return reject_or_skip(value ? "boolean `true`" : "boolean `false`"); }

  bool number_integer(Json::number_integer_t value) {
    // Only a text with a minus sign arrives here, "-0" included.
    return integer(std::nullopt, [value] { return value == 0 ? "-0" : std::to_string(value); });
  }

  bool number_unsigned(Json::number_unsigned_t value) {
    return integer(value, [value] { return std::to_string(value); });
  }

  bool number_float(Json::number_float_t, const std::string& read) {
    if (skip_depth_ > 0) return true;
    const ValueKind kind = next_kind();
    if (kind == ValueKind::kIgnored) return value_done();
    // Only an exact reading counts the bytes that place the number.
    if (!placed_) return false;
    // Error texts name the number as the document writes it, not shrunk.
    const std::size_t last = number_end(read);
    const std::string written(text_.substr(last + 1 - read.size(), read.size()));
    if (is_integer_text(written)) {
      // Too large for the library's integers, but an integer all the same.
      return integer(
          std::nullopt, [&written] { return written; }, last);
    }
    return fail("invalid type: floating point `" + written + "`, expected " + expecting(kind),
                last);
  }

  bool string(std::string& value) {
    if (skip_depth_ > 0) return true;
    const ValueKind kind = next_kind();
    if (kind == ValueKind::kIgnored) return value_done();
    if (kind != ValueKind::kString) return type_error(describe_string(value), kind);
    // A copy, not a move: the library keeps its grown buffer for the next string
    // instead of growing a new one.
    const Frame& frame = stack_.back();
    if (frame.kind == ValueKind::kStringList) {
      sink_.list_item(*frame.list_field, value);
    } else {
      sink_.text(*current_field(frame), value);
    }
    return value_done();
  }

  bool binary(Json::binary_t&) { return reject_or_skip("byte array"); }

  bool start_object(std::size_t) { return open(/*array=*/false); }
  bool start_array(std::size_t) { return open(/*array=*/true); }

  bool key(std::string& name) {
    if (skip_depth_ > 0) return true;
    assert(!stack_.empty());
    Frame& frame = stack_.back();
    assert(frame.is_struct() && !frame.array_form);
    const std::span<const Field> fields = frame.shape().fields;
    const auto found = std::find_if(fields.begin(), fields.end(),
                                    [&](const Field& field) { return field.key == name; });
    if (found == fields.end()) {
      frame.field.reset();
      // The key's opening quote; the reading has just passed its closing one.
      const std::size_t closing = taken_ == 0 ? 0 : taken_ - 1;
      const std::size_t opening = closing == 0 ? 0 : text_.rfind('"', closing - 1);
      sink_.unknown_key(name, frame.kind == ValueKind::kGameRecord,
                        opening == std::string_view::npos ? 0 : opening);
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
    const StructShape& shape = stack_.back().shape();
    for (std::size_t i = 0; i < shape.required; ++i) {
      if ((stack_.back().given & (1u << i)) == 0) {
        return fail("missing field `" + std::string(shape.fields[i].key) + "`");
      }
    }
    stack_.pop_back();
    return value_done();
  }

  bool end_array() {
    if (skip_depth_ > 0) return end_skipped();
    const Frame& frame = stack_.back();
    if (frame.is_struct()) {
      const StructShape& shape = frame.shape();
      if (frame.values < shape.required || frame.values > shape.fields.size()) {
        error_in_json_terms_ = &shape == &kRecordShape ? kGameInJsonTerms : kDocumentInJsonTerms;
        return fail("invalid length " + std::to_string(frame.values) + ", expected " +
                    std::string(shape.name) + " with " + std::to_string(shape.fields.size()) +
                    " elements");
      }
    }
    stack_.pop_back();
    return value_done();
  }

  bool parse_error(std::size_t position, const std::string& last_token,
                   const nlohmann::detail::exception& error) {
    // `position` counts the bytes read, the offending one included.
    error_message_ = describe_syntax_error(error, last_token);
    error_offset_ = position == 0 ? 0 : position - 1;
    return false;
  }

 private:
  // An object or array begins: a record or the document in either form, or a
  // list; anything under an unknown key is skipped whole.
  bool open(bool array) {
    if (skip_depth_ > 0) {
      ++skip_depth_;
      return true;
    }
    const ValueKind kind = next_kind();
    if (kind == ValueKind::kIgnored) {
      skip_depth_ = 1;
      return true;
    }
    Frame frame{.kind = kind, .array_form = array};
    const bool list = kind == ValueKind::kGameList || kind == ValueKind::kStringList;
    if (!frame.is_struct() && !(list && array)) return type_error(array ? "sequence" : "map", kind);
    if (kind == ValueKind::kGameRecord) sink_.begin_record(taken_ == 0 ? 0 : taken_ - 1);
    if (kind == ValueKind::kStringList) frame.list_field = current_field(stack_.back());
    stack_.push_back(frame);
    return true;
  }

  // The field of the open record or document that the next value fills, if any.
  static const Field* current_field(const Frame& frame) {
    if (!frame.is_struct()) return nullptr;
    const std::span<const Field> fields = frame.shape().fields;
    if (frame.array_form) {
      // One value too many is counted, then reported at the end of the array.
      return frame.values < fields.size() ? &fields[frame.values] : nullptr;
    }
    return frame.field ? &fields[*frame.field] : nullptr;
  }

  ValueKind next_kind() const {
    if (stack_.empty()) return ValueKind::kCatalogFile;
    const Frame& frame = stack_.back();
    if (frame.kind == ValueKind::kGameList) return ValueKind::kGameRecord;
    if (frame.kind == ValueKind::kStringList) return ValueKind::kString;
    const Field* field = current_field(frame);
    return field != nullptr ? kind_of(*field) : ValueKind::kIgnored;
  }

  // An integer; `value` is empty when it is negative or beyond 64 bits. Its text
  // as written, `written()`, and the offset of its last byte (found from that text
  // when not given) are worked out only for an error.
  template <typename WrittenText>
  bool integer(std::optional<std::uint64_t> value, const WrittenText& written,
               std::optional<std::size_t> last = std::nullopt) {
    if (skip_depth_ > 0) return true;
    const ValueKind kind = next_kind();
    if (kind == ValueKind::kIgnored) return value_done();
    if (kind != ValueKind::kVersion || !value ||
        *value > std::numeric_limits<std::uint32_t>::max()) {
      if (!placed_) return false;
      const std::string text = written();
      const std::size_t end = last.value_or(number_end(text));
      if (kind != ValueKind::kVersion) {
        return fail("invalid type: integer `" + text + "`, expected " + expecting(kind), end);
      }
      return fail("invalid value: integer `" + text + "`, expected " + std::string(kVersionRange),
                  end);
    }
    sink_.version(*current_field(stack_.back()), static_cast<std::uint32_t>(*value));
    return value_done();
  }

  bool reject_or_skip(std::string_view found) {
    if (skip_depth_ > 0) return true;
    const ValueKind kind = next_kind();
    if (kind == ValueKind::kIgnored) return value_done();
    return type_error(std::string(found), kind);
  }

  bool type_error(const std::string& found, ValueKind kind) {
    return fail("invalid type: " + found + ", expected " + expecting(kind));
  }

  // What a value of `kind` is, for an error text; a game or the document is said in JSON terms
  // beside it.
  std::string expecting(ValueKind kind) {
    if (kind == ValueKind::kGameRecord) error_in_json_terms_ = kGameInJsonTerms;
    if (kind == ValueKind::kCatalogFile) error_in_json_terms_ = kDocumentInJsonTerms;
    return std::string(expected_text(kind));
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

  // Offset of the last byte of the number just read as `read`. The library
  // looks one byte past a number unless the number ends the text.
  std::size_t number_end(std::string_view read) const {
    if (taken_ >= read.size() && readable_.substr(taken_ - read.size(), read.size()) == read) {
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

  Sink& sink_;
  std::string_view text_;
  std::string_view readable_;
  bool placed_ = false;
  std::size_t taken_ = 0;  // counted in a placed reading only
  std::vector<Frame> stack_;
  std::size_t skip_depth_ = 0;
  std::string error_message_;
  std::size_t error_offset_ = 0;
  std::string_view error_in_json_terms_;
};

// Reads `text` into a sink made by `make_sink`, and gives what the sink built, or
// the error.
template <typename MakeSink>
auto read_document(std::string_view text, const MakeSink& make_sink)
    -> std::variant<decltype(make_sink().finish()), CatalogReadError> {
  using Sink = decltype(make_sink());
  {
    // A sound document is read once, as it stands, without counting places.
    // Any fault, a number beyond a double's range, which the library refuses
    // but the catalog reads, and a stray byte send it through the exact
    // reading below. Stray bytes are looked for last, in text the reading has
    // just brought into the cache.
    Sink sink = make_sink();
    if (!sink.needs_places()) {
      CatalogReader<Sink> reader(sink, text, text);
      if (reader.read(Reading::kUnplaced) && !find_stray_byte(text)) return sink.finish();
    }
  }
  const std::optional<StrayByte> stray = find_stray_byte(text);
  // Numbers beyond the range of a double are read in a shrunk form of the same
  // length, so every offset into what the library reads is one into `text`.
  const std::optional<std::string> shrunk = with_huge_numbers_shrunk(text);
  Sink sink = make_sink();
  CatalogReader<Sink> reader(sink, text, shrunk ? std::string_view(*shrunk) : text);
  if (stray && stray->kind == StrayByte::Kind::kByteOrderMark) {
    reader.fail_at(0,
                   "expected value, found a byte order mark; save the document as UTF-8 without "
                   "a byte order mark");
    return reader.error();
  }
  if (!reader.read(Reading::kPlaced)) return reader.error();
  // A NUL inside the document fails the reading; one that follows a whole
  // document would pass unread.
  if (stray) {
    reader.fail_at(stray->offset, "invalid character NUL; expected end of input");
    return reader.error();
  }
  return sink.finish();
}

}  // namespace

std::string quote_catalog_text(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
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

std::string catalog_error_text(std::string_view text, const CatalogReadError& error) {
  const TextPlace place = LineStarts(text).place_of(error.offset);
  return error.message + " at line " + std::to_string(place.line) + " column " +
         std::to_string(place.column);
}

// The document's value, or the agent's error text.
template <typename Value>
std::variant<Value, std::string> with_error_text(std::string_view text,
                                                 std::variant<Value, CatalogReadError> read) {
  if (auto* error = std::get_if<CatalogReadError>(&read)) return catalog_error_text(text, *error);
  return std::get<Value>(std::move(read));
}

std::variant<CatalogFile, std::string> read_catalog_document(std::string_view text) {
  return with_error_text(text, read_document(text, [] { return FileSink(); }));
}

std::variant<GameCatalog, CatalogReadError> load_catalog_document(std::string_view text,
                                                                  const CatalogObserver& observe) {
  // Texts are kept by 32-bit offsets.
  if (text.size() > std::numeric_limits<std::uint32_t>::max()) {
    return CatalogReadError{"the document is larger than 4 GiB", 0, {}};
  }
  return read_document(text, [&text, &observe] { return BuilderSink(text.size(), observe); });
}

std::variant<GameCatalog, std::string> parse_catalog(std::string_view text,
                                                     const CatalogObserver& observe) {
  return with_error_text(text, load_catalog_document(text, observe));
}

std::span<const std::string_view> catalog_field_keys(bool in_game) {
  static constexpr auto kKeysOf = [](const auto& fields) {
    std::array<std::string_view, std::tuple_size_v<std::decay_t<decltype(fields)>>> keys{};
    for (std::size_t i = 0; i < fields.size(); ++i) keys[i] = fields[i].key;
    return keys;
  };
  static constexpr auto kGameKeys = kKeysOf(kRecordFields);
  static constexpr auto kDocumentKeys = kKeysOf(kDocumentFields);
  if (in_game) return kGameKeys;
  return kDocumentKeys;
}

}  // namespace gamedetect::catalog
