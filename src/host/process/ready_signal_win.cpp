// The ready signal on Windows: a manual-reset event, signalled while set.
#include <windows.h>

#include "host/process/ready_signal.h"

namespace gamedetect::host {
namespace {

class EventSignal final : public ReadySignal {
 public:
  explicit EventSignal(HANDLE event) : event_(event) {}
  ~EventSignal() override { CloseHandle(event_); }
  void set() override { SetEvent(event_); }
  void clear() override { ResetEvent(event_); }
  intptr_t native() const override { return reinterpret_cast<intptr_t>(event_); }

 private:
  HANDLE event_;
};

}  // namespace

std::unique_ptr<ReadySignal> ReadySignal::create() {
  // Not inheritable: no child of the host gets it.
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!event) return nullptr;
  return std::make_unique<EventSignal>(event);
}

}  // namespace gamedetect::host
