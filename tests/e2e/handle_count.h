// How many kernel handles (file descriptors on Linux) the calling process holds open.
#pragma once

#include <cstdint>
#include <optional>

// Two ways of counting, each nothing when the system does not tell.
struct HandleCounts {
  // The count the system keeps: GetProcessHandleCount, or the entries of /proc/self/fd.
  std::optional<std::uint64_t> reported;
  // The process's entries in the system-wide handle table (Windows only). Wine answers
  // GetProcessHandleCount with 0 whatever is open, but keeps this table exactly.
  std::optional<std::uint64_t> listed;
};

HandleCounts open_handle_counts();
