// Tests of the compact JSON form of outbound messages.
#include "agent/messages.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

namespace gamedetect::agent {
namespace {

struct TextCase {
  std::string name;
  std::string text;
  std::string encoded;  // the JSON string, quotes included
};

void PrintTo(const TextCase& c, std::ostream* out) { *out << c.name; }

class EncodeTextTest : public ::testing::TestWithParam<TextCase> {};

// Texts are escaped alike as values and as keys.
TEST_P(EncodeTextTest, EscapesOnlyWhatJsonRequires) {
  const TextCase& c = GetParam();
  EXPECT_EQ(encode_message(AgentMessage().set("k", c.text)), "{\"k\":" + c.encoded + "}");
  EXPECT_EQ(encode_message(AgentMessage().set(c.text, nullptr)), "{" + c.encoded + ":null}");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EncodeTextTest,
    ::testing::Values(TextCase{"Empty", "", R"("")"},
                      TextCase{"Plain", "VALORANT", R"("VALORANT")"},
                      TextCase{"QuotationMark", "say \"hi\"", R"("say \"hi\"")"},
                      TextCase{"ReverseSolidus", "C:\\Games\\", R"("C:\\Games\\")"},
                      TextCase{"ShortEscapes", "\b\f\n\r\t", R"("\b\f\n\r\t")"},
                      TextCase{"Nul", std::string("a\0b", 3), R"("a\u0000b")"},
                      TextCase{"OtherControlsInLowercaseHex", "\x01\x0b\x0e\x1b\x1f",
                               R"("\u0001\u000b\u000e\u001b\u001f")"},
                      TextCase{"SpaceIsNotAControl", " ", R"(" ")"},
                      TextCase{"SolidusUnchanged", "a/b</c>", R"("a/b</c>")"},
                      TextCase{"DelUnchanged", "a\x7f", "\"a\x7f\""},
                      TextCase{"NonAsciiUnchanged", "Caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
                               "\"Caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\""},
                      TextCase{"LineSeparatorsUnchanged", "\xE2\x80\xA8\xE2\x80\xA9",
                               "\"\xE2\x80\xA8\xE2\x80\xA9\""},
                      TextCase{"Mixed", "\"\\\x01/\x7f\xC3\xA9\n",
                               "\"\\\"\\\\\\u0001/\x7f\xC3\xA9\\n\""}),
    [](const auto& info) { return info.param.name; });

struct MessageCase {
  std::string name;
  AgentMessage message;
  std::string encoded;
};

void PrintTo(const MessageCase& c, std::ostream* out) { *out << c.name; }

class EncodeMessageTest : public ::testing::TestWithParam<MessageCase> {};

TEST_P(EncodeMessageTest, Encodes) {
  EXPECT_EQ(encode_message(GetParam().message), GetParam().encoded);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EncodeMessageTest,
    ::testing::Values(
        MessageCase{"Empty", AgentMessage(), "{}"},
        MessageCase{"Hello", hello_message(1),
                    R"({"catalogVersion":1,"kind":"hello","protocol":1,"v":1})"},
        MessageCase{"HelloLargestVersion", hello_message(4294967295u),
                    R"({"catalogVersion":4294967295,"kind":"hello","protocol":1,"v":1})"},
        MessageCase{"Numbers",
                    AgentMessage()
                        .set("a", std::uint64_t{0})
                        .set("b", std::uint64_t{18446744073709551615u})
                        .set("c", std::uint64_t{1000}),
                    R"({"a":0,"b":18446744073709551615,"c":1000})"},
        MessageCase{"KeysSortedWhateverTheOrderSet",
                    AgentMessage()
                        .set("v", std::uint64_t{1})
                        .set("kind", "x")
                        .set("event", "stop")
                        .set("sequence", std::uint64_t{2}),
                    R"({"event":"stop","kind":"x","sequence":2,"v":1})"},
        // Unsigned byte order: uppercase before lowercase, ASCII before any
        // non-ASCII byte, and a prefix before its extensions.
        MessageCase{"KeysInUnsignedByteOrder",
                    AgentMessage()
                        .set("\xC3\xA9", nullptr)
                        .set("~", nullptr)
                        .set("a", nullptr)
                        .set("Z", nullptr)
                        .set("ab", nullptr)
                        .set("", nullptr),
                    "{\"\":null,\"Z\":null,\"a\":null,\"ab\":null,\"~\":null,\"\xC3\xA9\":null}"},
        MessageCase{
            "SettingAgainReplaces",
            AgentMessage().set("kind", "old").set("v", std::uint64_t{1}).set("kind", nullptr),
            R"({"kind":null,"v":1})"},
        MessageCase{
            "DiagWhilePlaying",
            AgentMessage()
                .set("v", std::uint64_t{1})
                .set("state", "playing")
                .set("sequence", std::uint64_t{1})
                .set("scanMs", std::uint64_t{12})
                .set("scanAt", std::uint64_t{530})
                .set("localSessionId", "valorant-500")
                .set("kind", "diag")
                .set("gameId", "valorant")
                .set("firstDetectedAt", std::uint64_t{500})
                .set("error", nullptr)
                .set("displayName", "VALORANT"),
            R"({"displayName":"VALORANT","error":null,"firstDetectedAt":500,"gameId":"valorant",)"
            R"("kind":"diag","localSessionId":"valorant-500","scanAt":530,"scanMs":12,"sequence":1,)"
            R"("state":"playing","v":1})"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace gamedetect::agent
