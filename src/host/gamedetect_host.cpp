// The C interface: checks what the caller passes, turns it into the supervisor's options, and
// lends the caller each event it pulls. Nothing thrown gets past these functions.
#include "gamedetect_host.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>
#include <string>
#include <vector>

#include "host/rules/saved_session.h"
#include "host/supervisor/event_queue.h"
#include "host/supervisor/supervisor.h"

using gamedetect::host::EventQueue;
using gamedetect::host::HostEvent;
using gamedetect::host::PullResult;
using gamedetect::host::ReadySignal;
using gamedetect::host::Session;
using gamedetect::host::SpawnFailure;
using gamedetect::host::StartFailure;
using gamedetect::host::Supervisor;
using gamedetect::host::SupervisorOptions;

// The opaque handle behind gd_host*. The supervisor is started with this host's queue and pushes
// its events there. gd_host_next_event() then copies the event it pulls into held, and the three
// session slots and their identity vectors are filled from it. Every pointer lent to the caller
// points into this object.
struct gd_host {
  explicit gd_host(std::unique_ptr<ReadySignal> ready) : queue(std::move(ready)) {}
  EventQueue queue;
  std::unique_ptr<Supervisor> supervisor;
  // The event last pulled and what the caller's gd_event points into; touched only by the
  // one thread in gd_host_next_event() and by gd_host_destroy().
  HostEvent held;
  // Slot 0 backs gd_event.session, slot 1 previous and slot 2 pending. Each gd_session holds
  // pointers into held's strings and into the identities vector of the same slot.
  gd_session sessions[3] = {};
  // Each pull clears and refills these vectors, so an identities pointer lent by an earlier event
  // is no longer valid after the next event is pulled.
  std::vector<gd_identity> identities[3];
};

