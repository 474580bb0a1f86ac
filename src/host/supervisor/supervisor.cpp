// The supervisor's one thread: every state change, line and deadline is handled here, in the
// order it came, so the session rules see one agent's lines at a time.
#include "host/supervisor/supervisor.h"

#include <algorithm>

#include "gamedetect_host.h"
#include "host/process/library_thread.h"
#include "host/rules/agent_lines.h"
#include "host/rules/saved_session.h"

namespace gamedetect::host {
namespace {

// After the agent's end, what it wrote before is still read for this long; after the end of
// its output, it has this long to exit before it is killed.
constexpr std::chrono::milliseconds kOutputGrace{1000};
// A killed process that still reports no end is taken as ended after this long.
constexpr std::chrono::milliseconds kKillWait{2000};
// Only the last this-many bytes of a run's standard error are kept, trimmed on each kError note.
// They are enough for the note that its end message carries.
constexpr size_t kStderrTailBytes = 4000;

// Trims newlines, carriage returns and spaces from both ends and keeps the last 300 characters. A
// blank tail adds no note at all; for example, "\n oops \n" becomes " (standard error: oops)".
std::string stderr_note(std::string_view tail) {
  while (!tail.empty() && (tail.back() == '\n' || tail.back() == '\r' || tail.back() == ' '))
    tail.remove_suffix(1);
  while (!tail.empty() && (tail.front() == '\n' || tail.front() == '\r' || tail.front() == ' '))
    tail.remove_prefix(1);
  if (tail.empty()) return {};
  if (tail.size() > 300) tail = tail.substr(tail.size() - 300);
  return " (standard error: " + std::string(tail) + ")";
}

int32_t current_cause(CurrentCause cause) {
  switch (cause) {
    case CurrentCause::started:
      return GD_CURRENT_STARTED;
    case CurrentCause::changed:
      return GD_CURRENT_CHANGED;
    case CurrentCause::stopped:
      return GD_CURRENT_STOPPED;
    case CurrentCause::continued:
      return GD_CURRENT_CONTINUED;
    case CurrentCause::lost:
      return GD_CURRENT_LOST;
  }
  return 0;
}

int32_t stop_cause(StopCause cause) {
  switch (cause) {
    case StopCause::agent:
      return GD_STOP_AGENT;
    case StopCause::not_resumed:
      return GD_STOP_NOT_RESUMED;
    case StopCause::agent_lost:
      return GD_STOP_AGENT_LOST;
  }
  return 0;
}

// Turns one reducer event into the caller's event, and fields a kind does not use keep their
// defaults. A SaveEvent without a serialized form leaves `saved` empty, which tells the caller to
// forget what it kept.
HostEvent to_host_event(const SessionEvent& event) {
  HostEvent out;
  std::visit(
      [&out](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, CurrentEvent>) {
          out.kind = GD_EVENT_CURRENT;
          out.cause = current_cause(e.cause);
          out.session = e.current;
          out.previous = e.previous;
          out.pending = e.pending;
        } else if constexpr (std::is_same_v<E, StartEvent>) {
          out.kind = GD_EVENT_START;
          out.session = e.session;
          out.sequence = e.sequence;
        } else if constexpr (std::is_same_v<E, ChangeEvent>) {
          out.kind = GD_EVENT_CHANGE;
          out.session = e.session;
          out.previous = e.previous;
          out.sequence = e.sequence;
        } else if constexpr (std::is_same_v<E, StopEvent>) {
          out.kind = GD_EVENT_STOP;
          out.cause = stop_cause(e.cause);
          out.previous = e.previous;
          out.sequence = e.sequence;
        } else {
          out.kind = GD_EVENT_SAVE;
          out.session = e.session;
          out.saved = e.serialized.value_or(std::string());
        }
      },
      event);
  return out;
}

}  // namespace

