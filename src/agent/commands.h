// Host command lines: decoding one line into a HostCommand.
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
// identities on or off, and may hand back a session. The agent's Detector
// applies it.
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

}  // namespace gamedetect::agent
