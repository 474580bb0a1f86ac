// The agent as an OS process: started with only its three pipe ends, read on threads of its
// own, watched until it ends, killed on demand. One file per OS implements it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace gamedetect::host {

// How a process ended. Windows gives only an exit code, even when the process was killed
// (under Wine a killed process may even report 0), so whether the host asked is kept apart.
struct ProcessEnd {
  std::optional<int64_t> exit_code;
  int signal = 0;  // POSIX: the signal that ended it, else 0
};

struct SpawnRequest {
  std::string program;  // UTF-8; started directly, never through a shell
  std::vector<std::string> args;
  // Windows: put the process in a kill-on-close job, so that it ends with the host's last
  // handle; where the host's own job forbids one, it starts without. Ignored on POSIX.
  bool use_job = true;
};

struct SpawnFailure {
  enum class Kind { kNoProgram, kCannotStart, kSystem };
  Kind kind;
  std::string message;
};

// What the process's threads report, in order per stream. kOutput carries bytes of standard
// output, kOutputEnd its end, kError bytes of standard error, kExited the end of the process
// (once). After stop_reading() or destruction nothing more is reported.
struct ProcessNote {
  enum class Kind { kOutput, kOutputEnd, kError, kExited };
  Kind kind;
  std::string bytes;
  ProcessEnd end;
};
using ProcessSink = std::function<void(ProcessNote)>;

class AgentProcess {
 public:
  // Starts `request.program`; `sink` is called from the process's own threads until
  // stop_reading() or the destructor returns.
  static std::variant<std::unique_ptr<AgentProcess>, SpawnFailure> start(
      const SpawnRequest& request, ProcessSink sink);

  // Kills the process if it still runs, stops reading and joins every thread.
  virtual ~AgentProcess() = default;

  virtual uint32_t pid() const = 0;
  // Writes all of `bytes` to standard input; false once the input is closed or broken.
  virtual bool write(std::string_view bytes) = 0;
  virtual void close_input() = 0;
  // Ends the process at once (and its process group on POSIX); nothing once it has ended.
  virtual void kill() = 0;
  // Cancels reads that still block (a pipe end leaked to another process keeps them open
  // after the agent has ended) and joins the reading threads; no note comes after.
  virtual void stop_reading() = 0;
};

}  // namespace gamedetect::host