// One start of the agent, from spawn to its end.
struct Supervisor::Run {
  // Counted up by launch(). Notes carry this id, so notes from a run that has already ended are
  // dropped by the loop.
  uint64_t id = 0;
  std::unique_ptr<AgentProcess> process;
  Clock::time_point started;
  bool hello = false;
  bool output_ended = false;
  std::optional<ProcessEnd> exited;
  std::string partial_line;
  // Set while a line that went past kMaxLineBytes is skipped up to its newline.
  bool dropping_line = false;
  std::string stderr_tail;
  // Set when the start failed before "hello": why. The process is killed and awaited.
  std::optional<std::string> failure;
  std::optional<Clock::time_point> hello_deadline;
  // The output ended while the process runs, or the process ended while output may follow.
  std::optional<Clock::time_point> grace_deadline;
  // Set after a kill. If no exit is reported by then, the run is taken as ended.
  std::optional<Clock::time_point> kill_wait_deadline;
};

// Spawns the first agent before any thread exists, so a spawn failure returns a StartFailure with
// nothing to clean up. The STARTING event is queued before the thread starts, so it comes before
// every event the loop emits. The thread holds a raw pointer, which the destructor's join keeps
// valid.
std::variant<std::unique_ptr<Supervisor>, StartFailure> Supervisor::start(SupervisorOptions options,
                                                                          EventQueue& events) {
  std::unique_ptr<Supervisor> supervisor(new Supervisor(std::move(options), events));
  if (auto failure = supervisor->launch()) return *failure;
  HostEvent starting{.kind = GD_EVENT_STATE, .state = GD_STATE_STARTING};
  starting.pid = supervisor->run_->process->pid();
  supervisor->emit(std::move(starting));
  Supervisor* self = supervisor.get();
  supervisor->thread_ = start_library_thread([self] { self->loop(); });
  return supervisor;
}

// view_ and detect_ read options_ after it was moved in, which holds only while options_ is
// declared before them.
Supervisor::Supervisor(SupervisorOptions options, EventQueue& events)
    : options_(std::move(options)),
      events_(events),
      state_(GD_STATE_STARTING),
      view_(view_with_resume(options_.resume)),
      detect_(options_.detect) {}

// Asks for a shutdown (grace 0 means the configured timeout), which is ignored if commands are
// already refused. It then joins the loop, which ends only after finish(), so destruction waits
// until the agent has ended or been killed.
Supervisor::~Supervisor() {
  shutdown(0);
  if (thread_.joinable()) thread_.join();
  run_.reset();
}

bool Supervisor::set_detection(bool on) { return queue_command({Command::Kind::kDetect, on, 0}); }
bool Supervisor::sleep(bool asleep) { return queue_command({Command::Kind::kSleep, asleep, 0}); }
bool Supervisor::scan_now() { return queue_command({Command::Kind::kScan, false, 0}); }
void Supervisor::shutdown(uint32_t grace_ms) {
  queue_command({Command::Kind::kShutdown, false, grace_ms});
}

// The shutdown command is the last one accepted, because it closes the inbox to commands. Process
// notes still arrive through post_note.
bool Supervisor::queue_command(Command command) {
  std::lock_guard lock(inbox_mutex_);
  if (!accepting_) return false;
  if (command.kind == Command::Kind::kShutdown) accepting_ = false;
  inbox_.emplace_back(command);
  inbox_changed_.notify_one();
  return true;
}

// Called from the process's own threads. The run id lets the loop drop notes from a run that is
// gone.
void Supervisor::post_note(uint64_t run, ProcessNote note) {
  std::lock_guard lock(inbox_mutex_);
  inbox_.emplace_back(Note{run, std::move(note)});
  inbox_changed_.notify_one();
}

