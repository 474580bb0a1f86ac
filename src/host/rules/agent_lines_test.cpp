// The agent's lines decoded with their values exact, and the commands' bytes.
#include "host/rules/agent_lines.h"

#include <gtest/gtest.h>

namespace gamedetect::host {
namespace {

// Each number sits at an edge a double cannot carry: 18446744073709551615 is the largest uint64,
// 4294967295 the largest uint32, and 9007199254740993 is 2^53+1, which a double rounds to
// 9007199254740992, so equal values show the integers were kept exact.
TEST(HostAgentLines, DiagKeepsEveryValueExact) {
  const auto decoded = decode_agent_line(
      R"({"displayName":"Counter-Strike 2","error":null,"firstDetectedAt":18446744073709551615,)"
      R"("gameId":"cs2","identities":[{"created":18446744073709551615,"pid":4294967295},)"
      R"({"created":0,"pid":1}],"kind":"diag","localSessionId":"cs2-1","scanAt":9007199254740993,)"
      R"("scanMs":0,"sequence":18446744073709551614,"state":"playing","v":1})");
  ASSERT_TRUE(std::holds_alternative<AgentLine>(decoded));
  // std::get throws if the line decoded to another kind, which fails the test instead of reading
  // the wrong member.
  const auto& diag = std::get<DiagLine>(std::get<AgentLine>(decoded));
  EXPECT_TRUE(diag.playing);
  EXPECT_EQ(diag.first_detected_at, 18446744073709551615u);
  EXPECT_EQ(diag.scan_at, 9007199254740993u);
  EXPECT_EQ(diag.sequence, 18446744073709551614u);
  ASSERT_TRUE(diag.identities);
  // Entries come back in the order sent, as {pid, created}; the second shows that pid 1 with
  // created 0 is taken.
  EXPECT_EQ(*diag.identities,
            (std::vector<Identity>{{4294967295u, 18446744073709551615u}, {1, 0}}));
}

// Near the limits, 128 arrays inside the outer object make 129 levels and are refused while 127
// make 128 and pass; "0." plus 397 digits is 399 characters and passes while 400 digits is
// refused.
TEST(HostAgentLines, Decisions) {
  // [line, what comes of it]: a kind, or the code of a dropped line.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"catalogVersion":4294967295,"kind":"hello","protocol":1,"v":1})", "hello"},
      {R"({"catalogVersion":4294967296,"kind":"hello","protocol":1,"v":1})", "EINVALID"},
      {R"({"catalogVersion":1,"kind":"hello","protocol":2,"v":1})", "EINVALID"},
      // -0 is an integer literal 0, as the Node client reads it.
      {R"({"event":"stop","kind":"activity","sequence":-0,"v":1})", "activity"},
      {R"({"event":"stop","kind":"activity","sequence":0.0,"v":1})", "EINVALID"},
      {R"({"event":"stop","kind":"activity","sequence":1,"v":"1"})", "EINVALID"},
      // A key repeated keeps its last value.
      {R"({"event":"stop","kind":"activity","sequence":1,"v":2,"v":1})", "activity"},
      {"{\"event\":\"stop\",\"kind\":\"activity\",\"sequence\":1,\"v\":1}\r", "activity"},
      // One CR goes with the line feed; another is white space after the value.
      {"{\"event\":\"stop\",\"kind\":\"activity\",\"sequence\":1,\"v\":1}\r\r", "activity"},
      {"{\"kind\":\"progress\",\"note\":\"caf\xC3\xA9\"}", "progress"},
      {"{\"kind\":\"progress\",\"note\":\"caf\xE9\"}", "EMALFORMED"},
      {"{\"kind\":\"progress\",\"note\":\"\xED\xA0\x80\"}", "EMALFORMED"},
      {"{\"kind\":\"progress\",\"note\":\"\xC0\xAF\"}", "EMALFORMED"},
      {R"({"kind":"progress"} {})", "EMALFORMED"},
      {std::string("{\"kind\":\"progress\"}\0\0", 21), "EMALFORMED"},
      {std::string(R"({"kind":"progress","x":)") + std::string(128, '[') + std::string(128, ']') +
           "}",
       "EMALFORMED"},
      {std::string(R"({"kind":"progress","x":)") + std::string(127, '[') + std::string(127, ']') +
           "}",
       "progress"},
      {std::string(R"({"kind":"progress","x":)") + std::string(300, '1') + "}", "progress"},
      {std::string(R"({"kind":"progress","x":0.)") + std::string(397, '1') + "}", "progress"},
      // Beyond a double: a float all the same, which an ignored key ignores and no key takes.
      {R"({"kind":"progress","x":[1e400,-1E+999,0.5e-999,1e308]})", "progress"},
      {std::string(R"({"kind":"progress","x":)") + std::string(350, '9') + "}", "progress"},
      {R"({"event":"stop","kind":"activity","sequence":1e400,"v":1})", "EINVALID"},
      {R"({"kind":"progress","x":"1e400 \"1e999\" \\"} )", "progress"},
      {std::string(R"({"kind":"progress","x":)") + std::string(400, '1') + "}", "EMALFORMED"},
      {std::string(R"({"kind":"progress","x":")") + std::string(kMaxLineBytes, 'x') + "\"}",
       "ETOOLONG"},
      // An "idle" with a session's keys names nothing the host keeps; it is read as idle.
      {R"({"displayName":"Dota 2","error":null,"firstDetectedAt":1,"gameId":"dota2","kind":"diag","localSessionId":"d-1","scanAt":1,"scanMs":1,"sequence":1,"state":"idle","v":1})",
       "diag"},
      {R"({"displayName":null,"error":null,"firstDetectedAt":1,"gameId":"dota2","kind":"diag","localSessionId":"d-1","scanAt":1,"scanMs":1,"sequence":1,"state":"playing","v":1})",
       "EINVALID"},
  };
  for (const auto& [line, expected] : cases) {
    const auto decoded = decode_agent_line(line);
    std::string outcome;
    // A dropped line carries its problem code, such as EINVALID, EMALFORMED or ETOOLONG, compared
    // as text with the row.
    if (const auto* problem = std::get_if<LineProblem>(&decoded)) {
      outcome = problem->code;
    } else {
      const AgentLine& agent_line = std::get<AgentLine>(decoded);
      if (std::holds_alternative<HelloLine>(agent_line)) outcome = "hello";
      if (std::holds_alternative<DiagLine>(agent_line)) outcome = "diag";
      if (std::holds_alternative<ActivityLine>(agent_line)) outcome = "activity";
      // A kind with no type of its own comes back as UnknownLine holding its kind text, so a
      // progress line yields "progress".
      if (const auto* unknown = std::get_if<UnknownLine>(&agent_line)) outcome = unknown->kind;
    }
    // Only the first 200 bytes are shown on failure, which keeps the rows of hundreds of digits or
    // brackets readable.
    EXPECT_EQ(outcome, expected) << line.substr(0, 200);
  }
}

