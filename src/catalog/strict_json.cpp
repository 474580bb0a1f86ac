// Where the JSON library reads otherwise than standard JSON, and the fixes.
#include "catalog/strict_json.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

namespace gamedetect::catalog {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

bool is_number_byte(char c) {
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// True when `token` is one whole JSON number: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
bool is_json_number(std::string_view token) {
  std::size_t i = 0;
  const auto digits = [&] {
    const std::size_t from = i;
    while (i < token.size() && token[i] >= '0' && token[i] <= '9') ++i;
    return i > from;
  };
  if (i < token.size() && token[i] == '-') ++i;
  if (i < token.size() && token[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < token.size() && token[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < token.size() && (token[i] == 'e' || token[i] == 'E')) {
    ++i;
    if (i < token.size() && (token[i] == '+' || token[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == token.size();
}

}  // namespace

std::optional<StrayByte> find_stray_byte(std::string_view text) {
  if (text.starts_with(kByteOrderMark)) return StrayByte{StrayByte::Kind::kByteOrderMark, 0};
  if (const std::size_t nul = text.find('\0'); nul != std::string_view::npos) {
    return StrayByte{StrayByte::Kind::kNul, nul};
  }
  return std::nullopt;
}

std::optional<std::string> with_huge_numbers_shrunk(std::string_view text) {
  std::optional<std::string> shrunk;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size();) {
    if (in_string) {
      // Most of a document is strings: jump to the next quote that is not
      // escaped, i.e. not after an odd run of backslashes.
      const void* quote = std::memchr(text.data() + i, '"', text.size() - i);
      if (quote == nullptr) break;
      const auto at = static_cast<std::size_t>(static_cast<const char*>(quote) - text.data());
      std::size_t backslashes = 0;
      while (at - backslashes > i && text[at - backslashes - 1] == '\\') ++backslashes;
      in_string = backslashes % 2 != 0;
      i = at + 1;
      continue;
    }
    const char c = text[i];
    if (!is_number_byte(c)) {
      in_string = c == '"';
      ++i;
      continue;
    }
    // A maximal run, so that a number is never cut out of a longer malformed
    // token.
    std::size_t end = i;
    while (end < text.size() && is_number_byte(text[end])) ++end;
    const std::string_view token = text.substr(i, end - i);
    // The library reads numbers with strtod too.
    if (is_json_number(token) && std::isinf(std::strtod(std::string(token).c_str(), nullptr))) {
      // Such a number has at least five bytes ("2e308"): room for "1e0".
      if (!shrunk) shrunk.emplace(text);
      shrunk->replace(i, token.size(), "1e" + std::string(token.size() - 2, '0'));
    }
    i = end;
  }
  return shrunk;
}

}  // namespace gamedetect::catalog