namespace {

// Longest times the library takes: what fits a signed 32-bit timer everywhere.
constexpr uint32_t kMaxMilliseconds = 0x7fffffff;
// Most arguments after the program, and the largest saved session read: far beyond any real
// use, and small enough that a wrong count or size is caught rather than read.
constexpr size_t kMaxArguments = 1024;
// 64 * 1024 is 65536 bytes; a larger saved_session_size is rejected before any byte is parsed.
constexpr size_t kMaxSavedSessionBytes = 64 * 1024;

// A NULL error is allowed, and the status is returned either way so callers can write return
// fail(...). The message is cut to fit and always ends in '\0': with an N-byte buffer, a longer
// message keeps its first N-1 characters.
gd_status fail(gd_error* error, gd_status status, const std::string& message) {
  if (error) {
    error->status = status;
    size_t size = std::min(message.size(), sizeof error->message - 1);
    std::memcpy(error->message, message.data(), size);
    error->message[size] = '\0';
  }
  return status;
}

// Clears the message to an empty string so the caller never sees text left from an earlier
// failure.
gd_status succeed(gd_error* error) {
  if (error) {
    error->status = GD_OK;
    error->message[0] = '\0';
  }
  return GD_OK;
}

// The options as the supervisor takes them, or why they cannot be used.
std::variant<SupervisorOptions, std::string> read_options(const gd_host_options* given) {
  // Checks run in a fixed order and stop at the first problem. size is checked before any other
  // field is read, so nothing is read unless the caller's struct has exactly this layout.
  if (!given)
    return std::string("options is NULL: pass a gd_host_options set up by gd_host_options_init()");
  // A smaller struct lacks fields read below, and reading them would go past the caller's memory.
  if (given->size < sizeof(gd_host_options)) {
    return "options.size is " + std::to_string(given->size) + ", less than the " +
           std::to_string(sizeof(gd_host_options)) +
           " bytes of gd_host_options: set it up with gd_host_options_init()";
  }
  // Fields past the known layout cannot be interpreted, so they are rejected rather than ignored.
  if (given->size > sizeof(gd_host_options)) {
    return "options.size is " + std::to_string(given->size) + ", more than the " +
           std::to_string(sizeof(gd_host_options)) +
           " bytes this library knows: the program was built with a newer gamedetect_host.h";
  }
  SupervisorOptions options;
  // A NULL path and an empty string are both refused.
  if (!given->agent_path || given->agent_path[0] == '\0') {
    return std::string("options.agent_path is empty: give the path of the gamedetect program");
  }
  options.spawn.program = given->agent_path;
  // The count is bounded before args is touched, so a garbage count is reported instead of walked.
  if (given->arg_count > kMaxArguments) {
    return "options.arg_count is " + std::to_string(given->arg_count) + ": at most " +
           std::to_string(kMaxArguments) + " arguments are passed";
  }
  // A NULL args is accepted only when arg_count is 0.
  if (given->arg_count > 0 && !given->args) {
    return std::string("options.args is NULL while options.arg_count is not 0");
  }
  // Each argument is copied into a std::string. The first NULL entry stops the loop and its index
  // is reported, e.g. "options.args[2] is NULL".
  for (size_t i = 0; i < given->arg_count; ++i) {
    if (!given->args[i]) return "options.args[" + std::to_string(i) + "] is NULL";
    options.spawn.args.emplace_back(given->args[i]);
  }
  // A size of 0 means no resume, and the saved_session pointer is then never looked at.
  if (given->saved_session_size > 0) {
    if (!given->saved_session) {
      return std::string("options.saved_session is NULL while options.saved_session_size is not 0");
    }
    if (given->saved_session_size > kMaxSavedSessionBytes) {
      return "options.saved_session_size is " + std::to_string(given->saved_session_size) +
             ": a saved session is at most " + std::to_string(kMaxSavedSessionBytes) +
             " bytes; pass the bytes of a GD_EVENT_SAVE";
    }
    // The bytes are taken by their given length, not up to a '\0', so the buffer need not be
    // terminated.
    auto parsed = gamedetect::host::parse_saved_session(
        std::string_view(given->saved_session, given->saved_session_size));
    if (auto* problem = std::get_if<std::string>(&parsed)) {
      return "options.saved_session cannot be read: " + *problem +
             "; pass the bytes of a GD_EVENT_SAVE, or none";
    }
    options.resume = std::get<Session>(std::move(parsed));
  }
  // Accepts only 0 or 1 and writes out only when the value is valid. gd_host_options_init() leaves
  // detect at 0, so detection starts off unless the caller sets it.
  auto flag = [](const char* name, int32_t value, bool& out) -> std::optional<std::string> {
    if (value != 0 && value != 1) {
      return std::string("options.") + name + " is " + std::to_string(value) + ": use 0 or 1";
    }
    out = value == 1;
    return std::nullopt;
  };
  // Starts true but is always overwritten by a valid use_job, then copied into the spawn options.
  bool use_job = true;
  if (auto problem = flag("detect", given->detect, options.detect)) return *problem;
  if (auto problem = flag("restart", given->restart, options.restart)) return *problem;
  if (auto problem = flag("use_job", given->use_job, use_job)) return *problem;
  options.spawn.use_job = use_job;

  // 0 means take the fallback, e.g. hello_timeout_ms 0 becomes 10000. Anything above 2147483647 is
  // rejected, and any other value is kept as given.
  auto milliseconds = [](const char* name, uint32_t value, uint32_t fallback,
                         uint32_t& out) -> std::optional<std::string> {
    if (value > kMaxMilliseconds) {
      return std::string("options.") + name + " is " + std::to_string(value) + ": at most " +
             std::to_string(kMaxMilliseconds) + " ms";
    }
    out = value == 0 ? fallback : value;
    return std::nullopt;
  };
  const gd_restart_policy& policy = given->restart_policy;
  auto& out = options.policy;
  // The zero-valued policy fields fall back to whatever a default-constructed RestartPolicy holds.
  const gamedetect::host::RestartPolicy defaults;
  if (auto p = milliseconds("restart_policy.initial_delay_ms", policy.initial_delay_ms,
                            defaults.initial_delay_ms, out.initial_delay_ms))
    return *p;
  if (auto p = milliseconds("restart_policy.max_delay_ms", policy.max_delay_ms,
                            defaults.max_delay_ms, out.max_delay_ms))
    return *p;
  if (auto p = milliseconds("restart_policy.rapid_failure_ms", policy.rapid_failure_ms,
                            defaults.rapid_failure_ms, out.rapid_failure_ms))
    return *p;
  // 0 means take the default; otherwise 1 to 1000 is accepted, so 1001 is rejected.
  if (policy.max_rapid_failures > 1000) {
    return "options.restart_policy.max_rapid_failures is " +
           std::to_string(policy.max_rapid_failures) + ": at most 1000";
  }
  out.max_rapid_failures =
      policy.max_rapid_failures == 0 ? defaults.max_rapid_failures : policy.max_rapid_failures;
  if (auto p = milliseconds("hello_timeout_ms", given->hello_timeout_ms, 10'000,
                            options.hello_timeout_ms))
    return *p;
  if (auto p = milliseconds("shutdown_timeout_ms", given->shutdown_timeout_ms, 5'000,
                            options.shutdown_timeout_ms))
    return *p;
  return options;
}

// Maps how the spawn failed to the public status. The return after the switch covers a value
// outside the listed kinds.
gd_status start_failure_status(SpawnFailure::Kind kind) {
  switch (kind) {
    case SpawnFailure::Kind::kNoProgram:
      return GD_ERR_NO_AGENT;
    case SpawnFailure::Kind::kCannotStart:
      return GD_ERR_SPAWN;
    case SpawnFailure::Kind::kSystem:
      return GD_ERR_SYSTEM;
  }
  return GD_ERR_SYSTEM;
}

// Lends a pointer and a length into the string without copying. This stays valid only while that
// string lives unchanged, which here is until the next pull or destroy.
gd_string lend(const std::string& text) { return gd_string{text.data(), text.size()}; }

// An absent session yields NULL. Otherwise the slot's vector is refilled with pid/created pairs,
// and the slot's gd_session points at them, or at NULL when there are none.
const gd_session* lend_session(gd_host& host, int slot, const std::optional<Session>& session) {
  if (!session) return nullptr;
  auto& identities = host.identities[slot];
  identities.clear();
  for (const auto& identity : session->identities)
    identities.push_back({identity.pid, identity.created});
  host.sessions[slot] = gd_session{lend(session->game_id),
                                   lend(session->display_name),
                                   lend(session->local_session_id),
                                   session->first_detected_at,
                                   identities.empty() ? nullptr : identities.data(),
                                   identities.size()};
  return &host.sessions[slot];
}

// What the caller's gd_event must at least hold: its size and kind.
constexpr size_t kMinEventSize = offsetof(gd_event, kind) + sizeof(int32_t);

}  // namespace

