// Standard JSON text read with the JSON library: the places where the library
// accepts more, or less, than the standard allows.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace gamedetect::catalog {

// A byte that no JSON text holds but that the JSON library lets pass.
struct StrayByte {
  enum class Kind {
    kByteOrderMark,  // skipped by the library at the start of its input
    kNul,            // taken by the library for the end of its input
  };
  Kind kind;
  std::size_t offset;
};

// The byte order mark at the start of `text`, else its first raw NUL (never
// valid JSON, inside a string or out), else nothing.
std::optional<StrayByte> find_stray_byte(std::string_view text);

// The JSON library fails a whole text on a number beyond the range of a
// double, though such a number is valid JSON. Returns `text` with each such
// number outside strings overwritten by "1e0...0" of the same length, which the
// library reads as the floating-point 1, so that every offset into the result
// is the same place of `text`; nothing when `text` holds no such number.
std::optional<std::string> with_huge_numbers_shrunk(std::string_view text);

}  // namespace gamedetect::catalog
