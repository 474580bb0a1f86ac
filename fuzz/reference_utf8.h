// A plain UTF-8 check for the fuzzers to compare the agent's own against.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace gamedetect {

// The well-formed byte sequences of UTF-8, one row per lead-byte range: the
// lead range, then the allowed range of each continuation byte.
struct Utf8Form {
  unsigned char lead_low;
  unsigned char lead_high;
  std::size_t continuations;
  std::array<std::array<unsigned char, 2>, 3> ranges;
};

inline constexpr std::array<Utf8Form, 9> kUtf8Forms = {{
    {0x00, 0x7F, 0, {}},
    {0xC2, 0xDF, 1, {{{0x80, 0xBF}}}},
    {0xE0, 0xE0, 2, {{{0xA0, 0xBF}, {0x80, 0xBF}}}},
    {0xE1, 0xEC, 2, {{{0x80, 0xBF}, {0x80, 0xBF}}}},
    {0xED, 0xED, 2, {{{0x80, 0x9F}, {0x80, 0xBF}}}},
    {0xEE, 0xEF, 2, {{{0x80, 0xBF}, {0x80, 0xBF}}}},
    {0xF0, 0xF0, 3, {{{0x90, 0xBF}, {0x80, 0xBF}, {0x80, 0xBF}}}},
    {0xF1, 0xF3, 3, {{{0x80, 0xBF}, {0x80, 0xBF}, {0x80, 0xBF}}}},
    {0xF4, 0xF4, 3, {{{0x80, 0x8F}, {0x80, 0xBF}, {0x80, 0xBF}}}},
}};

// Offset of the first byte that cannot continue a well-formed text (the size
// of `text` when it ends inside a sequence), or npos when all of it is UTF-8.
inline std::size_t first_invalid_utf8_byte(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    const auto lead = static_cast<unsigned char>(text[at]);
    const Utf8Form* form = nullptr;
    for (const Utf8Form& candidate : kUtf8Forms) {
      if (lead >= candidate.lead_low && lead <= candidate.lead_high) form = &candidate;
    }
    if (form == nullptr) return at;
    for (std::size_t i = 0; i < form->continuations; ++i) {
      const std::size_t next = at + 1 + i;
      if (next == text.size()) return next;
      const auto byte = static_cast<unsigned char>(text[next]);
      if (byte < form->ranges[i][0] || byte > form->ranges[i][1]) return next;
    }
    at += 1 + form->continuations;
  }
  return std::string_view::npos;
}

inline bool is_valid_utf8(std::string_view text) {
  return first_invalid_utf8_byte(text) == std::string_view::npos;
}

}  // namespace gamedetect
