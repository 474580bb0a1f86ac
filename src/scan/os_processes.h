// The operating-system questions that one process scan asks, in plain types only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace gamedetect::scan {

// One entry of the process enumeration.
struct ProcessEntry {
  std::uint32_t pid = 0;
  // The executable file name without directory, UTF-8. Valid until the next call to
  // OsProcesses::next().
  std::string_view name;
  // The name may be only the start of the real one (Linux keeps 15 bytes of a process
  // name); OsProcesses::full_name() reads the rest at the cost of another read.
  bool name_may_be_truncated = false;
};

// One process opened for limited query. Whatever it holds open is released when it is
// destroyed. Used on the scan's thread only.
class OsProcess {
 public:
  virtual ~OsProcess() = default;

  // The creation time, a count of 100-ns units that stays the same for the life of the
  // process (what ProcessIdentity::created holds on each OS), or nothing when it
  // cannot be read.
  virtual std::optional<std::uint64_t> creation_time() = 0;
  // The full image path, UTF-8, or nothing when it cannot be read.
  virtual std::optional<std::string> image_path() = 0;
};

// One walk over the running processes and the processes opened on the way. Used by one scan
// on one thread; everything it opens is released by its destructor.
class OsProcesses {
 public:
  virtual ~OsProcesses() = default;

  // Takes the process list and its first entry. False when the list cannot be read or holds
  // no process at all (the caller is always one).
  virtual bool start() = 0;
  // The next entry in the system's order, or nothing at the end of the list and after any
  // error part-way through it.
  virtual std::optional<ProcessEntry> next() = 0;
  // The whole executable file name of the entry last returned by next(), or nothing when
  // the system has no more to tell than the entry's name.
  virtual std::optional<std::string> full_name() = 0;

  // Opens the process `pid` for limited query; nothing when it is gone, has ended or may not
  // be queried. `name` is its whole executable file name as matched, which a system that
  // finds image paths by name (Linux, for programs under Wine) needs. The process holds its
  // own handle and may outlive this object.
  virtual std::unique_ptr<OsProcess> open_process(std::uint32_t pid, std::string_view name) = 0;

  // The id the system reports as owner of the foreground window (0 included), or nothing
  // when there is no foreground window or no notion of one.
  virtual std::optional<std::uint32_t> foreground_pid() = 0;
};

// The running system's processes.
std::unique_ptr<OsProcesses> system_processes();

}  // namespace gamedetect::scan
