// The one rule by which executable file names are compared, and the bytes such names hold.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace gamedetect::lib {

// Trims Unicode whitespace, lower-cases ASCII letters, appends ".exe" when
// missing and checks the allowed characters. An empty result means rejected.
std::string normalize_executable_name(std::string_view name);

// `text` without leading and trailing Unicode White_Space characters.
std::string_view trim_unicode_whitespace(std::string_view text);

// Whether `c` may stand in a normalised executable name after its first byte: an ASCII
// letter (either case, since names are lower-cased first) or digit, a space, '-', '.' or '_'.
constexpr bool is_executable_name_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' ||
         c == '-' || c == '.' || c == '_';
}

// `c` with the ASCII letters A to Z lower-cased; every other byte, those of non-ASCII
// characters included, unchanged. Names and paths fold case this way only.
constexpr char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Whether `a` and `b` are equal once both are passed through ascii_lower().
constexpr bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

}  // namespace gamedetect::lib
