// What the test driver needs of the OS beside the library: children that inherit every
// handle they can, and waiting for a process that is not a child to be gone.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace gamedetect::host::testing {

// Starts `program` with `args` as another child of this process, inheriting every handle
// that is inheritable at that moment (on POSIX: fork and exec, close-on-exec honoured).
// Returns its pid, or nothing when it could not be started.
std::optional<uint32_t> start_inheriting_child(const std::string& program, const std::string& args);

// Waits up to timeout_ms for the process `pid` to be gone (a zombie counts as gone); returns
// how long that took, or nothing if it still runs.
std::optional<uint64_t> wait_until_gone(uint32_t pid, uint32_t timeout_ms);

// Ends the process `pid` at once (SIGKILL, TerminateProcess); false if it could not.
bool kill_process(uint32_t pid);

// Whether the library's wait handle (a descriptor or an event HANDLE) becomes ready within
// timeout_ms.
bool wait_handle_ready(intptr_t handle, uint32_t timeout_ms);

// A path of this machine as the program sees it: under Wine a Linux path becomes Z:\...
std::string native_path(const std::string& path);

// This program's own path.
std::string own_path();

// Binary standard streams, so both builds write the same bytes.
void set_binary_stdio();

}  // namespace gamedetect::host::testing
