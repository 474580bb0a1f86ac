// The event queue and its ready signal.
#include "host/supervisor/event_queue.h"

#include "gamedetect_host.h"

namespace gamedetect::host {

void EventQueue::push(HostEvent event, bool last) {
  std::lock_guard lock(mutex_);
  if (closed_ || last_queued_) return;
  if (event.kind == GD_EVENT_DIAG && events_.size() >= kMaxQueuedEvents) return;
  events_.push_back(std::move(event));
  last_queued_ = last;
  ready_->set();
  changed_.notify_all();
}

PullResult EventQueue::pull(std::optional<std::chrono::milliseconds> timeout, HostEvent& out) {
  std::unique_lock lock(mutex_);
  if (waiting_) return PullResult::kBusy;
  auto can_return = [this] { return closed_ || !events_.empty() || last_queued_; };
  if (!can_return() && timeout != std::chrono::milliseconds::zero()) {
    waiting_ = true;
    if (timeout) {
      changed_.wait_for(lock, *timeout, can_return);
    } else {
      changed_.wait(lock, can_return);
    }
    waiting_ = false;
    // close() may wait for this thread to leave.
    changed_.notify_all();
  }
  if (closed_) return PullResult::kEnded;
  if (events_.empty()) return last_queued_ ? PullResult::kEnded : PullResult::kTimeout;
  out = std::move(events_.front());
  events_.pop_front();
  if (events_.empty() && !last_queued_) ready_->clear();
  // After the last event the signal stays ready: the next pull() answers at once (kEnded).
  return PullResult::kEvent;
}

void EventQueue::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  ready_->set();
  changed_.notify_all();
}

void EventQueue::wait_until_unused() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return !waiting_; });
}

}  // namespace gamedetect::host
