// The one rule by which executable file names are compared, the bytes such names hold, and the
// rule by which image paths and path suffixes are compared.
#pragma once

#include <string>
#include <string_view>

// ascii_lower and ascii_iequals, with which the name rule folds case.
#include "catalog/ascii.h"

namespace gamedetect::catalog {

// Trims Unicode whitespace, lower-cases ASCII letters, appends ".exe" when
// missing and checks the allowed characters. An empty result means rejected.
std::string normalize_executable_name(std::string_view name);

// The same rule, written at the end of `out`, so that many names share one block: true when the
// name is taken; `out` is left as it was when it is rejected.
bool append_normalized_executable_name(std::string_view name, std::string& out);

// `text` without leading and trailing Unicode White_Space characters.
std::string_view trim_unicode_whitespace(std::string_view text);

// Whether `c` may stand in a normalised executable name after its first byte: an ASCII
// letter (either case, since names are lower-cased first) or digit, a space, '-', '.' or '_'.
constexpr bool is_executable_name_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' ||
         c == '-' || c == '.' || c == '_';
}

// `text` with every '/' turned into '\' and ASCII capitals lower-cased; every other byte,
// those of non-ASCII characters included, is kept. The length never changes. Image paths and
// path suffixes are compared in this form.
std::string normalize_image_path(std::string_view text);

}  // namespace gamedetect::catalog
