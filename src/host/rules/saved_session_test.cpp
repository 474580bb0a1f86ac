// The saved form: its exact bytes, what it reads back, and what it refuses.
#include "host/rules/saved_session.h"

#include <gtest/gtest.h>

namespace gamedetect::host {
namespace {

// firstDetectedAt is 2^53+1, which a double cannot hold, and the display name has a UTF-8 é,
// quotes and a tab, so the round trip checks both exact integers and escaping.
TEST(HostSavedSession, BytesAndRoundTrip) {
  const Session session{"cs2",
                        "Caf\xC3\xA9 \"2\"\t",
                        "cs2-1",
                        9007199254740993u,
                        {{4294967295u, 18446744073709551615u}, {77, 0}}};
  const std::string text = serialize_session(session);
  // The é stays as raw bytes while the quotes become \" and the tab \t.
  EXPECT_EQ(text,
            "{\"gameId\":\"cs2\",\"displayName\":\"Caf\xC3\xA9 \\\"2\\\"\\t\",\"localSessionId\":"
            "\"cs2-1\",\"firstDetectedAt\":9007199254740993,\"identities\":[{\"pid\":4294967295,"
            "\"created\":18446744073709551615},{\"pid\":77,\"created\":0}]}");
  const auto read = parse_saved_session(text);
  ASSERT_TRUE(std::holds_alternative<Session>(read));
  EXPECT_EQ(std::get<Session>(read), session);
}

// Each text is read and written again, so the comparison also shows the defaults for what the text
// leaves out: an empty displayName and an empty identities list.
TEST(HostSavedSession, ReadsWhatAPersonMayWrite) {
  // [text, the session read back as serialize_session() writes it]
  const std::pair<std::string, std::string> cases[] = {
      {R"({"gameId":"cs2","localSessionId":"cs2-1","firstDetectedAt":10})",
       R"({"gameId":"cs2","displayName":"","localSessionId":"cs2-1","firstDetectedAt":10,"identities":[]})"},
      {"\xEF\xBB\xBF { \"identities\" : [ {\"created\":1,\"pid\":2} ], \"firstDetectedAt\":-0, "
       "\"localSessionId\":\"x\", \"gameId\":\"g\", \"extra\":[1.5] }\r\n",
       R"({"gameId":"g","displayName":"","localSessionId":"x","firstDetectedAt":0,"identities":[{"pid":2,"created":1}]})"},
  };
  for (const auto& [text, expected] : cases) {
    const auto read = parse_saved_session(text);
    // The streamed message is built only when the assertion fails, so std::get<std::string> is
    // reached only when the read gave a problem.
    ASSERT_TRUE(std::holds_alternative<Session>(read)) << std::get<std::string>(read);
    EXPECT_EQ(serialize_session(std::get<Session>(read)), expected);
  }
}

TEST(HostSavedSession, RefusesWhatTheAgentCouldNotBeHanded) {
  // Each row fails one way: empty, not an object, unterminated, a required key missing, empty or
  // of another type, firstDetectedAt as a float, 2^64, -1 or a string, null for a text or list, a
  // bad identity entry, a raw 0xFF byte, a lone surrogate escape.
  const std::string refused[] = {
      "",
      "null",
      "[]",
      "{\"gameId\":\"cs2\",\"localSessionId\":\"cs2-1\",\"firstDetectedAt\":10",
      R"({"localSessionId":"cs2-1","firstDetectedAt":10})",
      R"({"gameId":"","localSessionId":"cs2-1","firstDetectedAt":10})",
      R"({"gameId":"cs2","localSessionId":7,"firstDetectedAt":10})",
      R"({"gameId":"cs2","localSessionId":"cs2-1","firstDetectedAt":1.0e1})",
      R"({"gameId":"cs2","localSessionId":"cs2-1","firstDetectedAt":18446744073709551616})",
      R"({"gameId":"cs2","localSessionId":"cs2-1","firstDetectedAt":-1})",
      R"({"gameId":"cs2","localSessionId":"cs2-1","firstDetectedAt":"10"})",
      R"({"gameId":"cs2","localSessionId":"cs2-1","firstDetectedAt":10,"displayName":null})",
      R"({"gameId":"cs2","localSessionId":"cs2-1","firstDetectedAt":10,"identities":null})",
      R"({"gameId":"cs2","localSessionId":"cs2-1","firstDetectedAt":10,"identities":[{"pid":0,"created":1}]})",
      R"({"gameId":"cs2","localSessionId":"cs2-1","firstDetectedAt":10,"identities":[{"pid":2.0,"created":1}]})",
      R"({"gameId":"cs2","localSessionId":"cs2-1","firstDetectedAt":10,"identities":[{"pid":2}]})",
      R"({"gameId":"cs2","localSessionId":"cs2-1","firstDetectedAt":10,"identities":[[2,1]]})",
      "{\"gameId\":\"c\xFFs\",\"localSessionId\":\"cs2-1\",\"firstDetectedAt\":10}",
      R"({"gameId":"\ud800","localSessionId":"cs2-1","firstDetectedAt":10})",
  };
  for (const std::string& text : refused) {
    const auto read = parse_saved_session(text);
    EXPECT_TRUE(std::holds_alternative<std::string>(read)) << text;
  }
  // Seventeen entries is one more than kMaxIdentities, and each has a valid pid from 1 to 17, so
  // only the count can refuse it.
  std::string seventeen =
      R"({"gameId":"cs2","localSessionId":"cs2-1","firstDetectedAt":10,"identities":[)";
  for (int i = 1; i <= 17; ++i)
    seventeen +=
        (i > 1 ? "," : "") + std::string("{\"pid\":") + std::to_string(i) + ",\"created\":1}";
  EXPECT_TRUE(std::holds_alternative<std::string>(parse_saved_session(seventeen + "]}")));
}

// Each copy changes one field of a valid session, so any problem reported comes from that field
// alone.
TEST(HostSavedSession, Problems) {
  const Session good{"cs2", "", "cs2-1", 1, {{1, 1}}};
  EXPECT_FALSE(saved_session_problem(good));
  Session no_game = good;
  no_game.game_id.clear();
  EXPECT_TRUE(saved_session_problem(no_game));
  Session pid_zero = good;
  pid_zero.identities[0].pid = 0;
  EXPECT_TRUE(saved_session_problem(pid_zero));
  Session too_many = good;
  too_many.identities.assign(kMaxIdentities + 1, {1, 1});
  EXPECT_TRUE(saved_session_problem(too_many));
  Session not_utf8 = good;
  // The byte 0xFF never occurs in UTF-8.
  not_utf8.local_session_id = "\xFF";
  EXPECT_TRUE(saved_session_problem(not_utf8));
}

}  // namespace
}  // namespace gamedetect::host
