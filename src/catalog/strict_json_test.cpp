// Tests of the stray-byte search and of shrinking numbers beyond a double's range.
#include "catalog/strict_json.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace gamedetect::catalog {
namespace {

TEST(FindStrayByte, ByteOrderMarkAtTheStartElseTheFirstNul) {
  using Kind = StrayByte::Kind;
  struct Case {
    std::string text;
    std::optional<Kind> kind;
    std::size_t offset = 0;
  };
  const std::vector<Case> cases = {
      {"{}", std::nullopt},
      {"", std::nullopt},
      {"\xEF\xBB\xBF{}", Kind::kByteOrderMark, 0},
      {std::string("\xEF\xBB\xBF{}\0", 6), Kind::kByteOrderMark, 0},
      // Elsewhere the mark is a stray byte that the library refuses by itself.
      {" \xEF\xBB\xBF{}", std::nullopt},
      {std::string("{}\0x", 4), Kind::kNul, 2},
      {std::string("\0{}\0", 4), Kind::kNul, 0},
      {std::string("{\"a\":\"\0\"}", 9), Kind::kNul, 6},
      // An escaped NUL is an ordinary character of a string.
      {R"({"a":"\u0000"})", std::nullopt},
  };
  for (const Case& c : cases) {
    const std::optional<StrayByte> stray = find_stray_byte(c.text);
    ASSERT_EQ(stray.has_value(), c.kind.has_value()) << c.text;
    if (!stray) continue;
    EXPECT_EQ(stray->kind, *c.kind) << c.text;
    EXPECT_EQ(stray->offset, c.offset) << c.text;
  }
}

TEST(WithHugeNumbersShrunk, OnlyWholeNumbersBeyondTheRangeOutsideStrings) {
  const std::string digits_400 = "1" + std::string(399, '0');
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {R"({"x":1e400})", R"({"x":1e000})"},
      {R"([-1E+400,2e308])", R"([1e00000,1e000])"},
      {"[" + digits_400 + "]", "[1e" + std::string(398, '0') + "]"},
      {R"({"a":1e400,"b":"1e400","c":1e400})", R"({"a":1e000,"b":"1e400","c":1e000})"},
      // The range's edge, an underflow and numbers in range stay.
      {"[1.7976931348623157e308]", std::nullopt},
      {"[-1e-999999]", std::nullopt},
      {"[18446744073709551616]", std::nullopt},
      // Inside strings, escaped quotes included.
      {R"(["\"1e400"])", std::nullopt},
      {R"(["\\",1e400])", R"(["\\",1e000])"},
      {R"(["a\\\"1e400"])", std::nullopt},
      {R"(["\\\\",1e400])", R"(["\\\\",1e000])"},
      {R"(["\"",1e400,"\""])", R"(["\"",1e000,"\""])"},
      // Malformed runs stay whole, for the library to refuse.
      {"[01e400]", std::nullopt},
      {"[1e400.5]", std::nullopt},
      {"[true1e400]", std::nullopt},
      {"[1e400", "[1e000"},
  };
  for (const auto& [text, shrunk] : cases) {
    const std::optional<std::string> result = with_huge_numbers_shrunk(text);
    EXPECT_EQ(result, shrunk) << text;
    if (result) {
      EXPECT_EQ(result->size(), text.size()) << text;
    }
  }
}

}  // namespace
}  // namespace gamedetect::catalog