// Waits for input or the nearest deadline, then takes the whole inbox under the lock and handles
// it after releasing the lock. enter() locks inbox_mutex_ itself, so handling under the lock would
// deadlock. Items after the exit are dropped, and deadlines are checked after every batch, even an
// empty one woken by a timeout.
void Supervisor::loop() {
  while (!finished_) {
    std::deque<std::variant<Command, Note>> batch;
    {
      std::unique_lock lock(inbox_mutex_);
      auto has_input = [this] { return !inbox_.empty(); };
      if (auto deadline = next_deadline()) {
        inbox_changed_.wait_until(lock, *deadline, has_input);
      } else {
        inbox_changed_.wait(lock, has_input);
      }
      batch.swap(inbox_);
    }
    for (auto& item : batch) {
      if (finished_) break;
      if (auto* command = std::get_if<Command>(&item)) {
        on_command(*command);
      } else {
        auto& note = std::get<Note>(item);
        if (run_ && note.run == run_->id) on_note(note.note);
      }
    }
    if (!finished_) on_deadlines(Clock::now());
  }
}

std::optional<Supervisor::Clock::time_point> Supervisor::next_deadline() const {
  std::optional<Clock::time_point> next;
  auto consider = [&next](const std::optional<Clock::time_point>& at) {
    if (at && (!next || *at < *next)) next = at;
  };
  consider(restart_at_);
  consider(kill_at_);
  if (run_) {
    consider(run_->hello_deadline);
    consider(run_->grace_deadline);
    consider(run_->kill_wait_deadline);
  }
  return next;
}

// Spawns one run. Its id is fixed before spawning, so the note callback already carries it. On
// failure run_ is not touched, and the caller reports the failure.
std::optional<StartFailure> Supervisor::launch() {
  auto run = std::make_unique<Run>();
  run->id = ++run_counter_;
  uint64_t id = run->id;
  auto started = AgentProcess::start(
      options_.spawn, [this, id](ProcessNote note) { post_note(id, std::move(note)); });
  if (auto* failure = std::get_if<SpawnFailure>(&started)) {
    return StartFailure{failure->kind, failure->message};
  }
  run->process = std::move(std::get<std::unique_ptr<AgentProcess>>(started));
  run->started = Clock::now();
  run->hello_deadline = run->started + std::chrono::milliseconds(options_.hello_timeout_ms);
  run_ = std::move(run);
  return std::nullopt;
}

// Output is cut at newlines. With partial_line empty, a chunk "ab\ncd" hands "ab" to on_line and
// keeps "cd" for the next chunk. A line that would pass kMaxLineBytes is cleared and skipped to
// its newline. It then counts as a protocol error after "hello" or as a start failure before it.
void Supervisor::on_note(ProcessNote& note) {
  Run& run = *run_;
  switch (note.kind) {
    case ProcessNote::Kind::kOutput: {
      std::string_view bytes = note.bytes;
      while (!bytes.empty() && run_ && run_->id == run.id) {
        auto feed = bytes.find('\n');
        std::string_view piece = bytes.substr(0, feed);
        bytes = feed == std::string_view::npos ? std::string_view() : bytes.substr(feed + 1);
        if (!run.dropping_line) {
          if (run.partial_line.size() + piece.size() > kMaxLineBytes) {
            run.dropping_line = true;
            run.partial_line.clear();
          } else {
            run.partial_line.append(piece);
          }
        }
        if (feed == std::string_view::npos) break;
        if (run.dropping_line) {
          run.dropping_line = false;
          if (run.hello) {
            emit_error(GD_ERR_PROTOCOL, "a line of the agent longer than " +
                                            std::to_string(kMaxLineBytes) + " bytes was dropped");
          } else {
            start_failed("the agent wrote a line too long to read instead of \"hello\"");
          }
          continue;
        }
        std::string line = std::move(run.partial_line);
        run.partial_line.clear();
        on_line(line);
      }
      return;
    }
    case ProcessNote::Kind::kError:
      run.stderr_tail += note.bytes;
      if (run.stderr_tail.size() > kStderrTailBytes)
        run.stderr_tail.erase(0, run.stderr_tail.size() - kStderrTailBytes);
      return;
    // An unterminated last line is still handled unless it was being dropped. The run is checked
    // again after on_line before it is touched.
    case ProcessNote::Kind::kOutputEnd:
      run.output_ended = true;
      if (!run.partial_line.empty() && !run.dropping_line) {
        std::string line = std::move(run.partial_line);
        run.partial_line.clear();
        on_line(line);
        if (!run_ || run_->id != run.id) return;
      }
      if (!run.exited) {
        // An agent that is ending closes its output just before it exits; one that lives on
        // can no longer be heard and is killed.
        run.grace_deadline = Clock::now() + kOutputGrace;
      }
      check_run_ended();
      return;
    case ProcessNote::Kind::kExited:
      run.exited = note.end;
      run.kill_wait_deadline.reset();
      // Lines still in the pipe may hold "hello" or the last reports: read them first.
      if (!run.output_ended) run.grace_deadline = Clock::now() + kOutputGrace;
      check_run_ended();
      return;
  }
}

