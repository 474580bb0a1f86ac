// Tests of the compact JSON form of outbound messages.
#include "agent/messages.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

namespace gamedetect::agent {
namespace {

// One text and the exact JSON string the encoder must produce for it; each case is checked twice,
// as a value and as a key, so a single table covers both paths through append_json_string.
struct TextCase {
  std::string name;
  // Raw bytes, which may hold a NUL; the Nul case builds it with an explicit length of 3 so the
  // "\0" is not taken as the end of a C string.
  std::string text;
  std::string encoded;  // the JSON string, quotes included
};

// Found by argument-dependent lookup, this makes a failing case print under its name rather than
// as a dump of its bytes.
void PrintTo(const TextCase& c, std::ostream* out) { *out << c.name; }

class EncodeTextTest : public ::testing::TestWithParam<TextCase> {};

// Texts are escaped alike as values and as keys.
TEST_P(EncodeTextTest, EscapesOnlyWhatJsonRequires) {
  const TextCase& c = GetParam();
  // The only key is "k", so the object is exactly {"k":…}; for Plain that is {"k":"VALORANT"}.
  EXPECT_EQ(encode_message(AgentMessage().set("k", c.text)), "{\"k\":" + c.encoded + "}");
  // With the text as the single key and a null value there is no ordering to get in the way; the
  // Empty case gives {"":null}, so an empty key is written like any other.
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

// Holds an already built AgentMessage, so each case checks the builder's key ordering and the
// encoder together.
struct MessageCase {
  std::string name;
  AgentMessage message;
  std::string encoded;
};

void PrintTo(const MessageCase& c, std::ostream* out) { *out << c.name; }

// The fixture adds nothing; it only binds MessageCase as the parameter type.
class EncodeMessageTest : public ::testing::TestWithParam<MessageCase> {};

TEST_P(EncodeMessageTest, Encodes) {
  EXPECT_EQ(encode_message(GetParam().message), GetParam().encoded);
}

// HelloLargestVersion passes the largest uint32 value, which hello_message widens to 64 bits
// unchanged. Numbers puts 2^64-1 last but one; its 20 digits fill the to_chars buffer exactly. In
// KeysInUnsignedByteOrder the byte 0xC3 sorts after '~' (0x7E) because the bytes compare as
// unsigned, and "" comes first as a prefix of every key. SettingAgainReplaces shows that a
// repeated key keeps a single entry in its sorted place.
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
            R"({"kind":null,"v":1})"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace gamedetect::agent

namespace gamedetect::agent {
namespace {

// The summary's sequence is 1, unlike the counter of 9 that the activity cases pass, so the
// expected lines show which of the two the encoder wrote.
detection::SessionSummary valorant_summary() {
  return {.game_id = "valorant",
          .display_name = "VALORANT",
          .local_session_id = "valorant-500",
          .first_detected_at = 500,
          .sequence = 1};
}

// Extreme values (the largest pid and the largest created time) followed by the smallest,
// deliberately not in sorted order, so the tests check exact integers well above 2^53 and that the
// list keeps the order it was given.
const IdentityList kTwoIdentities{{.pid = 4294967295, .created = 18446744073709551615u},
                                  {.pid = 1, .created = 0}};

// One built report message and its exact encoded form, with no line feed.
struct ReportCase {
  std::string name;
  AgentMessage message;
  std::string line;
};

void PrintTo(const ReportCase& c, std::ostream* out) { *out << c.name; }

class ReportLineTest : public ::testing::TestWithParam<ReportCase> {};

// Calls encode_message rather than write_line, so nothing reaches standard output and the expected
// text carries no trailing newline.
TEST_P(ReportLineTest, HasTheExactByteForm) {
  EXPECT_EQ(encode_message(GetParam().message), GetParam().line);
}

// Dereferencing activity_message with * relies on Start, Change and Stop always producing a
// message; NoChange, the one case that returns none, is tested separately. In diag_idle all four
// session keys are null, and "sequence" is the counter that was passed in. The escaped_session
// line joins raw literals with an ordinary one only where the raw bytes \xC3\xA9 appear.
INSTANTIATE_TEST_SUITE_P(
    Reports, ReportLineTest,
    ::testing::Values(
        ReportCase{"diag_idle", diag_message(std::nullopt, 0, 500, 15, std::nullopt),
                   R"({"displayName":null,"error":null,"firstDetectedAt":null,"gameId":null,)"
                   R"("kind":"diag","localSessionId":null,"scanAt":500,"scanMs":15,"sequence":0,)"
                   R"("state":"idle","v":1})"},
        ReportCase{"diag_playing", diag_message(valorant_summary(), 1, 530, 12, std::nullopt),
                   R"({"displayName":"VALORANT","error":null,"firstDetectedAt":500,)"
                   R"("gameId":"valorant","kind":"diag","localSessionId":"valorant-500",)"
                   R"("scanAt":530,"scanMs":12,"sequence":1,"state":"playing","v":1})"},
        // A start or change writes its summary's sequence (1), not the counter
        // passed beside it (9); only a stop writes the counter.
        ReportCase{"start",
                   *activity_message(detection::Start{valorant_summary()}, 9, std::nullopt),
                   R"({"displayName":"VALORANT","event":"start","firstDetectedAt":500,)"
                   R"("gameId":"valorant","kind":"activity","localSessionId":"valorant-500",)"
                   R"("sequence":1,"v":1})"},
        ReportCase{"change",
                   *activity_message(detection::Change{valorant_summary()}, 9, std::nullopt),
                   R"({"displayName":"VALORANT","event":"change","firstDetectedAt":500,)"
                   R"("gameId":"valorant","kind":"activity","localSessionId":"valorant-500",)"
                   R"("sequence":1,"v":1})"},
        ReportCase{"stop", *activity_message(detection::Stop{}, 2, std::nullopt),
                   R"({"event":"stop","kind":"activity","sequence":2,"v":1})"},
        // Empty texts stay texts; awkward ones are escaped, never split the line.
        ReportCase{
            "escaped_session",
            diag_message(detection::SessionSummary{.game_id = "",
                                                   .display_name = "A \"B\"\\\n\x01 \xC3\xA9",
                                                   .local_session_id = "",
                                                   .first_detected_at = 0,
                                                   .sequence = 3},
                         3, 0, 0, std::nullopt),
            R"({"displayName":"A \"B\"\\\n\u0001 )"
            "\xC3\xA9"
            R"(","error":null,"firstDetectedAt":0,"gameId":"","kind":"diag",)"
            R"("localSessionId":"","scanAt":0,"scanMs":0,"sequence":3,"state":"playing",)"
            R"("v":1})"},
        // Opted in: "identities" in its byte-order place, [] while idle, the
        // list's order as given, integers exact far above 2^53.
        ReportCase{"diag_idle_identities", diag_message(std::nullopt, 0, 500, 15, IdentityList{}),
                   R"({"displayName":null,"error":null,"firstDetectedAt":null,"gameId":null,)"
                   R"("identities":[],"kind":"diag","localSessionId":null,"scanAt":500,)"
                   R"("scanMs":15,"sequence":0,"state":"idle","v":1})"},
        ReportCase{"diag_playing_identities",
                   diag_message(valorant_summary(), 1, 530, 12, kTwoIdentities),
                   R"({"displayName":"VALORANT","error":null,"firstDetectedAt":500,)"
                   R"("gameId":"valorant","identities":[{"created":18446744073709551615,)"
                   R"("pid":4294967295},{"created":0,"pid":1}],"kind":"diag",)"
                   R"("localSessionId":"valorant-500","scanAt":530,"scanMs":12,"sequence":1,)"
                   R"("state":"playing","v":1})"},
        ReportCase{"start_identities",
                   *activity_message(detection::Start{valorant_summary()}, 9,
                                     IdentityList{{.pid = 7, .created = 133485408000000001}}),
                   R"({"displayName":"VALORANT","event":"start","firstDetectedAt":500,)"
                   R"("gameId":"valorant","identities":[{"created":133485408000000001,"pid":7}],)"
                   R"("kind":"activity","localSessionId":"valorant-500","sequence":1,"v":1})"},
        ReportCase{"change_identities",
                   *activity_message(detection::Change{valorant_summary()}, 9, IdentityList{}),
                   R"({"displayName":"VALORANT","event":"change","firstDetectedAt":500,)"
                   R"("gameId":"valorant","identities":[],"kind":"activity",)"
                   R"("localSessionId":"valorant-500","sequence":1,"v":1})"},
        // A stop names no session, so it never carries identities.
        ReportCase{"stop_identities", *activity_message(detection::Stop{}, 2, kTwoIdentities),
                   R"({"event":"stop","kind":"activity","sequence":2,"v":1})"}),
    [](const auto& info) { return info.param.name; });

// NoChange yields no message whether or not identities were requested, so a scan with no change
// writes no activity line.
TEST(ActivityMessage, NoChangeWritesNothing) {
  EXPECT_FALSE(activity_message(detection::NoChange{}, 4, std::nullopt).has_value());
  // An empty list still counts as opted in, yet it makes no difference here: a message is never
  // produced for NoChange.
  EXPECT_FALSE(activity_message(detection::NoChange{}, 4, IdentityList{}).has_value());
}

}  // namespace
}  // namespace gamedetect::agent
