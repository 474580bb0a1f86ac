// A plain JSON reader for the fuzzers: is a text one JSON value, how deep, and its "kind".
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "reference_utf8.h"

namespace gamedetect {

// What the fuzzers need to know of a text read as JSON.
struct JsonShape {
  bool valid = false;      // exactly one JSON value, with only whitespace around it
  std::size_t depth = 0;   // most objects and arrays open at once
  bool is_object = false;  // the value is an object
  // The last "kind" member of that object when its value is a text, decoded.
  std::optional<std::string> kind;
};

// Reads `text` by the JSON grammar, written out rule by rule and without
// recursion, so that any nesting is fine. Texts must be UTF-8, and a \u escape
// of a surrogate must be one half of a pair in the right order.
class JsonShapeReader {
 public:
  explicit JsonShapeReader(std::string_view text) : text_(text) {}

  JsonShape read() {
    JsonShape shape;
    skip_whitespace();
    shape.is_object = peek() == '{';
    if (!value(shape)) return shape;
    skip_whitespace();
    shape.valid = at_ == text_.size();
    if (!shape.valid) shape.kind.reset();
    return shape;
  }

 private:
  enum class Open { kObject, kArray };

  bool value(JsonShape& shape) {
    std::vector<Open> open;
    for (;;) {
      // One value starts here.
      skip_whitespace();
      const int c = peek();
      if (c == '{' || c == '[') {
        ++at_;
        pending_kind_ = false;  // a "kind" that is no text
        open.push_back(c == '{' ? Open::kObject : Open::kArray);
        shape.depth = std::max(shape.depth, open.size());
        skip_whitespace();
        const char close = c == '{' ? '}' : ']';
        if (peek() == close) {
          ++at_;
          open.pop_back();
        } else if (c == '{') {
          if (!member_key(open.size() == 1, shape)) return false;
          continue;
        } else {
          continue;
        }
      } else if (c == '"') {
        std::string decoded;
        if (!string(decoded)) return false;
        if (pending_kind_) shape.kind = std::move(decoded);
      } else if (c == '-' || (c >= '0' && c <= '9')) {
        if (!number()) return false;
      } else if (!literal("true") && !literal("false") && !literal("null")) {
        return false;
      }
      pending_kind_ = false;

      // After a complete value: close containers or go on to the next element.
      for (;;) {
        if (open.empty()) return true;
        skip_whitespace();
        const int next = peek();
        const char close = open.back() == Open::kObject ? '}' : ']';
        if (next == close) {
          ++at_;
          open.pop_back();
          continue;
        }
        if (next != ',') return false;
        ++at_;
        if (open.back() == Open::kObject) {
          skip_whitespace();
          if (!member_key(open.size() == 1, shape)) return false;
        }
        break;
      }
    }
  }

  // A key and its colon; notes whether the value that follows is the
  // top-level "kind", which replaces any earlier one.
  bool member_key(bool top_level, JsonShape& shape) {
    if (peek() != '"') return false;
    std::string key;
    if (!string(key)) return false;
    skip_whitespace();
    if (peek() != ':') return false;
    ++at_;
    pending_kind_ = top_level && key == "kind";
    if (pending_kind_) shape.kind.reset();
    return true;
  }

  bool string(std::string& out) {
    ++at_;  // the opening quotation mark
    for (;;) {
      if (at_ >= text_.size()) return false;
      const auto c = static_cast<unsigned char>(text_[at_]);
      if (c == '"') {
        ++at_;
        return true;
      }
      if (c < 0x20) return false;
      if (c != '\\') {
        // One whole UTF-8 character.
        std::size_t length = 1;
        if (c >= 0xF0) {
          length = 4;
        } else if (c >= 0xE0) {
          length = 3;
        } else if (c >= 0xC0) {
          length = 2;
        }
        const std::string_view character = text_.substr(at_, length);
        if (character.size() != length || !is_valid_utf8(character)) return false;
        out.append(character);
        at_ += length;
        continue;
      }
      ++at_;
      if (at_ >= text_.size()) return false;
      const char escape = text_[at_++];
      switch (escape) {
        case '"':
        case '\\':
        case '/':
          out += escape;
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          std::uint32_t code = 0;
          if (!hex4(code)) return false;
          if (code >= 0xDC00 && code <= 0xDFFF) return false;
          if (code >= 0xD800 && code <= 0xDBFF) {
            std::uint32_t low = 0;
            if (!text_.substr(at_).starts_with("\\u")) return false;
            at_ += 2;
            if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
          }
          append_utf8(out, code);
          break;
        }
        default:
          return false;
      }
    }
  }

  bool hex4(std::uint32_t& code) {
    for (int i = 0; i < 4; ++i) {
      if (at_ >= text_.size()) return false;
      const char c = text_[at_++];
      code <<= 4;
      if (c >= '0' && c <= '9') {
        code |= static_cast<std::uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        code |= static_cast<std::uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        code |= static_cast<std::uint32_t>(c - 'A' + 10);
      } else {
        return false;
      }
    }
    return true;
  }

  static void append_utf8(std::string& out, std::uint32_t code) {
    if (code < 0x80) {
      out += static_cast<char>(code);
    } else if (code < 0x800) {
      out += static_cast<char>(0xC0 | (code >> 6));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
      out += static_cast<char>(0xE0 | (code >> 12));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (code >> 18));
      out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    }
  }

  // -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
  bool number() {
    if (peek() == '-') ++at_;
    if (peek() == '0') {
      ++at_;
    } else if (!digits()) {
      return false;
    }
    if (peek() == '.') {
      ++at_;
      if (!digits()) return false;
    }
    if (peek() == 'e' || peek() == 'E') {
      ++at_;
      if (peek() == '+' || peek() == '-') ++at_;
      if (!digits()) return false;
    }
    return true;
  }

  bool digits() {
    const std::size_t from = at_;
    while (peek() >= '0' && peek() <= '9') ++at_;
    return at_ > from;
  }

  bool literal(std::string_view word) {
    if (!text_.substr(at_).starts_with(word)) return false;
    at_ += word.size();
    return true;
  }

  void skip_whitespace() {
    while (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r') ++at_;
  }

  // The byte at the reading position, or -1 at the end.
  int peek() const { return at_ < text_.size() ? static_cast<unsigned char>(text_[at_]) : -1; }

  std::string_view text_;
  std::size_t at_ = 0;
  bool pending_kind_ = false;  // the value being read is the top-level "kind"
};

inline JsonShape read_json_shape(std::string_view text) { return JsonShapeReader(text).read(); }

}  // namespace gamedetect
