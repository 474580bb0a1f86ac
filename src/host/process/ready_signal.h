// What a caller's own loop waits on beside its other sources: a Linux file descriptor or a
// Windows event that is ready while the library holds an event for it.
#pragma once

#include <cstdint>
#include <memory>

namespace gamedetect::host {

class ReadySignal {
 public:
  // Null when the system has none to give (out of descriptors or handles).
  static std::unique_ptr<ReadySignal> create();
  virtual ~ReadySignal() = default;
  // Level-triggered: set() makes it ready until clear(); both are idempotent.
  virtual void set() = 0;
  virtual void clear() = 0;
  // The descriptor or HANDLE, as the C interface gives it out.
  virtual intptr_t native() const = 0;
};

}  // namespace gamedetect::host
