// Fuzzes the host rules: the agent-line decoder against the reference JSON reader, the saved
// form's round trip, and the session reducer's invariants over any run of lines and moments.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <variant>

#include "host/rules/agent_lines.h"
#include "host/rules/saved_session.h"
#include "host/rules/session_view.h"
#include "reference_json.h"
#include "reference_utf8.h"

namespace gamedetect {
namespace {

using namespace gamedetect::host;

// Aborts with the message on stderr when `holds` is false, which libFuzzer reports as a crash and
// keeps the input that caused it.
void require(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "broken: %s\n", what);
  std::abort();
}

// A session the host could save: what the saved form and a hand-back need.
void check_session(const Session& session) {
  // Three checks in turn: the rules find nothing to object to in the session, its saved text
  // parses back to an equal Session, and, when encode_config gives a hand-back line, that line
  // fits the command limit plus its LF and carries one resume identity per session identity.
  require(!saved_session_problem(session), "a session the rules hold cannot be saved");
  const std::string text = serialize_session(session);
  const auto read = parse_saved_session(text);
  require(std::holds_alternative<Session>(read) && std::get<Session>(read) == session,
          "the saved form does not read back as the session");
  if (const auto line = encode_config(true, &session)) {
    require(line->size() <= kMaxCommandBytes + 1 && line->back() == '\n', "config line form");
    // The LF is cut off before parsing; with exceptions off a malformed line comes back discarded,
    // so is_object fails instead of throwing.
    const auto json = nlohmann::json::parse(line->substr(0, line->size() - 1), nullptr, false);
    require(json.is_object() && json["resume"]["identities"].size() == session.identities.size(),
            "config line is not the session");
  }
}

void check_view(const SessionView& view) {
  // Holds after every step: never a current and a pending session at once, and pending_reports is
  // 0, or 1 only while a session is pending.
  require(!(view.current && view.pending), "current and pending at once");
  require(view.pending_reports == 0 || (view.pending_reports == 1 && view.pending),
          "reports counted without a pending session");
  // Each of the four slots that holds a session must pass the same save and hand-back checks.
  for (const auto* session : {&view.current, &view.pending, &view.announced, &view.kept}) {
    if (*session) check_session(**session);
  }
}

// Each line of the input is an agent line, or a moment: "@l" lost, "@h"/"@n" handed back or
// not, "@g" gave up, "@s" shut down, "@r" a restart of the host with the line after it as
// its saved form.
void run(std::string_view input) {
  SessionView view;
  while (!input.empty()) {
    // Cuts at the next LF; a last line without LF is taken whole, and a trailing LF adds no empty
    // line because the loop stops once input is empty. For "a\n\nb" the lines are "a", "" and "b".
    const size_t end = input.find('\n');
    const std::string_view line = input.substr(0, end);
    input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);

    SessionInput step;
    // Only a line of exactly two bytes starting with '@' is a moment; "@x" with an unknown letter
    // is skipped, while "@hh" goes to the agent-line decoder.
    if (line.size() == 2 && line[0] == '@') {
      switch (line[1]) {
        case 'l':
          step = AgentLost{};
          break;
        case 'h':
          step = HandedBack{true};
          break;
        case 'n':
          step = HandedBack{false};
          break;
        case 'g':
          step = GaveUp{};
          break;
        case 's':
          step = ShutDown{};
          break;
        case 'r': {
          // The restart takes the next line as the saved form and replaces the whole view, so no
          // reduce step and no save-event check run for it; when no lines follow, the saved form
          // read is the empty text.
          const size_t next = input.find('\n');
          const auto read = parse_saved_session(input.substr(0, next));
          if (const auto* session = std::get_if<Session>(&read)) check_session(*session);
          view = view_with_resume(std::holds_alternative<Session>(read)
                                      ? std::optional<Session>(std::get<Session>(read))
                                      : std::nullopt);
          input = next == std::string_view::npos ? std::string_view() : input.substr(next + 1);
          continue;
        }
        default:
          continue;
      }
    } else {
      const auto decoded = decode_agent_line(line);
      // The reference reads the line with one trailing CR dropped; a line that is not UTF-8 gets a
      // default JsonShape, whose valid is false, so decoding such a line fails the next check.
      std::string_view text = line;
      if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
      const JsonShape shape = is_valid_utf8(text) ? read_json_shape(text) : JsonShape{};
      if (const auto* agent_line = std::get_if<AgentLine>(&decoded)) {
        // A decoded line must be a JSON object with a text "kind", nested at most 128 containers
        // deep by the reference's count.
        require(shape.valid && shape.is_object && shape.kind, "decoded a line that is no object");
        require(shape.depth <= 128, "decoded a line nested too deep");
        // Unknown kinds only need their kind text to match; they drive no step.
        if (const auto* unknown = std::get_if<UnknownLine>(agent_line)) {
          require(unknown->kind == *shape.kind, "unknown kind misread");
          continue;
        }
        if (const auto* diag = std::get_if<DiagLine>(agent_line)) {
          require(*shape.kind == "diag", "diag misread");
          // A diag that says playing must name both a game and a local session.
          require(!diag->playing || (diag->game_id && diag->local_session_id),
                  "playing without a session");
          step = *diag;
        } else if (const auto* activity = std::get_if<ActivityLine>(agent_line)) {
          require(*shape.kind == "activity", "activity misread");
          step = *activity;
        } else {
          require(*shape.kind == "hello", "hello misread");
          continue;
        }
      } else {
        // Dropped: not JSON, not an object with a text "kind", or a known kind out of range.
        continue;
      }
    }
    const SessionStep result = reduce_session(view, step);
    for (const SessionEvent& event : result.events) {
      // Every save event carries bytes exactly when it carries a session, and those bytes are that
      // session's serialized form.
      if (const auto* save = std::get_if<SaveEvent>(&event)) {
        require(save->session.has_value() == save->serialized.has_value(), "save without bytes");
        if (save->session)
          require(*save->serialized == serialize_session(*save->session), "save bytes");
      }
    }
    const Session* before = view.saved();
    const Session* after = result.view.saved();
    // The saved form changed when a saved session appears or disappears, or both exist with
    // different serialized texts; exactly that case must yield one save event. Going from none to
    // a session gives one save, an equal session before and after gives none.
    const bool saved_changed = (before == nullptr) != (after == nullptr) ||
                               (before && serialize_session(*before) != serialize_session(*after));
    size_t saves = 0;
    for (const SessionEvent& event : result.events)
      saves += std::holds_alternative<SaveEvent>(event);
    require(saves == (saved_changed ? 1u : 0u), "a save event for each change of the saved form");
    view = result.view;
    check_view(view);
  }
}

}  // namespace
}  // namespace gamedetect

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  gamedetect::run(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
