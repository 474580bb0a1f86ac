// The session reducer: what the host is told about sessions, step by step.
#include "host/rules/session_view.h"

#include <utility>

#include "host/rules/saved_session.h"

namespace gamedetect::host {
namespace {

// Whether a "diag" reports `session` as playing.
bool reports(const DiagLine& line, const Session& session) {
  return line.playing && line.local_session_id == session.local_session_id &&
         line.game_id == session.game_id;
}

Session session_of(const DiagLine& line) {
  return {line.game_id.value_or(""), line.display_name.value_or(""),
          line.local_session_id.value_or(""), line.first_detected_at.value_or(0),
          line.identities.value_or(std::vector<Identity>{})};
}

Session session_of(const ActivityLine& line) {
  return {line.game_id, line.display_name, line.local_session_id, line.first_detected_at,
          line.identities.value_or(std::vector<Identity>{})};
}

// What a line says of its session beside its name.
struct ReportOf {
  const std::optional<std::string>* display_name = nullptr;
  const std::optional<std::vector<Identity>>* identities = nullptr;
};

ReportOf report_of(const DiagLine& line) { return {&line.display_name, &line.identities}; }

// The session with what a report says of it: its display name and identities when it has them.
Session with_report(const Session& session, const ReportOf& report) {
  Session updated = session;
  if (report.display_name && report.display_name->has_value()) {
    updated.display_name = **report.display_name;
  }
  if (report.identities && report.identities->has_value()) updated.identities = **report.identities;
  return updated;
}

std::optional<std::string> saved_form(const Session* session) {
  if (!session) return std::nullopt;
  return serialize_session(*session);
}

bool same(const std::optional<Session>& a, const std::optional<Session>& b) { return a == b; }

// One step in the making: the view so far and the events it gave.
class Reduction {
 public:
  explicit Reduction(const SessionView& view) : next_(view) {}

  // Sets what is current and what is pending; a "current" event says when either changed. A
  // new pending session has been reported by no agent yet.
  void move(std::optional<Session> current, std::optional<Session> pending, CurrentCause cause) {
    const std::optional<Session> previous_current =
        std::exchange(next_.current, std::move(current));
    const std::optional<Session> previous_pending =
        std::exchange(next_.pending, std::move(pending));
    if (!same(next_.pending, previous_pending)) next_.pending_reports = 0;
    if (!same(previous_current, next_.current) || !same(previous_pending, next_.pending)) {
      events_.push_back(CurrentEvent{next_.current, previous_current, cause, next_.pending});
    }
  }

  // The agent reported a session (or none) as a start, change or stop: told relative to what
  // was announced.
  void reported(const std::optional<Session>& session, uint64_t sequence, const ReportOf& report) {
    next_.unsettled = false;
    const std::optional<Session> announced = next_.announced;
    if (!session) {
      if (announced) events_.push_back(StopEvent{*announced, sequence, StopCause::agent});
      next_.announced.reset();
      move(std::nullopt, std::nullopt, CurrentCause::stopped);
      return;
    }
    const std::optional<Session> current = next_.current;
    if (current && same_session(*current, *session)) {
      // A repeat of the current session: only what it reports of itself may be new.
      Session updated = with_report(*current, report);
      next_.current = updated;
      next_.announced = std::move(updated);
      return;
    }
    if (!announced) {
      events_.push_back(StartEvent{*session, sequence});
    } else if (!same_session(*announced, *session)) {
      events_.push_back(ChangeEvent{*session, *announced, sequence});
    }
    next_.announced = session;
    move(session, std::nullopt, current ? CurrentCause::changed : CurrentCause::started);
  }

  void line(const ActivityLine& line) {
    if (line.event == ActivityEvent::stop) {
      reported(std::nullopt, line.sequence, {});
      return;
    }
    const std::optional<std::string> name = line.display_name;
    reported(session_of(line), line.sequence, {&name, &line.identities});
  }

