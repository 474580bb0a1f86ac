// The session reducer.
#include "host/rules/session_view.h"

namespace gamedetect::host {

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

SessionStep reduce_session(const SessionView& view, const SessionInput&) { return {view, {}}; }

}  // namespace gamedetect::host
