// The supervised agent: starts it, waits for "hello", hands the session back, turns its lines
// into events, restarts it with backoff when it dies, gives up after repeated rapid failures,
// and shuts it down with a grace period. All of it runs on one thread of its own; the calls
// below only queue a command for it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "host/process/agent_process.h"
#include "host/rules/host_session.h"
#include "host/rules/restart_policy.h"
#include "host/rules/session_view.h"
#include "host/supervisor/event_queue.h"

namespace gamedetect::host {

struct SupervisorOptions {
  SpawnRequest spawn;
  std::optional<Session> resume;
  bool detect = false;
  bool restart = true;
  RestartPolicy policy;
  uint32_t hello_timeout_ms = 10'000;
  uint32_t shutdown_timeout_ms = 5'000;
};

struct StartFailure {
  SpawnFailure::Kind kind;
  std::string message;
};

class Supervisor {
 public:
  // Starts the agent; on failure nothing runs. Events go to `events`, which must outlive it.
  static std::variant<std::unique_ptr<Supervisor>, StartFailure> start(SupervisorOptions options,
                                                                       EventQueue& events);
  // Shuts the agent down as shutdown(0) would, if it still runs, and waits for the end.
  ~Supervisor();

  // false once shutdown() was asked or the supervisor has exited: nothing was queued.
  bool set_detection(bool on);
  bool sleep(bool asleep);
  bool scan_now();
  // Asks the agent to end, kills it after grace_ms (0: the shutdown timeout). Idempotent.
  void shutdown(uint32_t grace_ms);

  struct Command {
    enum class Kind { kDetect, kSleep, kScan, kShutdown } kind;
    bool on = false;
    uint32_t grace_ms = 0;
  };
  struct Note {
    uint64_t run;
    ProcessNote note;
  };

 private:
  using Clock = std::chrono::steady_clock;
  struct Run;

  Supervisor(SupervisorOptions options, EventQueue& events);
  bool queue_command(Command command);
  void post_note(uint64_t run, ProcessNote note);
  void loop();

  // The supervisor's thread only, below.
  std::optional<StartFailure> launch();
  void on_note(ProcessNote& note);
  void on_command(const Command& command);
  void on_deadlines(Clock::time_point now);
  void on_line(std::string_view line);
  void on_hello();
  void start_failed(std::string message);
  void check_run_ended();
  void run_ended();
  void failed(uint64_t ran_ms);
  void give_up(int32_t reason, std::string message);
  void finish(int32_t reason, std::string message, const Session* session);
  void enter(int32_t state);
  void reduce(const SessionInput& input);
  void emit(HostEvent event, bool last = false);
  void emit_error(int32_t code, std::string message);
  void write(const std::string& line);
  std::string describe_end() const;
  std::optional<Clock::time_point> next_deadline() const;

  const SupervisorOptions options_;
  EventQueue& events_;

  // Shared with the callers' threads and the process's threads.
  std::mutex inbox_mutex_;
  std::condition_variable inbox_changed_;
  std::deque<std::variant<Command, Note>> inbox_;
  bool accepting_ = true;

  // The supervisor's thread only.
  int32_t state_;
  SessionView view_;
  bool detect_;
  bool asleep_ = false;
  bool had_hello_ = false;
  uint32_t rapid_failures_ = 0;
  uint32_t previous_pid_ = 0;
  ProcessEnd last_end_;
  bool last_end_known_ = false;
  std::string last_stderr_;
  uint64_t run_counter_ = 0;
  std::unique_ptr<Run> run_;
  std::optional<Clock::time_point> restart_at_;
  std::optional<Clock::time_point> kill_at_;
  bool killed_at_deadline_ = false;
  bool finished_ = false;

  std::thread thread_;
};

}  // namespace gamedetect::host
