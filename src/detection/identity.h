// Process identities and the session a host hands back for a resume.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_set>

namespace gamedetect::detection {

// One process instance: the pid alone is reused, the pair is not.
struct ProcessIdentity {
  std::uint32_t pid = 0;
  // The process's creation time in 100-ns units, as the OS layer reads it; never
  // converted, since a resume matches it exactly. Windows: the raw FILETIME from
  // GetProcessTimes (since 1601-01-01 UTC). Linux: the start time since boot,
  // from the clock ticks of /proc/PID/stat (not a calendar time; it starts afresh
  // at every boot). docs/protocol.md, "What `created` means", gives the details.
  std::uint64_t created = 0;

  bool operator==(const ProcessIdentity&) const = default;
};

struct ProcessIdentityHash {
  std::size_t operator()(const ProcessIdentity& identity) const noexcept {
    std::uint64_t mixed = identity.created ^ (std::uint64_t{identity.pid} * 0x9E3779B97F4A7C15ull);
    mixed ^= mixed >> 29;
    return std::hash<std::uint64_t>{}(mixed);
  }
};

using IdentitySet = std::unordered_set<ProcessIdentity, ProcessIdentityHash>;

// A session known to the host before the agent (re)started.
struct ResumeHint {
  std::string game_id;
  std::string local_session_id;
  std::uint64_t first_detected_at = 0;
  IdentitySet identities;  // every pid non-zero

  bool operator==(const ResumeHint&) const = default;
};

}  // namespace gamedetect::detection