  void line(const DiagLine& line) {
    if (next_.pending) {
      const Session pending = *next_.pending;
      if (reports(line, pending)) {
        if (next_.pending_reports == 0) {
          next_.pending_reports = 1;
        } else {
          Session session = with_report(pending, report_of(line));
          next_.announced = session;
          move(std::move(session), std::nullopt, CurrentCause::continued);
        }
        return;
      }
      // Not continued. Announced by this host before a restart of the agent, it stops here:
      // the agent may write no "stop" for a session it never held.
      if (next_.announced && same_session(*next_.announced, pending)) {
        events_.push_back(StopEvent{*next_.announced, line.sequence, StopCause::agent});
        next_.announced.reset();
      }
      move(next_.current, std::nullopt, CurrentCause::stopped);
      next_.unsettled = line.playing;
      return;
    }
    const bool agrees = next_.current ? reports(line, *next_.current) : !line.playing;
    if (agrees) {
      if (next_.current) {
        Session session = with_report(*next_.current, report_of(line));
        if (next_.announced && same_session(*next_.announced, session)) next_.announced = session;
        next_.current = std::move(session);
      }
      next_.unsettled = false;
    } else if (next_.unsettled) {
      reported(line.playing ? std::optional<Session>(session_of(line)) : std::nullopt,
               line.sequence, report_of(line));
    } else {
      next_.unsettled = true;
    }
  }

  void lost() {
    if (next_.current) move(std::nullopt, next_.current, CurrentCause::lost);
    // Reports of the agent that is gone count for nothing with the next one.
    next_.pending_reports = 0;
    next_.unsettled = false;
  }

  void handed_back(bool resumed) {
    next_.pending_reports = 0;
    next_.unsettled = false;
    if (resumed || !next_.pending) return;
    if (next_.announced) {
      events_.push_back(StopEvent{*next_.announced, std::nullopt, StopCause::not_resumed});
    }
    next_.announced.reset();
    move(next_.current, std::nullopt, CurrentCause::stopped);
  }

  // No agent runs any more: the saved form stays, for the host to hand back at its next start.
  void ended(bool tell_stop) {
    const Session* saved = next_.saved();
    std::optional<Session> kept = saved ? std::optional<Session>(*saved) : std::nullopt;
    if (tell_stop && next_.announced) {
      events_.push_back(StopEvent{*next_.announced, std::nullopt, StopCause::agent_lost});
    }
    next_.announced.reset();
    next_.kept = std::move(kept);
    move(std::nullopt, std::nullopt, CurrentCause::lost);
  }

  SessionStep finish(const SessionView& before) && {
    const std::optional<std::string> was = saved_form(before.saved());
    std::optional<std::string> now = saved_form(next_.saved());
    if (was != now) {
      const Session* saved = next_.saved();
      events_.push_back(
          SaveEvent{saved ? std::optional<Session>(*saved) : std::nullopt, std::move(now)});
    }
    return {std::move(next_), std::move(events_)};
  }

 private:
  SessionView next_;
  std::vector<SessionEvent> events_;
};

template <typename... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <typename... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

const Session* SessionView::saved() const {
  if (current) return &*current;
  if (pending) return &*pending;
  if (kept) return &*kept;
  return nullptr;
}

SessionView view_with_resume(std::optional<Session> saved) {
  SessionView view;
  view.pending = std::move(saved);
  return view;
}

SessionStep reduce_session(const SessionView& view, const SessionInput& input) {
  Reduction step(view);
  std::visit(Overloaded{
                 [&](const DiagLine& line) { step.line(line); },
                 [&](const ActivityLine& line) { step.line(line); },
                 [&](const AgentLost&) { step.lost(); },
                 [&](const HandedBack& moment) { step.handed_back(moment.resumed); },
                 [&](const GaveUp&) { step.ended(true); },
                 [&](const ShutDown&) { step.ended(false); },
             },
             input);
  return std::move(step).finish(view);
}

}  // namespace gamedetect::host
