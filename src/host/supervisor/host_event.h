// One event for the caller, owned by the library until it is pulled; the C interface lends
// out pointers into it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "host/rules/host_session.h"

namespace gamedetect::host {

// The kinds and causes are the C interface's values (gd_event_kind and its causes).
struct HostEvent {
  int32_t kind = 0;
  int32_t cause = 0;
  std::optional<Session> session;
  std::optional<Session> previous;
  std::optional<Session> pending;
  std::optional<uint64_t> sequence;
  int32_t state = 0;
  int32_t previous_state = 0;
  std::string saved;
  std::string message;
  std::string line;
  int32_t error_code = 0;
  uint32_t pid = 0;
  uint32_t previous_pid = 0;
  std::optional<int64_t> exit_code;
  int32_t signal = 0;
  uint32_t attempt = 0;
  bool resumed = false;
};

}  // namespace gamedetect::host
