// Tests of the UTF-16 to UTF-8 conversion of Windows names and paths.
#include "platform/utf16.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace gamedetect::platform {
namespace {

struct Utf16Case {
  const char* label;
  std::u16string units;
  std::string utf8;
};

class Utf16ToUtf8 : public testing::TestWithParam<Utf16Case> {};

TEST_P(Utf16ToUtf8, Converts) {
  const Utf16Case& c = GetParam();
  EXPECT_EQ(utf16_to_utf8(std::u16string_view(c.units)), c.utf8);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Utf16ToUtf8,
    testing::Values(Utf16Case{"empty", u"", ""}, Utf16Case{"ascii", u"Dota2.exe", "Dota2.exe"},
                    Utf16Case{"two_and_three_bytes", u"\u00C4\u20AC", "\xC3\x84\xE2\x82\xAC"},
                    Utf16Case{"surrogate_pair", u"a\xD83D\xDE00z", "a\xF0\x9F\x98\x80z"},
                    Utf16Case{"lone_high", std::u16string(u"a\xD83Dz"), "a\xEF\xBF\xBDz"},
                    Utf16Case{"lone_high_at_end", std::u16string(u"a\xD83D"), "a\xEF\xBF\xBD"},
                    Utf16Case{"lone_low", std::u16string(u"\xDE00z"), "\xEF\xBF\xBDz"},
                    Utf16Case{"low_then_high", std::u16string(u"\xDE00\xD83D"),
                              "\xEF\xBF\xBD\xEF\xBF\xBD"},
                    Utf16Case{"high_high_low", std::u16string(u"\xD83D\xD83D\xDE00"),
                              "\xEF\xBF\xBD\xF0\x9F\x98\x80"}),
    [](const testing::TestParamInfo<Utf16Case>& info) { return std::string(info.param.label); });

TEST(UntilNul, StopsAtTheFirstNulOrTakesTheWholeField) {
  const std::u16string with_nul(u"cs2.exe\0junk", 12);
  EXPECT_EQ(until_nul(std::u16string_view(with_nul)), u"cs2.exe");

  // A full 260-unit name field without a terminator is used whole, and a surrogate pair cut
  // by the field's end decodes as U+FFFD rather than reading past the field.
  std::vector<char16_t> field(260, u'x');
  field.back() = 0xD83D;
  const std::u16string_view whole = until_nul(std::u16string_view(field.data(), field.size()));
  ASSERT_EQ(whole.size(), 260u);
  EXPECT_EQ(utf16_to_utf8(whole), std::string(259, 'x') + "\xEF\xBF\xBD");
}

}  // namespace
}  // namespace gamedetect::platform
