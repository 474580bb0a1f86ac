// The events waiting for the caller: filled by the supervisor's thread, pulled by one caller
// thread at a time, mirrored by a ready signal for the caller's own loop.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

#include "host/process/ready_signal.h"
#include "host/supervisor/host_event.h"

namespace gamedetect::host {

enum class PullResult { kEvent, kTimeout, kEnded, kBusy };

class EventQueue {
 public:
  explicit EventQueue(std::unique_ptr<ReadySignal> ready) : ready_(std::move(ready)) {}

  // Queues an event; `last` marks the final one (the exit): once it is pulled, pull() says
  // kEnded. Dropped after close(), and a "diag" is dropped while kMaxQueuedEvents wait: a
  // caller that stops pulling holds a bounded amount of memory, and loses no session event.
  static constexpr size_t kMaxQueuedEvents = 4096;
  void push(HostEvent event, bool last = false);

  // Waits up to `timeout` (nullopt: no limit) for the next event. kBusy while another thread
  // waits; kEnded after the last event, and at once after close().
  PullResult pull(std::optional<std::chrono::milliseconds> timeout, HostEvent& out);

  // Wakes a waiting thread (it gets kEnded) and makes every later pull() return kEnded.
  void close();
  // Returns once no thread is inside pull() any more.
  void wait_until_unused();

  intptr_t ready_handle() const { return ready_->native(); }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<HostEvent> events_;
  std::unique_ptr<ReadySignal> ready_;
  bool last_queued_ = false;
  bool closed_ = false;
  bool waiting_ = false;
};

}  // namespace gamedetect::host
