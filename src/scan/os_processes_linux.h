// The Linux process layer over a proc file system, and its time conversion.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "scan/os_processes.h"

namespace gamedetect::scan {

// The processes listed under `proc_root` (normally "/proc"; tests pass a tree of their own).
// Names come from each process's comm file, with the whole name read from the exe link or
// argv[0] when the 15-byte kernel name may be cut short. Opening a process reads its stat
// line: one that has ended (a zombie) does not open. Creation times are start times since
// boot; image paths are the exe link target for a native program, or argv[0] (a Windows path
// under Wine or Proton) when that names the executable instead. There is no foreground.
std::unique_ptr<OsProcesses> proc_processes(std::string proc_root);

// A start time in clock ticks since boot as 100-ns units; saturates instead of wrapping.
std::uint64_t clock_ticks_to_100ns(std::uint64_t ticks, std::uint64_t ticks_per_second);

}  // namespace gamedetect::scan
