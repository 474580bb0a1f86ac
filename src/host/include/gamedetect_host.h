/* gamedetect_host.h: the C interface of the gamedetect host library, which starts the agent,
 * supervises it and keeps its sessions across agent crashes and host restarts.
 *
 * One handle runs one agent at a time: it starts the program, hands a saved session back to it,
 * restarts it after a crash with backoff, gives up after repeated rapid failures, and turns the
 * agent's lines into events that the caller pulls with gd_host_next_event().
 *
 * Threads: every function may be called from any thread. gd_host_next_event() may be called by
 * one thread at a time per handle (a second concurrent caller gets GD_ERR_BUSY). The library
 * calls nothing of the caller's; it has no global state; nothing is thrown across this boundary.
 *
 * Strings are UTF-8 with a length and are not NUL-terminated unless said otherwise. What an
 * event points to stays valid until the next gd_host_next_event() or gd_host_destroy() on the
 * same handle.
 *
 * Versioning: gd_host_options and gd_event open with a `size` field that the caller sets to
 * sizeof the struct it was compiled with; fields added later go at the end, and the library
 * reads and writes only the fields that size covers. */
#ifndef GAMEDETECT_HOST_H_
#define GAMEDETECT_HOST_H_

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#if defined(GD_HOST_BUILDING_SHARED)
#define GD_HOST_API __declspec(dllexport)
#elif defined(GD_HOST_SHARED)
#define GD_HOST_API __declspec(dllimport)
#else
#define GD_HOST_API
#endif
#else
#define GD_HOST_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* What a call came to. Negative values are failures. */
typedef enum gd_status {
  GD_OK = 0,
  /* gd_host_next_event(): no event came within the timeout. */
  GD_TIMEOUT = 1,
  /* gd_host_next_event(): the host has exited and every event was pulled; none will come. */
  GD_ENDED = 2,
  /* A null or malformed argument: a size field too small or too large, an empty agent path,
   * options out of range, a saved session the library cannot read. The message names it. */
  GD_ERR_INVALID_ARGUMENT = -1,
  /* The agent program does not exist or is not a file. */
  GD_ERR_NO_AGENT = -2,
  /* The agent program could not be started (not executable, not a program, no resources). */
  GD_ERR_SPAWN = -3,
  /* A command after shutdown or exit. */
  GD_ERR_ENDED = -4,
  /* Another thread is already in gd_host_next_event() on this handle. */
  GD_ERR_BUSY = -5,
  /* Out of memory, or a system call failed in a way the message describes. */
  GD_ERR_SYSTEM = -6,
  /* GD_EVENT_ERROR only: the agent wrote a line that cannot be read (it was dropped), or
   * closed its output while running on. */
  GD_ERR_PROTOCOL = -7
} gd_status;

/* A failure in words, filled by the calls that take one (it may be NULL). `message` is
 * NUL-terminated UTF-8, cut to fit. */
typedef struct gd_error {
  int32_t status; /* a gd_status */
  char message[512];
} gd_error;

/* When a dead agent is started again. A zero field takes its default. */
typedef struct gd_restart_policy {
  uint32_t initial_delay_ms;   /* wait before the first restart; doubled per rapid failure. 500 */
  uint32_t max_delay_ms;       /* longest wait. 30000 */
  uint32_t rapid_failure_ms;   /* a run shorter than this is a rapid failure. 60000 */
  uint32_t max_rapid_failures; /* give up after this many rapid failures in a row. 5 */
} gd_restart_policy;

