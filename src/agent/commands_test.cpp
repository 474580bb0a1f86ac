// Tests of host command decoding.
#include "agent/commands.h"

#include <gtest/gtest.h>

#include <cctype>
#include <initializer_list>
#include <ostream>
#include <string>
#include <vector>

namespace gamedetect::agent {

// gtest finds this printer by argument-dependent lookup, since the associated namespaces of a
// std::variant include those of its alternatives; it sits in gamedetect::agent itself rather than
// in the anonymous namespace because lookup does not follow the unnamed namespace's
// using-directive. Without it a failed EXPECT_EQ would show a command as raw bytes.
void PrintTo(const HostCommand& command, std::ostream* out) {
  // Branches on the alternative held; anything not Sleep, Config or Shutdown prints as Ignored.
  if (const auto* sleep = std::get_if<Sleep>(&command)) {
    *out << "Sleep{asleep=" << sleep->asleep << "}";
  } else if (const auto* config = std::get_if<Config>(&command)) {
    *out << "Config{detect=" << config->detect << ", identities=" << config->identities;
    // The resume part appears only when the hint is present, so Config{true, nullopt} and
    // Config{true, ResumeHint{}} print differently, just as they compare unequal.
    if (config->resume) {
      const detection::ResumeHint& hint = *config->resume;
      *out << ", resume={gameId=" << ::testing::PrintToString(hint.game_id)
           << ", localSessionId=" << ::testing::PrintToString(hint.local_session_id)
           << ", firstDetectedAt=" << hint.first_detected_at << ", identities=[";
      // Identities print as (pid, created) pairs in the set's own iteration order.
      for (const detection::ProcessIdentity& identity : hint.identities) {
        *out << " (" << identity.pid << ", " << identity.created << ")";
      }
      *out << " ]}";
    }
    *out << "}";
  } else if (std::holds_alternative<Shutdown>(command)) {
    *out << "Shutdown";
  } else {
    *out << "Ignored";
  }
}

namespace {

// Builds a ResumeHint in its member order: game id, local session id, first detection time, then
// the identities gathered into an IdentitySet.
detection::ResumeHint hint(std::string game_id, std::string local_session_id,
                           std::uint64_t first_detected_at,
                           std::initializer_list<detection::ProcessIdentity> identities) {
  return {std::move(game_id), std::move(local_session_id), first_detected_at,
          detection::IdentitySet(identities)};
}

// A config with detection on whose hint holds only `first_detected_at`.
Config first_detected(std::uint64_t value) { return {true, hint("", "", value, {})}; }

// A config with detection on whose hint holds only `identities`.
Config identities(std::initializer_list<detection::ProcessIdentity> set) {
  // detect is true and the third member, the identities opt-in, stays false; identities({{1, 2}})
  // is Config{true, hint("", "", 0, {{1, 2}}), false}.
  return {true, hint("", "", 0, set)};
}

// A shutdown line wrapped in `levels` nested arrays and objects in all.
std::string nested(int levels) {
  // The surrounding object counts as level 1, and each further level alternates: even levels add
  // an array, odd ones an object under key "k", with 0 innermost. nested(3) gives
  // {"kind":"shutdown","deep":[{"k":0}]}, and nested(1) leaves "deep" as a plain 0.
  std::string open;
  std::string close;
  for (int level = 2; level <= levels; ++level) {
    open += level % 2 == 0 ? "[" : "{\"k\":";
    // Closers are prepended so they come out in the reverse order of the openers.
    close.insert(0, level % 2 == 0 ? "]" : "}");
  }
  // The shutdown kind makes any line that survives parsing decode to Shutdown, so these rows show
  // only where nesting turns it Ignored.
  return R"({"kind":"shutdown","deep":)" + open + "0" + close + "}";
}

// One row of the table: name becomes the test name, line is fed to decode_command as it stands,
// and expected is compared with the whole variant.
struct DecodeCase {
  std::string name;
  std::string line;
  // Equality is the defaulted operator== of each command struct, so every field of the alternative
  // must match.
  HostCommand expected;
};

// Only the name is printed for a parameter, so rows such as the 2000-level nesting do not put
// their whole line in gtest's listing.
void PrintTo(const DecodeCase& c, std::ostream* out) { *out << c.name; }

// Every name must stay distinct after the name generator of the instantiation turns each
// non-alphanumeric character into '_', since gtest rejects two tests of one name.
std::vector<DecodeCase> decode_cases() {
  // identities_json goes in as raw JSON, so rows can pass a non-array such as an object and expect
  // an empty identity set.
  const auto resume_with = [](const std::string& identities_json) {
    return R"({"kind":"config","detect":true,"resume":{"identities":)" + identities_json + "}}";
  };
  // The number is spliced in as written, so a malformed one such as 05 or +5 reaches the parser
  // and makes the whole line Ignored rather than taking a default.
  const auto resume_first_detected = [](const std::string& number) {
    return R"({"kind":"config","detect":true,"resume":{"firstDetectedAt":)" + number + "}}";
  };
  // Rows follow decode_command's rules: a malformed line, or a kind other than sleep, config and
  // shutdown, is Ignored, while a key of the wrong type takes its default. Numbers beyond the
  // double range are read as 1, so 1e400 as detect gives false. Nesting is cut when the parser
  // callback's depth reaches 127, so 127 levels decode and 128 do not. A pid keeps its low 32
  // bits: 4294967297 is 2^32 + 1 and becomes pid 1, while 4294967296 becomes 0 and is skipped.
  // Config{false, {}} has no resume.
  return {
      // Framing and syntax.
      {"shutdown", R"({"kind":"shutdown"})", Shutdown{}},
      {"shutdown with v and other keys", R"({"v":1,"kind":"shutdown","asleep":true})", Shutdown{}},
      {"whitespace around the value", " \t\r\n{ \"kind\" : \"shutdown\" }\r\n\t ", Shutdown{}},
      {"empty line", "", Ignored{}},
      {"only whitespace", " \t", Ignored{}},
      {"two objects on one line", R"({"kind":"shutdown"}{"kind":"shutdown"})", Ignored{}},
      {"trailing content", R"({"kind":"shutdown"} x)", Ignored{}},
      {"trailing comment", R"({"kind":"shutdown"} // bye)", Ignored{}},
      {"NUL after the value", std::string("{\"kind\":\"shutdown\"}\0x", 21), Ignored{}},
      {"NUL inside a text", std::string("{\"kind\":\"shutdown\",\"x\":\"\0\"}", 27), Ignored{}},
      {"escaped NUL inside a text", R"({"kind":"shutdown","x":"\u0000"})", Shutdown{}},
      {"trailing comma", R"({"kind":"shutdown",})", Ignored{}},
      {"unterminated object", R"({"kind":"shutdown")", Ignored{}},
      {"leading byte order mark", "\xEF\xBB\xBF{\"kind\":\"shutdown\"}", Ignored{}},
      {"single quotes", "{'kind':'shutdown'}", Ignored{}},
      {"raw control character in a text", "{\"kind\":\"shutdown\",\"x\":\"a\tb\"}", Ignored{}},
      {"lone high surrogate escape", R"({"kind":"shutdown","x":"\ud800"})", Ignored{}},
      {"lone low surrogate escape", R"({"kind":"shutdown","x":"\udc00"})", Ignored{}},
      {"surrogate pair escape", R"({"kind":"shutdown","x":"\ud83d\ude00"})", Shutdown{}},
      // A number beyond the range of a double is still JSON; only its key's default counts.
      {"number beyond the double range", R"({"kind":"shutdown","x":1e400})", Shutdown{}},
      {"negative number beyond the double range", R"({"kind":"shutdown","x":[-1E+400]})",
       Shutdown{}},
      {"integer beyond the double range",
       R"({"kind":"shutdown","x":)" + std::string(400, '9') + "}", Shutdown{}},
      {"such numbers everywhere", R"([1e400,{"kind":"shutdown","x":1e400,"y":1e400}])", Ignored{}},
      {"such a number as the kind", R"({"kind":1e400})", Ignored{}},
      {"such a number as detect", R"({"kind":"config","detect":1e400})", Config{false, {}}},
      {"such a number in a text stays", R"({"kind":"shutdown","x":"1e400"})", Shutdown{}},
      {"malformed around such a number", R"({"kind":"shutdown","x":01e400})", Ignored{}},
      {"malformed after such a number", R"({"kind":"shutdown","x":1e400.5})", Ignored{}},
      {"unterminated after such a number", R"({"kind":"shutdown","x":1e400)", Ignored{}},
      {"such a number after an escaped quote", R"({"kind":"shutdown","x":"\"1e400"})", Shutdown{}},
      {"such a number inside a bare word", R"({"kind":"shutdown","x":true1e400})", Ignored{}},
      {"127 levels of nesting", nested(127), Shutdown{}},
      {"128 levels of nesting", nested(128), Ignored{}},
      {"far deeper nesting", nested(2000), Ignored{}},
      // "kind".
      {"value not an object", R"(["shutdown"])", Ignored{}},
      {"value a text", R"("shutdown")", Ignored{}},
      {"no kind", R"({"asleep":true})", Ignored{}},
      {"kind not a text", R"({"kind":1})", Ignored{}},
      {"kind null", R"({"kind":null})", Ignored{}},
      {"kind compared exactly", R"({"kind":"Sleep","asleep":true})", Ignored{}},
      {"kind with a trailing space", R"({"kind":"shutdown "})", Ignored{}},
      {"kind with an embedded NUL", R"({"kind":"shutdown\u0000"})", Ignored{}},
      {"unknown kind", R"({"kind":"hello"})", Ignored{}},
      {"kind after escapes", R"({"kind":"shut\u0064own"})", Shutdown{}},
      {"KIND is another key", R"({"KIND":"shutdown"})", Ignored{}},
      {"last repeated kind counts", R"({"kind":"shutdown","kind":"nap"})", Ignored{}},
      {"last repeated kind counts too", R"({"kind":"nap","kind":"shutdown"})", Shutdown{}},
      // "sleep".
      {"sleep true", R"({"kind":"sleep","asleep":true})", Sleep{true}},
      {"sleep false", R"({"kind":"sleep","asleep":false})", Sleep{false}},
      {"sleep without asleep wakes", R"({"kind":"sleep"})", Sleep{false}},
      {"sleep with asleep as text", R"({"kind":"sleep","asleep":"true"})", Sleep{false}},
      {"sleep with asleep as 1", R"({"kind":"sleep","asleep":1})", Sleep{false}},
      {"last repeated asleep counts", R"({"kind":"sleep","asleep":true,"asleep":false})",
       Sleep{false}},
      // "config".
      {"config detect true", R"({"kind":"config","detect":true})", Config{true, std::nullopt}},
      {"config without detect", R"({"kind":"config"})", Config{false, std::nullopt}},
      {"config detect 1", R"({"kind":"config","detect":1})", Config{false, std::nullopt}},
      {"config detect null", R"({"kind":"config","detect":null})", Config{false, std::nullopt}},
      // "identities" is read like "detect": true only when it is the boolean true.
      {"config identities true", R"({"kind":"config","detect":true,"identities":true})",
       Config{true, std::nullopt, true}},
      {"config identities alone leaves detection off", R"({"kind":"config","identities":true})",
       Config{false, std::nullopt, true}},
      {"config identities false", R"({"kind":"config","detect":true,"identities":false})",
       Config{true, std::nullopt, false}},
      {"config identities 1", R"({"kind":"config","detect":true,"identities":1})",
       Config{true, std::nullopt, false}},
      {"config identities as text", R"({"kind":"config","detect":true,"identities":"true"})",
       Config{true, std::nullopt, false}},
      {"config identities an empty array", R"({"kind":"config","detect":true,"identities":[]})",
       Config{true, std::nullopt, false}},
      {"last repeated identities counts",
       R"({"kind":"config","identities":false,"identities":true})",
       Config{false, std::nullopt, true}},
      {"identities inside resume is not the opt-in",
       R"({"kind":"config","resume":{"identities":true}})", Config{false, detection::ResumeHint{}}},
      {"resume null gives a default hint", R"({"kind":"config","detect":true,"resume":null})",
       Config{true, detection::ResumeHint{}}},
      {"resume a number gives a default hint", R"({"kind":"config","resume":5})",
       Config{false, detection::ResumeHint{}}},
      {"resume an array gives a default hint", R"({"kind":"config","resume":[{"gameId":"g"}]})",
       Config{false, detection::ResumeHint{}}},
      {"resume empty object", R"({"kind":"config","resume":{}})",
       Config{false, detection::ResumeHint{}}},
      {"full resume",
       R"({"kind":"config","detect":true,"resume":{"gameId":"valorant","localSessionId":"valorant-500",)"
       R"("firstDetectedAt":500,"identities":[{"pid":42,"created":133485408000000000},)"
       R"({"created":7,"pid":43}]}})",
       Config{true, hint("valorant", "valorant-500", 500, {{42, 133485408000000000u}, {43, 7}})}},
      {"resume texts of the wrong type",
       R"({"kind":"config","resume":{"gameId":7,"localSessionId":null,"firstDetectedAt":"5"}})",
       Config{false, detection::ResumeHint{}}},
      {"resume text escapes resolved",
       R"({"kind":"config","resume":{"gameId":"a\"b\\c\u00e9","localSessionId":"\u20ac"}})",
       Config{false, hint("a\"b\\c\xC3\xA9", "\xE2\x82\xAC", 0, {})}},
      {"last repeated resume counts",
       R"({"kind":"config","resume":{"gameId":"old"},"resume":{"gameId":"new"}})",
       Config{false, hint("new", "", 0, {})}},
      // Unsigned 64-bit numbers.
      {"first detected 0", resume_first_detected("0"), first_detected(0)},
      {"largest 64-bit value", resume_first_detected("18446744073709551615"),
       first_detected(18446744073709551615u)},
      {"2 to the 64 takes the default", resume_first_detected("18446744073709551616"),
       first_detected(0)},
      {"far above 64 bits takes the default", resume_first_detected("1" + std::string(300, '0')),
       first_detected(0)},
      {"beyond the double range takes the default",
       resume_first_detected("1" + std::string(400, '0')), first_detected(0)},
      {"negative takes the default", resume_first_detected("-5"), first_detected(0)},
      {"minus zero takes the default", resume_first_detected("-0"), first_detected(0)},
      {"fraction takes the default", resume_first_detected("1.0"), first_detected(0)},
      {"exponent takes the default", resume_first_detected("1e3"), first_detected(0)},
      {"capital exponent takes the default", resume_first_detected("1E3"), first_detected(0)},
      {"leading zero is malformed", resume_first_detected("05"), Ignored{}},
      {"plus sign is malformed", resume_first_detected("+5"), Ignored{}},
      // Identities.
      {"identities not an array", resume_with(R"({"pid":1,"created":2})"), identities({})},
      {"pid 0 skipped", resume_with(R"([{"pid":0,"created":2},{"pid":1,"created":2}])"),
       identities({{1, 2}})},
      {"missing pid skipped", resume_with(R"([{"created":2}])"), identities({})},
      {"negative pid skipped", resume_with(R"([{"pid":-1,"created":2}])"), identities({})},
      {"fractional pid skipped", resume_with(R"([{"pid":1.5,"created":2}])"), identities({})},
      {"pid as text skipped", resume_with(R"([{"pid":"1","created":2}])"), identities({})},
      {"element not an object skipped", resume_with(R"([7,null,[1,2],{"pid":3}])"),
       identities({{3, 0}})},
      {"missing created is 0", resume_with(R"([{"pid":1}])"), identities({{1, 0}})},
      {"negative created is 0", resume_with(R"([{"pid":1,"created":-2}])"), identities({{1, 0}})},
      {"pid keeps its low 32 bits", resume_with(R"([{"pid":4294967297,"created":2}])"),
       identities({{1, 2}})},
      {"pid of 2 to the 32 becomes 0 and is skipped",
       resume_with(R"([{"pid":4294967296,"created":2}])"), identities({})},
      {"largest created", resume_with(R"([{"pid":1,"created":18446744073709551615}])"),
       identities({{1, 18446744073709551615u}})},
      {"equal identities collapse",
       resume_with(
           R"([{"pid":1,"created":2},{"created":2,"pid":1},{"pid":4294967297,"created":2}])"),
       identities({{1, 2}})},
      {"same pid, other creation time",
       resume_with(R"([{"pid":1,"created":2},{"pid":1,"created":3}])"),
       identities({{1, 2}, {1, 3}})},
      {"last repeated pid counts", resume_with(R"([{"pid":5,"pid":0,"created":2}])"),
       identities({})},
  };
}

// Each row of decode_cases() becomes one instance of the Decodes test.
class DecodeCommandTest : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeCommandTest, Decodes) {
  // The whole HostCommand is compared, so a Config must match in detect, resume and identities
  // alike; on failure only the first 200 bytes of the line are shown.
  EXPECT_EQ(decode_command(GetParam().line), GetParam().expected) << GetParam().line.substr(0, 200);
}

// The lambda names each instance after its row.
INSTANTIATE_TEST_SUITE_P(Cases, DecodeCommandTest, ::testing::ValuesIn(decode_cases()),
                         [](const auto& info) {
                           std::string name;
                           // Every character that is not a letter or digit becomes '_', so "pid 0
                           // skipped" runs as Cases/DecodeCommandTest.Decodes/pid_0_skipped.
                           for (char c : info.param.name) name += std::isalnum(c) ? c : '_';
                           return name;
                         });

}  // namespace
}  // namespace gamedetect::agent
