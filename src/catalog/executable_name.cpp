// Executable-name normalisation shared by the catalog index and process lookups.
#include "catalog/executable_name.h"

#include <algorithm>
#include <array>
#include <cstddef>

namespace gamedetect::catalog {
namespace {

constexpr std::size_t kMaxTrimmedBytes = 80;
constexpr std::string_view kExeSuffix = ".exe";

// The UTF-8 encodings of the Unicode White_Space characters outside ASCII.
constexpr std::array<std::string_view, 19> kMultiByteWhitespace = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
    "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
    "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
    "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};

bool is_ascii_whitespace(char c) { return (c >= '\t' && c <= '\r') || c == ' '; }

// Length of the whitespace character at the front of `text`, or 0.
std::size_t leading_whitespace_length(std::string_view text) {
  if (text.empty()) return 0;
  if (is_ascii_whitespace(text.front())) return 1;
  // The others all start with a lead byte above ASCII; most names end the test here.
  if (static_cast<unsigned char>(text.front()) < 0x80) return 0;
  for (std::string_view ws : kMultiByteWhitespace) {
    if (text.starts_with(ws)) return ws.size();
  }
  return 0;
}

// Length of the whitespace character at the back of `text`, or 0.
std::size_t trailing_whitespace_length(std::string_view text) {
  if (text.empty()) return 0;
  if (is_ascii_whitespace(text.back())) return 1;
  // The others all end with a continuation byte.
  if (static_cast<unsigned char>(text.back()) < 0x80) return 0;
  for (std::string_view ws : kMultiByteWhitespace) {
    if (text.ends_with(ws)) return ws.size();
  }
  return 0;
}

bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

std::string_view trim_unicode_whitespace(std::string_view text) {
  while (std::size_t n = leading_whitespace_length(text)) text.remove_prefix(n);
  while (std::size_t n = trailing_whitespace_length(text)) text.remove_suffix(n);
  return text;
}

std::string normalize_executable_name(std::string_view name) {
  std::string result;
  append_normalized_executable_name(name, result);
  return result;
}

bool append_normalized_executable_name(std::string_view name, std::string& out) {
  const std::string_view trimmed = trim_unicode_whitespace(name);
  if (trimmed.empty() || trimmed.size() > kMaxTrimmedBytes) return false;
  // Path separators are among the bytes a name may not hold.
  if (!is_ascii_alnum(trimmed.front())) return false;
  if (!std::all_of(trimmed.begin() + 1, trimmed.end(),
                   [](char c) { return is_executable_name_byte(c); })) {
    return false;
  }

  const std::size_t start = out.size();
  out.append(trimmed);
  for (std::size_t i = start; i < out.size(); ++i) out[i] = ascii_lower(out[i]);
  if (!std::string_view(out).substr(start).ends_with(kExeSuffix)) out += kExeSuffix;
  return true;
}

std::string normalize_image_path(std::string_view text) {
  std::string result(text);
  for (char& c : result) c = c == '/' ? '\\' : ascii_lower(c);
  return result;
}

}  // namespace gamedetect::catalog