// The functions keep the C linkage their declarations in gamedetect_host.h give them.

GD_HOST_API const char* gd_host_version(void) { return GAMEDETECT_VERSION; }

// Everything but size, restart and use_job is zeroed. Every timing then takes its fallback and
// detect stays off.
GD_HOST_API void gd_host_options_init(gd_host_options* options) {
  if (!options) return;
  *options = gd_host_options{};
  options->size = sizeof(gd_host_options);
  options->restart = 1;
  options->use_job = 1;
}

// *host is nulled early, so any failure leaves it NULL. The order is: read options, get a ready
// signal, build the handle, start the supervisor. Until release(), the unique_ptr frees the handle
// on every failure path.
GD_HOST_API gd_status gd_host_create(const gd_host_options* options, gd_host** host,
                                     gd_error* error) {
  try {
    // Checked first, since without it there is nowhere to put a handle.
    if (!host)
      return fail(error, GD_ERR_INVALID_ARGUMENT, "host is NULL: pass where to put the handle");
    *host = nullptr;
    auto read = read_options(options);
    if (auto* problem = std::get_if<std::string>(&read)) {
      return fail(error, GD_ERR_INVALID_ARGUMENT, *problem);
    }
    auto ready = ReadySignal::create();
    if (!ready)
      return fail(error, GD_ERR_SYSTEM, "no event handle or descriptor for the host is left");
    auto created = std::make_unique<gd_host>(std::move(ready));
    // The queue is a member of the heap-allocated handle, so the address the supervisor is given
    // stays the same after release().
    auto started = Supervisor::start(std::get<SupervisorOptions>(std::move(read)), created->queue);
    if (auto* failure = std::get_if<StartFailure>(&started)) {
      return fail(error, start_failure_status(failure->kind), failure->message);
    }
    created->supervisor = std::get<std::unique_ptr<Supervisor>>(std::move(started));
    *host = created.release();
    return succeed(error);
  } catch (const std::bad_alloc&) {
    return fail(error, GD_ERR_SYSTEM, "out of memory");
  } catch (const std::exception& thrown) {
    return fail(error, GD_ERR_SYSTEM,
                std::string("the host could not be created: ") + thrown.what());
  } catch (...) {
    return fail(error, GD_ERR_SYSTEM, "the host could not be created");
  }
}

