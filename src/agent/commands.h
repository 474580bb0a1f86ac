// Host command lines: decoding one line into a HostCommand and applying it.
#pragma once

#include <optional>
#include <string_view>
#include <variant>

#include "detection/identity.h"

namespace gamedetect::agent {

// "sleep": puts the agent to sleep (true) or wakes it (false).
struct Sleep {
  bool asleep = false;
  bool operator==(const Sleep&) const = default;
};

// "config": switches detection on or off, switches the reporting of
// identities on or off, and may hand back a session.
struct Config {
  bool detect = false;
  std::optional<detection::ResumeHint> resume;  // present whenever the line has "resume"
  bool identities = false;
  bool operator==(const Config&) const = default;
};

struct Shutdown {
  bool operator==(const Shutdown&) const = default;
};

// Anything else: malformed lines, unknown or missing "kind".
struct Ignored {
  bool operator==(const Ignored&) const = default;
};

using HostCommand = std::variant<Sleep, Config, Shutdown, Ignored>;

// Decodes one line (UTF-8, without its terminator). Never fails: whatever is
// not a well-formed command is Ignored, and a key of the wrong type takes its
// default.
HostCommand decode_command(std::string_view line);

// The flags that commands set; all start false.
struct ScanFlags {
  bool detection_enabled = false;
  bool asleep = false;
  bool report_identities = false;  // "diag" and "activity" carry "identities"
  bool operator==(const ScanFlags&) const = default;
};

// What applying one command leads to.
struct CommandEffect {
  ScanFlags flags;                              // the flags after the command
  bool leave_loop = false;                      // "shutdown": stop at once
  std::optional<detection::ResumeHint> resume;  // to hand to the detection state
  bool operator==(const CommandEffect&) const = default;
};

CommandEffect apply_command(HostCommand command, ScanFlags flags);

}  // namespace gamedetect::agent