// A run ends only once both its exit and the end of its output are seen, or a deadline stands in
// for the missing one.
void Supervisor::check_run_ended() {
  if (run_ && run_->exited && run_->output_ended) run_ended();
}

// due() clears each deadline it fires, so each one fires once. The shutdown kill, hello timeout,
// output grace, kill wait and restart are checked in that order against the same `now`.
void Supervisor::on_deadlines(Clock::time_point now) {
  auto due = [now](std::optional<Clock::time_point>& at) {
    if (!at || *at > now) return false;
    at.reset();
    return true;
  };
  // kill_at_ is set only by a shutdown; killed_at_deadline_ adds a note to the exit message.
  if (due(kill_at_) && run_ && !run_->exited) {
    killed_at_deadline_ = true;
    run_->process->kill();
    run_->kill_wait_deadline = now + kKillWait;
  }
  if (run_ && due(run_->hello_deadline) && !run_->hello && !run_->failure) {
    start_failed("the agent wrote no \"hello\" within " +
                 std::to_string(options_.hello_timeout_ms) + " ms");
  }
  if (run_ && due(run_->grace_deadline)) {
    if (run_->exited) {
      // The output is still open after the end: a pipe end leaked to another process holds
      // it. What came is read; the rest is not waited for.
      run_->output_ended = true;
      run_ended();
    } else {
      if (run_->hello && state_ == GD_STATE_RUNNING) {
        emit_error(GD_ERR_PROTOCOL, "the agent closed its output but kept running; it was killed");
      }
      run_->process->kill();
      run_->kill_wait_deadline = now + kKillWait;
    }
  }
  // No exit came within kKillWait of the kill, so the run is taken as ended with an empty
  // ProcessEnd.
  if (run_ && due(run_->kill_wait_deadline) && !run_->exited) {
    run_->exited = ProcessEnd{};
    run_->output_ended = true;
    run_ended();
  }
  // A restart enters STARTING before it spawns. A spawn failure marks the end as unknown, so
  // describe_end() says "could not be started". It also counts as a rapid failure with a 0 ms run,
  // which either restarts again or gives up.
  if (due(restart_at_) && state_ == GD_STATE_RESTARTING) {
    enter(GD_STATE_STARTING);
    if (auto failure = launch()) {
      emit_error(failure->kind == SpawnFailure::Kind::kNoProgram ? GD_ERR_NO_AGENT : GD_ERR_SPAWN,
                 failure->message);
      last_end_ = ProcessEnd{};
      last_end_known_ = false;
      failed(0);
    }
  }
}

