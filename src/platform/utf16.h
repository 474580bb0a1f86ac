// UTF-16 to UTF-8 conversion for names and paths handed over by Windows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace gamedetect::platform {

// The units of `field` before its first NUL unit, or all of them when it holds none
// (fixed-size name fields need not be terminated).
template <typename Unit>
std::basic_string_view<Unit> until_nul(std::basic_string_view<Unit> field) {
  const std::size_t end = field.find(Unit{0});
  return end == std::basic_string_view<Unit>::npos ? field : field.substr(0, end);
}

// `units` as UTF-8. Each unpaired surrogate becomes U+FFFD; nothing else is altered, NULs
// included. `Unit` is any 16-bit code unit type (wchar_t on Windows, char16_t in tests).
template <typename Unit>
std::string utf16_to_utf8(std::basic_string_view<Unit> units) {
  static_assert(sizeof(Unit) == 2, "UTF-16 code units are 16 bits wide");
  std::string out;
  out.reserve(units.size());
  for (std::size_t i = 0; i < units.size(); ++i) {
    std::uint32_t code = static_cast<std::uint16_t>(units[i]);
    if (code >= 0xD800 && code <= 0xDFFF) {
      const bool high = code <= 0xDBFF;
      const std::uint32_t low =
          i + 1 < units.size() ? static_cast<std::uint16_t>(units[i + 1]) : std::uint32_t{0};
      if (high && low >= 0xDC00 && low <= 0xDFFF) {
        code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
        ++i;
      } else {
        code = 0xFFFD;
      }
    }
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
  return out;
}

}  // namespace gamedetect::platform