typedef struct gd_host_options {
  size_t size; /* sizeof(gd_host_options); gd_host_options_init() sets it */
  /* The agent program, UTF-8, NUL-terminated. Started directly, never through a shell. */
  const char* agent_path;
  /* Arguments after the program (the agent takes none; `wine` + the .exe path runs it under
   * Wine). May be NULL when arg_count is 0. */
  const char* const* args;
  size_t arg_count;
  /* The saved session to hand back, exactly the bytes a GD_EVENT_SAVE gave; NULL or empty for
   * none. */
  const char* saved_session;
  size_t saved_session_size;
  int32_t detect;  /* switch detection on at start: 1, off: 0 (the default) */
  int32_t restart; /* restart after a crash: 1 (the default), 0: exit at the first end */
  gd_restart_policy restart_policy;
  uint32_t hello_timeout_ms;    /* deadline for "hello" after each start; 0: 10000 */
  uint32_t shutdown_timeout_ms; /* wait for the agent to end before killing it; 0: 5000 */
  /* Windows: put the agent in a kill-on-close job so that it ends with the host: 1 (the
   * default); where the host's own job forbids it, the agent starts without one. Ignored
   * elsewhere. */
  int32_t use_job;
} gd_host_options;

typedef struct gd_string {
  const char* data;
  size_t size;
} gd_string;

typedef struct gd_identity {
  uint32_t pid;
  uint64_t created; /* exact: a Windows FILETIME, far above 2^53 */
} gd_identity;

typedef struct gd_session {
  gd_string game_id;
  gd_string display_name;
  gd_string local_session_id;
  uint64_t first_detected_at; /* milliseconds since the Unix epoch */
  const gd_identity* identities;
  size_t identity_count; /* at most 16 */
} gd_session;

typedef enum gd_event_kind {
  GD_EVENT_START = 1,   /* session: a game became current while none was */
  GD_EVENT_CHANGE = 2,  /* session, previous: another game or session in place of previous */
  GD_EVENT_STOP = 3,    /* previous, cause (gd_stop_cause), has_sequence/sequence */
  GD_EVENT_CURRENT = 4, /* session (NULL: none), previous, pending, cause (gd_current_cause) */
  GD_EVENT_STATE = 5,   /* state, previous_state; pid: the agent's once running */
  GD_EVENT_SAVE = 6,    /* saved (size 0: forget what was saved), session (NULL: none) */
  GD_EVENT_ERROR =
      7, /* error_code, message: something handled (a dropped line, a failed restart) */
  GD_EVENT_RESTART = 8, /* pid, previous_pid, exit_code/has_exit_code, signal, attempt, resumed */
  GD_EVENT_EXIT = 9, /* cause (gd_exit_reason), exit_code/has_exit_code, signal, message, session */
  GD_EVENT_DIAG = 10 /* line: the agent's "diag" line as it wrote it, without the LF */
} gd_event_kind;

typedef enum gd_current_cause {
  GD_CURRENT_STARTED = 1,
  GD_CURRENT_CHANGED = 2,
  GD_CURRENT_STOPPED = 3,
  GD_CURRENT_CONTINUED = 4, /* the agent continued a session handed back to it */
  GD_CURRENT_LOST = 5 /* the agent is gone; the session is pending until a new one confirms it */
} gd_current_cause;

typedef enum gd_stop_cause {
  GD_STOP_AGENT = 1,       /* the agent reported it, or did not continue a handed-back session */
  GD_STOP_NOT_RESUMED = 2, /* a restarted agent could not be handed the session */
  GD_STOP_AGENT_LOST = 3   /* the agent is gone for good; the saved form is kept */
} gd_stop_cause;

typedef enum gd_exit_reason {
  GD_EXIT_SHUTDOWN = 1, /* the caller asked */
  GD_EXIT_GAVE_UP = 2,  /* too many rapid failures */
  GD_EXIT_EXITED = 3    /* the agent ended and restart is off, or the first start failed */
} gd_exit_reason;

typedef enum gd_agent_state {
  GD_STATE_STARTING = 1,
  GD_STATE_RUNNING = 2,
  GD_STATE_RESTARTING = 3,
  GD_STATE_STOPPING = 4,
  GD_STATE_EXITED = 5
} gd_agent_state;

/* One event; which fields mean something depends on `kind` (see gd_event_kind). Pointers and
 * strings the kind does not use are NULL and empty. */