// Lines of a run that already failed are ignored. The first line must be "hello"; anything else
// fails the start, quoting at most its first 200 bytes.
void Supervisor::on_line(std::string_view line) {
  if (!run_) return;
  Run& run = *run_;
  if (run.failure) return;
  auto decoded = decode_agent_line(line);
  if (!run.hello) {
    auto* agent_line = std::get_if<AgentLine>(&decoded);
    if (agent_line && std::holds_alternative<HelloLine>(*agent_line)) {
      on_hello();
    } else {
      std::string shown(line.substr(0, 200));
      start_failed("the agent wrote something else than \"hello\" first: " + shown);
    }
    return;
  }
  if (auto* problem = std::get_if<LineProblem>(&decoded)) {
    emit_error(GD_ERR_PROTOCOL,
               "a line of the agent was dropped (" + problem->code + "): " + problem->message);
    return;
  }
  auto& agent_line = std::get<AgentLine>(decoded);
  if (auto* diag = std::get_if<DiagLine>(&agent_line)) {
    // pending_reports is read before reduce() so a change from 0 to 1 can be seen. A config line
    // without a session then asks the agent for the second scan. The raw line is emitted after the
    // events the reducer gave for it.
    int reports_before = view_.pending_reports;
    reduce(*diag);
    HostEvent event{.kind = GD_EVENT_DIAG};
    event.line = std::string(line);
    emit(std::move(event));
    // A handed-back session reported once by this agent: one more scan, at once, says whether
    // it continues.
    if (reports_before == 0 && view_.pending_reports == 1 && state_ == GD_STATE_RUNNING) {
      if (auto config = encode_config(detect_, nullptr)) write(*config);
    }
  } else if (auto* activity = std::get_if<ActivityLine>(&agent_line)) {
    reduce(*activity);
  } else if (std::holds_alternative<HelloLine>(agent_line)) {
    emit_error(GD_ERR_PROTOCOL, "a second \"hello\" of the agent was dropped");
  }
  // Lines of kinds a newer agent writes are skipped.
}

void Supervisor::on_hello() {
  Run& run = *run_;
  run.hello = true;
  run.hello_deadline.reset();
  // `first` is true only for the first run that ever said hello, and only later runs emit a
  // RESTART event.
  bool first = !had_hello_;
  had_hello_ = true;
  if (state_ != GD_STATE_STARTING) return;  // shutting down: the agent is being asked to end

  // Asleep first: a "config" while awake brings a scan at once.
  if (asleep_) write(encode_sleep(true));
  bool resumed = false;
  // A pending session is handed back by a config line that carries it. A session without
  // identities cannot be handed back, and that is reported only on the first hello, not on every
  // restart. A config too long to send is reported each time. When nothing was handed back, a
  // plain config starts detection.
  if (view_.pending) {
    if (view_.pending->identities.empty()) {
      if (first) {
        emit_error(GD_ERR_INVALID_ARGUMENT,
                   "the saved session is not handed back: it has no identities (saved before "
                   "the agent reported them)");
      }
    } else if (auto config = encode_config(detect_, &*view_.pending)) {
      write(*config);
      resumed = true;
    } else {
      emit_error(GD_ERR_INVALID_ARGUMENT,
                 "the session is not handed back: its \"config\" line would be longer than the "
                 "agent reads");
    }
  }
  if (!resumed) {
    if (auto config = encode_config(detect_, nullptr)) write(*config);
  }
  // RUNNING goes out before the RESTART event and before HandedBack, whose reduction may stop the
  // pending session as not resumed.
  enter(GD_STATE_RUNNING);
  if (!first) {
    HostEvent event{.kind = GD_EVENT_RESTART};
    event.pid = run.process->pid();
    event.previous_pid = previous_pid_;
    if (last_end_known_) {
      event.exit_code = last_end_.exit_code;
      event.signal = last_end_.signal;
    }
    // A restart did happen, so attempt is at least 1 even when decide_restart left the
    // rapid-failure count at 0.
    event.attempt = std::max<uint32_t>(1, rapid_failures_);
    event.resumed = resumed;
    emit(std::move(event));
  }
  reduce(HandedBack{resumed});
}