// The commands are compared byte for byte: keys in a fixed order that is not alphabetical, no
// spaces, and a line feed at the end of each.
TEST(HostAgentLines, CommandsAreTheNodeClientsBytes) {
  EXPECT_EQ(encode_config(true, nullptr),
            "{\"kind\":\"config\",\"detect\":true,\"identities\":true}\n");
  EXPECT_EQ(encode_config(false, nullptr),
            "{\"kind\":\"config\",\"detect\":false,\"identities\":true}\n");
  EXPECT_EQ(encode_sleep(true), "{\"kind\":\"sleep\",\"asleep\":true}\n");
  EXPECT_EQ(encode_sleep(false), "{\"kind\":\"sleep\",\"asleep\":false}\n");
  EXPECT_EQ(encode_shutdown(), "{\"kind\":\"shutdown\"}\n");
  // The fields reach each escape rule: a quote and a backslash in the game id, then a line feed, a
  // 0x01 byte, a slash and a UTF-8 é in the session id; the display name is there to show it is
  // not sent.
  const Session session{"g\"1\\",
                        "ignored",
                        "s\n\x01/\xC3\xA9",
                        18446744073709551615u,
                        {{4321, 134112345678901237u}, {4294967295u, 18446744073709551615u}}};
  EXPECT_EQ(encode_config(true, &session),
            "{\"kind\":\"config\",\"detect\":true,\"identities\":true,\"resume\":{\"gameId\":"
            "\"g\\\"1\\\\\",\"localSessionId\":\"s\\n\\u0001/\xC3\xA9\",\"firstDetectedAt\":"
            "18446744073709551615,\"identities\":[{\"pid\":4321,\"created\":134112345678901237},"
            "{\"pid\":4294967295,\"created\":18446744073709551615}]}}\n");
}

// The result tests false when the command would be longer than the agent reads, so nothing is
// written; a 4000-character session id is over that size and 3900 is under it.
TEST(HostAgentLines, ConfigLongerThanTheAgentReadsIsNotWritten) {
  Session session{"cs2", "", std::string(4000, 'x'), 1, {{1, 1}}};
  EXPECT_FALSE(encode_config(true, &session));
  session.local_session_id.resize(3900);
  EXPECT_TRUE(encode_config(true, &session));
}

}  // namespace
}  // namespace gamedetect::host
