// ASCII case folding, the only folding that executable names and image paths get.
#pragma once

#include <cstddef>
#include <string_view>

namespace gamedetect::catalog {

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

}  // namespace gamedetect::catalog