// The first reason wins. The run is not dropped here: its input is closed and the process killed,
// and run_ended() reports the reason once the end is seen.
void Supervisor::start_failed(std::string message) {
  Run& run = *run_;
  if (run.failure) return;
  run.failure = std::move(message);
  run.hello_deadline.reset();
  run.process->close_input();
  if (!run.exited) {
    run.process->kill();
    run.kill_wait_deadline = Clock::now() + kKillWait;
  }
}

// Takes the run out of run_ first, so notes still queued with its id are dropped. It records the
// end, pid, stderr tail and run length from spawn. A stopping host exits with SHUTDOWN. A run
// without hello ends the host if no run ever said hello, and otherwise counts as a rapid failure.
// A lost running agent is given up on when restarts are off, or else goes through the restart
// policy.
void Supervisor::run_ended() {
  std::unique_ptr<Run> run = std::move(run_);
  run->process->stop_reading();
  last_end_ = run->exited.value_or(ProcessEnd{});
  last_end_known_ = true;
  previous_pid_ = run->process->pid();
  last_stderr_ = run->stderr_tail;
  uint64_t ran_ms = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - run->started).count());
  bool had_hello = run->hello;
  std::optional<std::string> failure = run->failure;
  run.reset();  // joins the process's threads

  if (state_ == GD_STATE_STOPPING) {
    kill_at_.reset();
    reduce(ShutDown{});
    std::string how = "the agent " + describe_end();
    if (killed_at_deadline_) how += " (killed at the shutdown deadline)";
    finish(GD_EXIT_SHUTDOWN, how, view_.saved());
    return;
  }
  if (!had_hello) {
    std::string message =
        failure ? *failure : "the agent " + describe_end() + " before it wrote \"hello\"";
    message += stderr_note(last_stderr_);
    if (!had_hello_) {
      // The first start failed: nothing was ever running, nothing is restarted.
      finish(GD_EXIT_EXITED, message, view_.saved());
    } else {
      emit_error(GD_ERR_SPAWN, message);
      // A start that failed counts as a rapid failure, however long its deadline was.
      failed(0);
    }
    return;
  }
  if (state_ == GD_STATE_RUNNING) {
    reduce(AgentLost{});
    if (!options_.restart) {
      give_up(GD_EXIT_EXITED, "the agent " + describe_end() + stderr_note(last_stderr_));
    } else {
      failed(ran_ms);
    }
  }
}

// The policy decides from the count so far and this run's length. The new count is stored before
// either branch, so the next failure builds on it.
void Supervisor::failed(uint64_t ran_ms) {
  RestartDecision decision = decide_restart(options_.policy, rapid_failures_, ran_ms);
  rapid_failures_ = decision.rapid_failures;
  if (decision.give_up) {
    give_up(GD_EXIT_GAVE_UP, "gave up after " + std::to_string(decision.rapid_failures) +
                                 " failures in a row, each within " +
                                 std::to_string(options_.policy.rapid_failure_ms) +
                                 " ms of its own start; the last time the agent " + describe_end() +
                                 stderr_note(last_stderr_));
    return;
  }
  enter(GD_STATE_RESTARTING);
  restart_at_ = Clock::now() + std::chrono::milliseconds(decision.delay_ms);
}

// The saved session is copied before GaveUp, because reduce() replaces view_ and a pointer from
// view_.saved() would point into the old view.
void Supervisor::give_up(int32_t reason, std::string message) {
  std::optional<Session> saved;
  if (const Session* session = view_.saved()) saved = *session;
  reduce(GaveUp{});
  finish(reason, std::move(message), saved ? &*saved : nullptr);
}