// These checks run outside the try and take no gd_error, so only the status is returned.
// event->size must reach at least to the end of kind.
GD_HOST_API gd_status gd_host_next_event(gd_host* host, gd_event* event, uint32_t timeout_ms) {
  if (!host || !event || event->size < kMinEventSize) return GD_ERR_INVALID_ARGUMENT;
  try {
    std::optional<std::chrono::milliseconds> timeout;
    // UINT32_MAX waits without limit; every other value, 0 included, becomes a timeout.
    if (timeout_ms != UINT32_MAX) timeout = std::chrono::milliseconds(timeout_ms);
    HostEvent pulled;
    // On every result but kEvent, held and the slots are left as they were, so pointers from the
    // last event stay valid.
    switch (host->queue.pull(timeout, pulled)) {
      case PullResult::kTimeout:
        return GD_TIMEOUT;
      case PullResult::kEnded:
        return GD_ENDED;
      case PullResult::kBusy:
        return GD_ERR_BUSY;
      case PullResult::kEvent:
        break;
    }
    // Replacing held frees the strings of the previous event, so any pointers lent earlier become
    // invalid from here.
    host->held = std::move(pulled);
    const HostEvent& held = host->held;
    // The whole event is built at full size and only then cut to the caller's size. out.size keeps
    // the caller's value.
    gd_event out{};
    out.size = event->size;
    out.kind = held.kind;
    out.cause = held.cause;
    out.session = lend_session(*host, 0, held.session);
    out.previous = lend_session(*host, 1, held.previous);
    out.pending = lend_session(*host, 2, held.pending);
    // Each optional is split into a has_ flag and a value that is 0 when absent.
    out.has_sequence = held.sequence.has_value();
    out.sequence = held.sequence.value_or(0);
    out.state = held.state;
    out.previous_state = held.previous_state;
    out.saved = lend(held.saved);
    out.message = lend(held.message);
    out.line = lend(held.line);
    out.error_code = held.error_code;
    out.pid = held.pid;
    out.previous_pid = held.previous_pid;
    out.has_exit_code = held.exit_code.has_value();
    out.exit_code = held.exit_code.value_or(0);
    out.signal = held.signal;
    out.attempt = held.attempt;
    out.resumed = held.resumed;
    // An older caller's smaller gd_event gets the fields it knows.
    std::memcpy(event, &out, std::min(event->size, sizeof out));
    return GD_OK;
  } catch (...) {
    return GD_ERR_SYSTEM;
  }
}

// A NULL handle gives -1; otherwise the queue's ready handle, which the caller can wait on before
// pulling.
GD_HOST_API intptr_t gd_host_wait_handle(gd_host* host) {
  if (!host) return -1;
  return host->queue.ready_handle();
}

namespace {

// run returns false once the supervisor has ended, which becomes GD_ERR_ENDED. Any exception
// becomes GD_ERR_SYSTEM.
template <typename Command>
gd_status command(gd_host* host, gd_error* error, Command&& run) {
  if (!host) return fail(error, GD_ERR_INVALID_ARGUMENT, "host is NULL");
  try {
    if (!run(*host->supervisor)) {
      return fail(error, GD_ERR_ENDED,
                  "the host has shut down or exited: no agent runs any more; create a new host");
    }
    return succeed(error);
  } catch (...) {
    return fail(error, GD_ERR_SYSTEM, "out of memory");
  }
}

// Returns GD_OK for 0 or 1; otherwise it fills error and returns GD_ERR_INVALID_ARGUMENT.
gd_status check_flag(const char* name, int32_t value, gd_error* error) {
  if (value == 0 || value == 1) return GD_OK;
  return fail(error, GD_ERR_INVALID_ARGUMENT,
              std::string(name) + " is " + std::to_string(value) + ": use 0 or 1");
}

}  // namespace

// The flag is checked before the handle: on = 2 with a NULL host reports "on is 2: use 0 or 1".
GD_HOST_API gd_status gd_host_set_detection(gd_host* host, int32_t on, gd_error* error) {
  if (gd_status status = check_flag("on", on, error); status != GD_OK) return status;
  return command(host, error, [on](Supervisor& s) { return s.set_detection(on == 1); });
}

GD_HOST_API gd_status gd_host_sleep(gd_host* host, int32_t asleep, gd_error* error) {
  if (gd_status status = check_flag("asleep", asleep, error); status != GD_OK) return status;
  return command(host, error, [asleep](Supervisor& s) { return s.sleep(asleep == 1); });
}

GD_HOST_API gd_status gd_host_scan_now(gd_host* host, gd_error* error) {
  return command(host, error, [](Supervisor& s) { return s.scan_now(); });
}

// grace_ms has the same bound as the option timeouts. The lambda always returns true, so this call
// never yields GD_ERR_ENDED.
GD_HOST_API gd_status gd_host_shutdown(gd_host* host, uint32_t grace_ms, gd_error* error) {
  if (grace_ms > kMaxMilliseconds) {
    return fail(error, GD_ERR_INVALID_ARGUMENT,
                "grace_ms is " + std::to_string(grace_ms) + ": at most " +
                    std::to_string(kMaxMilliseconds) + " ms");
  }
  return command(host, error, [grace_ms](Supervisor& s) {
    s.shutdown(grace_ms);
    return true;
  });
}

GD_HOST_API void gd_host_destroy(gd_host* host) {
  if (!host) return;
  try {
    // A thread waiting for an event returns first; then the agent ends; then the handle goes
    // once that thread has left.
    host->queue.close();
    // The supervisor was started with this queue, so it is destroyed before the queue it pushes
    // into.
    host->supervisor.reset();
    // Deleting sooner would free held and the slots while a puller may still be reading them.
    host->queue.wait_until_unused();
    delete host;
  } catch (...) {
    // Nothing is thrown by the steps above but a failed lock; the handle is then left as is.
  }
}
