// The result of one process scan, as handed from the scanner to detection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace gamedetect::detection {

// One running process that belongs to a catalogued game.
struct ProcessCandidate {
  std::string game_id;
  std::uint32_t pid = 0;
  std::uint64_t created = 0;  // as ProcessIdentity::created (detection/identity.h)

  bool operator==(const ProcessCandidate&) const = default;
};

struct ProcessSnapshot {
  std::vector<ProcessCandidate> candidates;     // in enumeration order
  std::optional<std::uint32_t> foreground_pid;  // only with two or more distinct games

  bool operator==(const ProcessSnapshot&) const = default;
};

// The process list could not be read at all; not the same as an empty snapshot.
struct ScanFailure {
  bool operator==(const ScanFailure&) const = default;
};

using ScanResult = std::variant<ProcessSnapshot, ScanFailure>;

}  // namespace gamedetect::detection