typedef struct gd_event {
  size_t size;   /* set by the caller: sizeof(gd_event) */
  int32_t kind;  /* gd_event_kind */
  int32_t cause; /* gd_current_cause, gd_stop_cause or gd_exit_reason, by kind */
  const gd_session* session;
  const gd_session* previous;
  const gd_session* pending;
  int32_t has_sequence;
  uint64_t sequence;
  int32_t state;          /* gd_agent_state */
  int32_t previous_state; /* gd_agent_state */
  gd_string saved;        /* GD_EVENT_SAVE: the bytes to keep and pass back as saved_session */
  gd_string message;      /* GD_EVENT_ERROR and GD_EVENT_EXIT: in words */
  gd_string line;         /* GD_EVENT_DIAG */
  int32_t error_code;     /* GD_EVENT_ERROR: a gd_status */
  uint32_t pid;           /* GD_EVENT_RESTART: the new agent */
  uint32_t previous_pid;
  int32_t has_exit_code;
  int64_t exit_code;
  int32_t signal; /* POSIX: the signal that ended the agent, or 0 */
  uint32_t attempt;
  int32_t resumed; /* GD_EVENT_RESTART: the session was handed back to the new agent */
} gd_event;

typedef struct gd_host gd_host;

/* The library's version as "X.Y.Z", NUL-terminated, static. */
GD_HOST_API const char* gd_host_version(void);

/* Fills `options` with the defaults and its size. */
GD_HOST_API void gd_host_options_init(gd_host_options* options);

/* Checks the options, starts the agent and returns the handle in *host. On failure nothing
 * runs, *host is NULL and `error` (may be NULL) says why. The first events (a state change to
 * "starting", then "running" once the agent says hello) are pulled as usual. */
GD_HOST_API gd_status gd_host_create(const gd_host_options* options, gd_host** host,
                                     gd_error* error);

/* Waits up to timeout_ms (0: do not wait; UINT32_MAX: no limit) for the next event and copies
 * it to *event, whose `size` the caller sets. GD_TIMEOUT when none came, GD_ENDED once the host
 * has exited and its events are all pulled. */
GD_HOST_API gd_status gd_host_next_event(gd_host* host, gd_event* event, uint32_t timeout_ms);

/* What a UI loop waits on beside its own: a Windows event HANDLE, or a Linux file descriptor,
 * ready to read while an event is queued. Owned by the handle; do not close or read it. */
GD_HOST_API intptr_t gd_host_wait_handle(gd_host* host);

/* Switches detection on or off; kept across restarts of the agent. */
GD_HOST_API gd_status gd_host_set_detection(gd_host* host, int32_t on, gd_error* error);

/* Puts the agent to sleep (1) or wakes it (0); kept across restarts of the agent. */
GD_HOST_API gd_status gd_host_sleep(gd_host* host, int32_t asleep, gd_error* error);

/* Asks for a scan now; its "diag" is the answer. Each costs one walk of the process list. */
GD_HOST_API gd_status gd_host_scan_now(gd_host* host, gd_error* error);

/* Asks the agent to end, waits up to grace_ms (0: the shutdown_timeout_ms option) and then
 * kills it. Returns at once; a GD_EVENT_EXIT with GD_EXIT_SHUTDOWN follows. A second call, or
 * one after the exit, is GD_OK and does nothing. */
GD_HOST_API gd_status gd_host_shutdown(gd_host* host, uint32_t grace_ms, gd_error* error);

/* Ends the agent if it still runs (killing it after the shutdown timeout), wakes a thread
 * waiting in gd_host_next_event() (which returns GD_ENDED), and frees the handle. NULL does
 * nothing. The handle must not be used once this returns. */
GD_HOST_API void gd_host_destroy(gd_host* host);

#ifdef __cplusplus
}
#endif

#endif /* GAMEDETECT_HOST_H_ */
