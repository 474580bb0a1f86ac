// The shared session-rule table (tests/host_rules/session_rules.json), run against the C++
// rules: the Node.js client's suite runs the same file, so that a rule changed in one fails the
// other until it follows.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "host/rules/agent_lines.h"
#include "host/rules/restart_policy.h"
#include "host/rules/saved_session.h"
#include "host/rules/session_view.h"

namespace gamedetect::host {
namespace {

using nlohmann::json;

// Reads the whole table file as bytes and parses it with exceptions off. A missing file leaves the
// text empty, and bad JSON gives a discarded value, so each test's is_object() check reports the
// path instead of throwing.
json load_table() {
  std::ifstream file(GAMEDETECT_SESSION_RULES, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return json::parse(text.str(), nullptr, false);
}

// The table is parsed once, on the first call, and every test shares it after that. The language
// makes that first initialization run only once.
const json& table() {
  static const json loaded = load_table();
  return loaded;
}

// A missing session renders as "-". This matches how the table writes its end states, e.g. "s1 / -
// / s1" when s1 is current and saved and nothing is pending.
std::string id(const std::optional<Session>& session) {
  return session ? session->local_session_id : "-";
}
std::string id(const Session* session) { return session ? session->local_session_id : "-"; }

const char* name_of(CurrentCause cause) {
  switch (cause) {
    case CurrentCause::started:
      return "started";
    case CurrentCause::changed:
      return "changed";
    case CurrentCause::stopped:
      return "stopped";
    case CurrentCause::continued:
      return "continued";
    case CurrentCause::lost:
      return "lost";
  }
  return "?";
}

const char* name_of(StopCause cause) {
  switch (cause) {
    case StopCause::agent:
      return "agent";
    case StopCause::not_resumed:
      return "not-resumed";
    case StopCause::agent_lost:
      return "agent-lost";
  }
  return "?";
}

// An event in the table's words (see "about" in the file).
std::string render(const SessionEvent& event) {
  // Each event becomes one line. A "current" event names its cause, the new current id and the
  // pending id, e.g. "current lost - (pending s1)" when the agent was lost while s1 was current.
  if (const auto* e = std::get_if<CurrentEvent>(&event)) {
    return std::string("current ") + name_of(e->cause) + " " + id(e->current) + " (pending " +
           id(e->pending) + ")";
  }
  if (const auto* e = std::get_if<StartEvent>(&event)) return "start " + id(&e->session);
  if (const auto* e = std::get_if<ChangeEvent>(&event)) {
    return "change " + id(&e->previous) + " > " + id(&e->session);
  }
  if (const auto* e = std::get_if<StopEvent>(&event)) {
    return "stop " + id(&e->previous) + " " + name_of(e->cause);
  }
  // SaveEvent is the only alternative left after the four checks above, so std::get cannot throw
  // here. A save that forgets the kept session renders as "save null".
  const auto& save = std::get<SaveEvent>(event);
  if (!save.session) return "save null";
  std::string pids;
  // Pids are joined by commas in the session's identity order, e.g. identities with pids 10 and 12
  // give "save s1 [10,12]".
  for (const Identity& identity : save.session->identities) {
    pids += (pids.empty() ? "" : ",") + std::to_string(identity.pid);
  }
  return "save " + save.session->local_session_id + " [" + pids + "]";
}

// What a step gives: the reducer's events, or the decoder's word for a line it does not pass on.
std::vector<std::string> step(SessionView& view, const std::string& input) {
  // Inputs starting with "@" stand for supervisor moments, and any other input names a raw line in
  // the table's "lines" object. Hello, unknown and undecodable lines return their word without
  // reaching the reducer, so the view stays as it was.
  SessionInput session_input;
  if (input == "@lost") {
    session_input = AgentLost{};
  } else if (input == "@handed-back" || input == "@not-handed-back") {
    session_input = HandedBack{input == "@handed-back"};
  } else if (input == "@gave-up") {
    session_input = GaveUp{};
  } else if (input == "@shut-down") {
    session_input = ShutDown{};
  } else {
    const json& lines = table()["lines"];
    if (!lines.contains(input)) return {"(no line named " + input + ")"};
    const auto decoded = decode_agent_line(lines[input].get<std::string>());
    if (const auto* problem = std::get_if<LineProblem>(&decoded))
      return {"dropped " + problem->code};
    const AgentLine& line = std::get<AgentLine>(decoded);
    if (std::holds_alternative<HelloLine>(line)) return {"hello"};
    if (const auto* unknown = std::get_if<UnknownLine>(&line)) return {"unknown " + unknown->kind};
    if (const auto* diag = std::get_if<DiagLine>(&line)) session_input = *diag;
    if (const auto* activity = std::get_if<ActivityLine>(&line)) session_input = *activity;
  }
  // The reducer returns a new view. The caller's view is replaced only after every event has been
  // checked.
  SessionStep result = reduce_session(view, session_input);
  std::vector<std::string> rendered;
  for (const SessionEvent& event : result.events) {
    rendered.push_back(render(event));
    // A saved form is exactly what the next start reads back.
    if (const auto* save = std::get_if<SaveEvent>(&event); save && save->session) {
      EXPECT_EQ(save->serialized, serialize_session(*save->session));
      // A failed parse leaves a non-Session alternative, which fails the check just as an unequal
      // session does. The streamed text shows the serialized form that was checked.
      const auto read = parse_saved_session(*save->serialized);
      EXPECT_TRUE(std::holds_alternative<Session>(read) &&
                  std::get<Session>(read) == *save->session)
          << *save->serialized;
    }
  }
  view = std::move(result.view);
  // Something current is never pending as well; saved is what a restart hands back.
  if (view.current) {
    EXPECT_FALSE(view.pending);
  }
  return rendered;
}

// Fails at once on a table that is not an object or lacks the two arrays. It prints the totals, so
// a run shows how many cases, steps and rows were really checked.
TEST(HostSessionRules, TableIsRead) {
  ASSERT_TRUE(table().is_object()) << "cannot read " << GAMEDETECT_SESSION_RULES;
  ASSERT_TRUE(table()["sessions"].is_array() && table()["restarts"].is_array());
  size_t steps = 0;
  size_t rows = 0;
  for (const json& c : table()["sessions"]) steps += c["steps"].size();
  for (const json& group : table()["restarts"]) rows += group["rows"].size();
  std::cout << table()["sessions"].size() << " session cases of " << steps << " steps, "
            << table()["restarts"].size() << " restart groups of " << rows << " rows\n";
}

// A case starts from an empty view, or, when "resume" holds a saved string, with that session
// pending as after a host start. Each step is an [input, expected words] pair. Afterwards the case
// checks the ids of current, pending and saved, and the exact saved form.
TEST(HostSessionRules, SessionCases) {
  ASSERT_TRUE(table().is_object()) << "cannot read " << GAMEDETECT_SESSION_RULES;
  for (const json& c : table()["sessions"]) {
    const std::string name = c["name"].get<std::string>();
    SCOPED_TRACE(name);
    SessionView view;
    if (c["resume"].is_string()) {
      auto read = parse_saved_session(c["resume"].get<std::string>());
      ASSERT_TRUE(std::holds_alternative<Session>(read)) << std::get<std::string>(read);
      view = view_with_resume(std::get<Session>(std::move(read)));
    }
    int index = 0;
    for (const json& s : c["steps"]) {
      ++index;
      const std::string input = s[0].get<std::string>();
      const auto expected = s[1].get<std::vector<std::string>>();
      EXPECT_EQ(step(view, input), expected) << "step " << index << ": " << input;
    }
    const Session* saved = view.saved();
    EXPECT_EQ(id(view.current) + " / " + id(view.pending) + " / " + id(saved),
              c["end"].get<std::string>());
    if (c["saved"].is_null()) {
      EXPECT_EQ(saved, nullptr);
    } else {
      // A null "saved" in the table requires no saved session, and a string requires exactly that
      // serialization. "null" stands in when no session is saved, so the mismatch prints instead
      // of dereferencing nothing.
      EXPECT_EQ(saved ? serialize_session(*saved) : "null", c["saved"].get<std::string>());
    }
  }
}

// Each group runs its rows through decide_restart with the group's policy, or with a default
// RestartPolicy when it has none. A row is [failures before, run length in ms, expected]. A null
// first cell carries on the count the previous row returned, starting at 0.
TEST(HostSessionRules, RestartRows) {
  ASSERT_TRUE(table().is_object()) << "cannot read " << GAMEDETECT_SESSION_RULES;
  for (const json& group : table()["restarts"]) {
    SCOPED_TRACE(group["name"].get<std::string>());
    RestartPolicy policy;
    if (group["policy"].is_object()) {
      // The four keys fill the braced initializer in this order, so this order must match the
      // order RestartPolicy takes them in.
      policy = {group["policy"]["initialDelayMs"].get<uint32_t>(),
                group["policy"]["maxDelayMs"].get<uint32_t>(),
                group["policy"]["rapidFailureMs"].get<uint32_t>(),
                group["policy"]["maxRapidFailures"].get<uint32_t>()};
    }
    uint32_t carried = 0;
    for (const json& row : group["rows"]) {
      const uint32_t before = row[0].is_null() ? carried : row[0].get<uint32_t>();
      const uint64_t ran_ms = row[1].get<uint64_t>();
      const RestartDecision decision = decide_restart(policy, before, ran_ms);
      // Renders "give-up N" or "restart DELAY N", e.g. a decision to wait 1000 ms after a first
      // rapid failure reads "restart 1000 1".
      const std::string rendered = decision.give_up
                                       ? "give-up " + std::to_string(decision.rapid_failures)
                                       : "restart " + std::to_string(decision.delay_ms) + " " +
                                             std::to_string(decision.rapid_failures);
      EXPECT_EQ(rendered, row[2].get<std::string>()) << before << " before, a run of " << ran_ms;
      carried = decision.rapid_failures;
    }
  }
}

}  // namespace
}  // namespace gamedetect::host
