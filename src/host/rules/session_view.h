// What the host is told about sessions: a pure reducer from the agent's lines and the
// supervisor's moments (agent lost, session handed back or not, given up, shut down) to the
// next view and the events that say what changed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "host/rules/agent_lines.h"
#include "host/rules/host_session.h"

namespace gamedetect::host {

// Everything the host holds about sessions.
struct SessionView {
  // What the running agent reports now; empty while no agent runs.
  std::optional<Session> current;
  // Handed back (or to be handed back) to an agent that has not confirmed it yet.
  std::optional<Session> pending;
  // How many "diag" lines of the agent the pending session was handed to reported it (0 or 1).
  // One alone does not confirm it: a session whose game is gone is still reported once. The
  // next "diag" of the same agent decides; a new agent or a new hand-back starts from 0.
  int pending_reports = 0;
  // The session the start/change/stop events last left current (a continued one included).
  std::optional<Session> announced;
  // The session kept for a next start once no agent runs any more (a give-up, a shutdown).
  std::optional<Session> kept;
  // The last "diag" named another session than `current` (or idle while one is current); the
  // agent's "activity" line for the same scan settles it, or the next "diag" stands in for it.
  bool unsettled = false;

  // What the host saves: current, else pending, else kept; null when none.
  const Session* saved() const;
};

// The agent ended unexpectedly (a crash, a kill): its session is pending for the next agent.
struct AgentLost {};
// A new agent said "hello"; the pending session was handed to it, or could not be.
struct HandedBack {
  bool resumed = false;
};
// No agent will come: a give-up, or an end with restarts off.
struct GaveUp {};
// The host shut the agent down: the session is kept for a next start, nothing stops.
struct ShutDown {};

using SessionInput = std::variant<DiagLine, ActivityLine, AgentLost, HandedBack, GaveUp, ShutDown>;

enum class CurrentCause { started, changed, stopped, continued, lost };
enum class StopCause { agent, not_resumed, agent_lost };

// `current` changed.
struct CurrentEvent {
  std::optional<Session> current;
  std::optional<Session> previous;
  CurrentCause cause = CurrentCause::started;
  std::optional<Session> pending;
};
// A game became current while none was announced.
struct StartEvent {
  Session session;
  uint64_t sequence = 0;
};
// Another session became current in place of `previous`.
struct ChangeEvent {
  Session session;
  Session previous;
  uint64_t sequence = 0;
};
// No game is current any more; no sequence when the host ended the session itself.
struct StopEvent {
  Session previous;
  std::optional<uint64_t> sequence;
  StopCause cause = StopCause::agent;
};
// The saved form changed: keep `serialized`, or forget what was kept when it is empty.
struct SaveEvent {
  std::optional<Session> session;
  std::optional<std::string> serialized;
};

using SessionEvent = std::variant<CurrentEvent, StartEvent, ChangeEvent, StopEvent, SaveEvent>;

struct SessionStep {
  SessionView view;
  std::vector<SessionEvent> events;  // in the order they are to be told
};

// The view of a host that starts with a saved session to hand back, or with none.
SessionView view_with_resume(std::optional<Session> saved);

// One step. A handed-back session becomes current only when two "diag" lines of the agent it
// was handed to report it as playing ("continued"); any other "diag" before that ends it, with
// a "stop" if it was announced. The supervisor asks for the second scan at once each time
// pending_reports turns 1. Start, change and stop follow the agent's "activity" lines relative
// to what they announced: a change with nothing announced is a start, a stop with nothing
// announced is nothing. A "diag" that disagrees with `current` and is followed by another
// "diag" instead of an "activity" line stands in for the line that never came.
SessionStep reduce_session(const SessionView& view, const SessionInput& input);

}  // namespace gamedetect::host