// Runs only once: it clears both deadlines and kills any run. The EXITED state event goes out
// before the exit event, which is pushed as the last one so pull() ends after it.
void Supervisor::finish(int32_t reason, std::string message, const Session* session) {
  if (finished_) return;
  restart_at_.reset();
  kill_at_.reset();
  if (run_) {
    run_->process->kill();
    run_.reset();
  }
  HostEvent exit{.kind = GD_EVENT_EXIT, .cause = reason};
  if (last_end_known_) {
    exit.exit_code = last_end_.exit_code;
    exit.signal = last_end_.signal;
  }
  exit.message = std::move(message);
  if (session) exit.session = *session;
  enter(GD_STATE_EXITED);
  emit(std::move(exit), true);
  finished_ = true;
}

// Writes go only to an agent that said hello while RUNNING. Detection and sleep are still stored
// when no agent can take them, and on_hello sends them to the next agent. A scan is requested by
// sending the config again.
void Supervisor::on_command(const Command& command) {
  bool running = state_ == GD_STATE_RUNNING && run_ && run_->hello;
  switch (command.kind) {
    case Command::Kind::kDetect:
      detect_ = command.on;
      if (running) {
        if (auto config = encode_config(detect_, nullptr)) write(*config);
      }
      return;
    case Command::Kind::kSleep:
      asleep_ = command.on;
      if (running) write(encode_sleep(asleep_));
      return;
    case Command::Kind::kScan:
      if (running) {
        if (auto config = encode_config(detect_, nullptr)) write(*config);
      }
      return;
    case Command::Kind::kShutdown: {
      if (state_ == GD_STATE_STOPPING || state_ == GD_STATE_EXITED) return;
      restart_at_.reset();
      enter(GD_STATE_STOPPING);
      // A grace of 0 falls back to the configured shutdown timeout. An agent with hello is asked
      // to end, its input is closed, and it is killed at the deadline. An exited run whose output
      // is still open ends later through run_ended(). With no run at all, the host exits at once.
      uint32_t grace = command.grace_ms ? command.grace_ms : options_.shutdown_timeout_ms;
      if (run_ && !run_->exited) {
        if (run_->hello) write(encode_shutdown());
        run_->process->close_input();
        kill_at_ = Clock::now() + std::chrono::milliseconds(grace);
      } else if (!run_) {
        reduce(ShutDown{});
        finish(GD_EXIT_SHUTDOWN, "the agent was not running", view_.saved());
      }
      return;
    }
  }
}

// STOPPING and EXITED close the inbox to commands under the inbox lock, so later commands are
// refused. The pid is attached only for RUNNING.
void Supervisor::enter(int32_t state) {
  int32_t previous = state_;
  state_ = state;
  if (state == GD_STATE_STOPPING || state == GD_STATE_EXITED) {
    std::lock_guard lock(inbox_mutex_);
    accepting_ = false;
  }
  HostEvent event{.kind = GD_EVENT_STATE, .state = state, .previous_state = previous};
  if (state == GD_STATE_RUNNING && run_) event.pid = run_->process->pid();
  emit(std::move(event));
}

// view_ is replaced before the events are emitted, in the order the reducer gave them.
void Supervisor::reduce(const SessionInput& input) {
  SessionStep step = reduce_session(view_, input);
  view_ = std::move(step.view);
  for (const auto& event : step.events) emit(to_host_event(event));
}

void Supervisor::emit(HostEvent event, bool last) { events_.push(std::move(event), last); }

void Supervisor::emit_error(int32_t code, std::string message) {
  HostEvent event{.kind = GD_EVENT_ERROR, .error_code = code};
  event.message = std::move(message);
  emit(std::move(event));
}

void Supervisor::write(const std::string& line) {
  // A write fails only when the agent died meanwhile; its end is handled when it is reported.
  if (run_) run_->process->write(line);
}

// A signal is named before an exit code; with neither, the end counts as unknown.
std::string Supervisor::describe_end() const {
  if (!last_end_known_) return "could not be started";
  if (last_end_.signal) return "was ended by signal " + std::to_string(last_end_.signal);
  if (last_end_.exit_code) return "exited with code " + std::to_string(*last_end_.exit_code);
  return "ended (how is not known)";
}

}  // namespace gamedetect::host
