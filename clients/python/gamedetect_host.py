"""gamedetect_host: the gamedetect host library for Python, over ctypes, standard library only.

The library starts the gamedetect agent, restarts it after a crash, hands the current session
back to it across agent crashes and host restarts, and turns the agent's lines into events:

    import gamedetect_host as gd

    saved = open("session.bin", "rb").read() if os.path.exists("session.bin") else None
    with gd.Host("/opt/gamedetect/bin/gamedetect", detect=True, saved_session=saved) as host:
        for event in host.events():
            if isinstance(event, gd.SaveEvent):
                ...  # write event.saved to session.bin (None: delete the file)
            elif isinstance(event, (gd.StartEvent, gd.ChangeEvent)):
                print("playing", event.session.display_name)

The shared library (libgamedetect_host.so, gamedetect_host.dll) is loaded from the path given
to load_library() or Host(library=...), else from the GAMEDETECT_HOST_LIBRARY environment
variable, else from beside this module or the folder above it (the release archives' layouts).
Every 64-bit value (`created`, `first_detected_at`, `sequence`) is a Python int, exact.
"""

import ctypes
import dataclasses
import enum
import os
import sys
import threading
from typing import Iterator, Optional, Sequence, Tuple, Union

__all__ = [
    "Status", "HostError", "EventKind", "CurrentCause", "StopCause", "ExitReason", "AgentState",
    "Identity", "Session", "StartEvent", "ChangeEvent", "StopEvent", "CurrentEvent",
    "StateEvent", "SaveEvent", "ErrorEvent", "RestartEvent", "ExitEvent", "DiagEvent",
    "UnknownEvent", "Event", "Host", "load_library", "version",
]

_UINT32_MAX = 0xFFFFFFFF
# A wait with no limit is cut into slices this long, so that Ctrl-C reaches Python between them.
_WAIT_SLICE_MS = 250


class Status(enum.IntEnum):
    OK = 0
    TIMEOUT = 1
    ENDED = 2
    ERR_INVALID_ARGUMENT = -1
    ERR_NO_AGENT = -2
    ERR_SPAWN = -3
    ERR_ENDED = -4  # a command after shutdown or exit
    ERR_BUSY = -5
    ERR_SYSTEM = -6
    ERR_PROTOCOL = -7  # ErrorEvent only: a line of the agent's dropped, or its output closed


class EventKind(enum.IntEnum):
    START = 1
    CHANGE = 2
    STOP = 3
    CURRENT = 4
    STATE = 5
    SAVE = 6
    ERROR = 7
    RESTART = 8
    EXIT = 9
    DIAG = 10


class CurrentCause(enum.IntEnum):
    STARTED = 1
    CHANGED = 2
    STOPPED = 3
    CONTINUED = 4
    LOST = 5


class StopCause(enum.IntEnum):
    AGENT = 1
    NOT_RESUMED = 2
    AGENT_LOST = 3


class ExitReason(enum.IntEnum):
    SHUTDOWN = 1
    GAVE_UP = 2
    EXITED = 3


class AgentState(enum.IntEnum):
    STARTING = 1
    RUNNING = 2
    RESTARTING = 3
    STOPPING = 4
    EXITED = 5


def _enum(kind, value):
    """`value` as a member of `kind`, or the plain int from a newer library."""
    try:
        return kind(value)
    except ValueError:
        return value


class HostError(Exception):
    """A call the library refused or could not do; `status` says which (a Status, or an int
    from a newer library), the message says why."""

    def __init__(self, status, message: str):
        super().__init__(message)
        self.status = _enum(Status, status)
        self.message = message

    def __str__(self):
        name = self.status.name if isinstance(self.status, Status) else str(self.status)
        return f"{self.message} ({name})"


# The C structures, field for field as gamedetect_host.h lays them out.
class _Error(ctypes.Structure):
    _fields_ = [("status", ctypes.c_int32), ("message", ctypes.c_char * 512)]


class _RestartPolicy(ctypes.Structure):
    _fields_ = [
        ("initial_delay_ms", ctypes.c_uint32),
        ("max_delay_ms", ctypes.c_uint32),
        ("rapid_failure_ms", ctypes.c_uint32),
        ("max_rapid_failures", ctypes.c_uint32),
    ]


class _Options(ctypes.Structure):
    _fields_ = [
        ("size", ctypes.c_size_t),
        ("agent_path", ctypes.c_char_p),
        ("args", ctypes.POINTER(ctypes.c_char_p)),
        ("arg_count", ctypes.c_size_t),
        ("saved_session", ctypes.c_char_p),
        ("saved_session_size", ctypes.c_size_t),
        ("detect", ctypes.c_int32),
        ("restart", ctypes.c_int32),
        ("restart_policy", _RestartPolicy),
        ("hello_timeout_ms", ctypes.c_uint32),
        ("shutdown_timeout_ms", ctypes.c_uint32),
        ("use_job", ctypes.c_int32),
    ]


class _String(ctypes.Structure):
    _fields_ = [("data", ctypes.POINTER(ctypes.c_char)), ("size", ctypes.c_size_t)]


class _Identity(ctypes.Structure):
    _fields_ = [("pid", ctypes.c_uint32), ("created", ctypes.c_uint64)]


class _Session(ctypes.Structure):
    _fields_ = [
        ("game_id", _String),
        ("display_name", _String),
        ("local_session_id", _String),
        ("first_detected_at", ctypes.c_uint64),
        ("identities", ctypes.POINTER(_Identity)),
        ("identity_count", ctypes.c_size_t),
    ]


class _Event(ctypes.Structure):
    _fields_ = [
        ("size", ctypes.c_size_t),
        ("kind", ctypes.c_int32),
        ("cause", ctypes.c_int32),
        ("session", ctypes.POINTER(_Session)),
        ("previous", ctypes.POINTER(_Session)),
        ("pending", ctypes.POINTER(_Session)),
        ("has_sequence", ctypes.c_int32),
        ("sequence", ctypes.c_uint64),
        ("state", ctypes.c_int32),
        ("previous_state", ctypes.c_int32),
        ("saved", _String),
        ("message", _String),
        ("line", _String),
        ("error_code", ctypes.c_int32),
        ("pid", ctypes.c_uint32),
        ("previous_pid", ctypes.c_uint32),
        ("has_exit_code", ctypes.c_int32),
        ("exit_code", ctypes.c_int64),
        ("signal", ctypes.c_int32),
        ("attempt", ctypes.c_uint32),
        ("resumed", ctypes.c_int32),
    ]


# The events, as the library reports them.
@dataclasses.dataclass(frozen=True)
class Identity:
    pid: int
    created: int  # exact: a Windows FILETIME is far above 2**53


@dataclasses.dataclass(frozen=True)
class Session:
    game_id: str
    display_name: str
    local_session_id: str
    first_detected_at: int  # milliseconds since the Unix epoch
    identities: Tuple[Identity, ...]


@dataclasses.dataclass(frozen=True)
class StartEvent:
    """A game became current while none was."""
    session: Session


@dataclasses.dataclass(frozen=True)
class ChangeEvent:
    """Another game, or a new session, replaced `previous`."""
    session: Session
    previous: Session


@dataclasses.dataclass(frozen=True)
class StopEvent:
    """The session announced by a start or change (or continued) is over."""
    previous: Session
    cause: Union[StopCause, int]
    sequence: Optional[int]


@dataclasses.dataclass(frozen=True)
class CurrentEvent:
    """What is played now changed: `session` (None: nothing), or the session `pending` a
    hand-back; CONTINUED when the agent confirmed a handed-back session."""
    session: Optional[Session]
    previous: Optional[Session]
    pending: Optional[Session]
    cause: Union[CurrentCause, int]


@dataclasses.dataclass(frozen=True)
class StateEvent:
    """The agent's state changed; `pid` is the agent's once it runs (0 before)."""
    state: Union[AgentState, int]
    previous: Union[AgentState, int]
    pid: int


@dataclasses.dataclass(frozen=True)
class SaveEvent:
    """The saved form changed: keep `saved` and pass it as saved_session at the next start;
    None means forget what was kept."""
    saved: Optional[bytes]
    session: Optional[Session]


@dataclasses.dataclass(frozen=True)
class ErrorEvent:
    """Something the library handled (a dropped line, a failed restart)."""
    code: Union[Status, int]
    message: str


@dataclasses.dataclass(frozen=True)
class RestartEvent:
    """The agent died and a new one runs; `resumed`: the session was handed back to it."""
    pid: int
    previous_pid: int
    exit_code: Optional[int]
    signal: int
    attempt: int
    resumed: bool


@dataclasses.dataclass(frozen=True)
class ExitEvent:
    """The agent is gone for good; `session` can be handed back to a new Host."""
    reason: Union[ExitReason, int]
    exit_code: Optional[int]
    signal: int
    message: str
    session: Optional[Session]


@dataclasses.dataclass(frozen=True)
class DiagEvent:
    """The agent's "diag" line as it wrote it."""
    line: str


@dataclasses.dataclass(frozen=True)
class UnknownEvent:
    """An event of a kind this module does not know, from a newer library."""
    kind: int


Event = Union[StartEvent, ChangeEvent, StopEvent, CurrentEvent, StateEvent, SaveEvent,
              ErrorEvent, RestartEvent, ExitEvent, DiagEvent, UnknownEvent]


def _library_names():
    if sys.platform == "win32":
        return ("gamedetect_host.dll",)
    if sys.platform == "darwin":
        return ("libgamedetect_host.dylib",)
    return ("libgamedetect_host.so",)


def _declare(lib):
    lib.gd_host_version.restype = ctypes.c_char_p
    lib.gd_host_version.argtypes = []
    lib.gd_host_options_init.restype = None
    lib.gd_host_options_init.argtypes = [ctypes.POINTER(_Options)]
    lib.gd_host_create.restype = ctypes.c_int
    lib.gd_host_create.argtypes = [ctypes.POINTER(_Options), ctypes.POINTER(ctypes.c_void_p),
                                   ctypes.POINTER(_Error)]
    lib.gd_host_next_event.restype = ctypes.c_int
    lib.gd_host_next_event.argtypes = [ctypes.c_void_p, ctypes.POINTER(_Event), ctypes.c_uint32]
    lib.gd_host_wait_handle.restype = ctypes.c_ssize_t
    lib.gd_host_wait_handle.argtypes = [ctypes.c_void_p]
    for name in ("gd_host_set_detection", "gd_host_sleep"):
        getattr(lib, name).restype = ctypes.c_int
        getattr(lib, name).argtypes = [ctypes.c_void_p, ctypes.c_int32, ctypes.POINTER(_Error)]
    lib.gd_host_scan_now.restype = ctypes.c_int
    lib.gd_host_scan_now.argtypes = [ctypes.c_void_p, ctypes.POINTER(_Error)]
    lib.gd_host_shutdown.restype = ctypes.c_int
    lib.gd_host_shutdown.argtypes = [ctypes.c_void_p, ctypes.c_uint32, ctypes.POINTER(_Error)]
    lib.gd_host_destroy.restype = None
    lib.gd_host_destroy.argtypes = [ctypes.c_void_p]
    return lib


_loaded = {}
_loaded_lock = threading.Lock()


def load_library(path: Optional[str] = None) -> ctypes.CDLL:
    """The host library at `path`, else at $GAMEDETECT_HOST_LIBRARY, else beside this module
    or in the folder above it. Raises HostError (ERR_SYSTEM) when none
    loads, naming where it looked."""
    if path is None:
        path = os.environ.get("GAMEDETECT_HOST_LIBRARY") or None
    if path is not None:
        candidates = [os.fspath(path)]
    else:
        here = os.path.dirname(os.path.abspath(__file__))
        candidates = [os.path.join(folder, name)
                      for folder in (here, os.path.dirname(here)) for name in _library_names()]
    with _loaded_lock:
        problems = []
        for candidate in candidates:
            if candidate in _loaded:
                return _loaded[candidate]
            if path is None and not os.path.exists(candidate):
                problems.append(f"{candidate}: not there")
                continue
            try:
                lib = _declare(ctypes.CDLL(candidate))
            except (OSError, AttributeError) as error:
                problems.append(f"{candidate}: {error}")
                continue
            _loaded[candidate] = lib
            return lib
    raise HostError(Status.ERR_SYSTEM, "cannot load the gamedetect host library ("
                    + "; ".join(problems) + "): pass its path to load_library() or Host("
                    "library=...), or set GAMEDETECT_HOST_LIBRARY")


def version(library: Optional[str] = None) -> str:
    """The library's version, "X.Y.Z"."""
    return load_library(library).gd_host_version().decode("utf-8")


def _text(string: _String) -> str:
    if not string.size:
        return ""
    return ctypes.string_at(string.data, string.size).decode("utf-8", "replace")


def _session(pointer) -> Optional[Session]:
    if not pointer:
        return None
    s = pointer.contents
    identities = tuple(Identity(s.identities[i].pid, s.identities[i].created)
                       for i in range(s.identity_count))
    return Session(_text(s.game_id), _text(s.display_name), _text(s.local_session_id),
                   s.first_detected_at, identities)


def _event(e: _Event) -> Event:
    """A copy of the event in Python objects: what it points to lives only until the next call."""
    kind = e.kind
    exit_code = e.exit_code if e.has_exit_code else None
    if kind == EventKind.START:
        return StartEvent(_session(e.session))
    if kind == EventKind.CHANGE:
        return ChangeEvent(_session(e.session), _session(e.previous))
    if kind == EventKind.STOP:
        return StopEvent(_session(e.previous), _enum(StopCause, e.cause),
                         e.sequence if e.has_sequence else None)
    if kind == EventKind.CURRENT:
        return CurrentEvent(_session(e.session), _session(e.previous), _session(e.pending),
                            _enum(CurrentCause, e.cause))
    if kind == EventKind.STATE:
        return StateEvent(_enum(AgentState, e.state), _enum(AgentState, e.previous_state), e.pid)
    if kind == EventKind.SAVE:
        saved = ctypes.string_at(e.saved.data, e.saved.size) if e.saved.size else None
        return SaveEvent(saved, _session(e.session))
    if kind == EventKind.ERROR:
        return ErrorEvent(_enum(Status, e.error_code), _text(e.message))
    if kind == EventKind.RESTART:
        return RestartEvent(e.pid, e.previous_pid, exit_code, e.signal, e.attempt,
                            bool(e.resumed))
    if kind == EventKind.EXIT:
        return ExitEvent(_enum(ExitReason, e.cause), exit_code, e.signal, _text(e.message),
                         _session(e.session))
    if kind == EventKind.DIAG:
        return DiagEvent(_text(e.line))
    return UnknownEvent(kind)


def _milliseconds(seconds: Optional[float], name: str) -> int:
    if seconds is None:
        return 0
    if not isinstance(seconds, (int, float)) or isinstance(seconds, bool) or not (
            0 <= seconds <= (_UINT32_MAX - 1) / 1000):
        raise HostError(Status.ERR_INVALID_ARGUMENT,
                        f"{name} must be a number of seconds from 0 to {(_UINT32_MAX - 1) // 1000}")
    return int(round(seconds * 1000))


def _program_text(value, name: str) -> bytes:
    """A path or argument as the library takes it: bytes without NUL (UTF-8 on Windows, the
    file system's encoding elsewhere)."""
    try:
        encoded = (os.fspath(value).encode("utf-8") if sys.platform == "win32"
                   else os.fsencode(value))
    except (TypeError, UnicodeError) as error:
        raise HostError(Status.ERR_INVALID_ARGUMENT,
                        f"{name} must be a path or text: {error}") from None
    if b"\0" in encoded:
        raise HostError(Status.ERR_INVALID_ARGUMENT, f"{name} holds a NUL character")
    return encoded


class Host:
    """One supervised agent. Every method may be called from any thread; next_event() and
    events() from one thread at a time. Use it as a context manager, or call close()."""

    def __init__(
        self,
        agent_path: Union[str, os.PathLike],
        args: Sequence[str] = (),
        *,
        saved_session: Optional[bytes] = None,
        detect: bool = False,
        restart: bool = True,
        initial_delay: Optional[float] = None,
        max_delay: Optional[float] = None,
        rapid_failure: Optional[float] = None,
        max_rapid_failures: Optional[int] = None,
        hello_timeout: Optional[float] = None,
        shutdown_timeout: Optional[float] = None,
        use_job: bool = True,
        library: Optional[str] = None,
    ):
        """Starts the agent at `agent_path` (never through a shell) with `args`, handing back
        `saved_session`, the bytes of an earlier SaveEvent. Times are in seconds; None takes
        the library's default. Raises HostError when nothing could be started."""
        self._handle = None
        self._lib = load_library(library)
        # Calls in progress keep the handle alive: close() waits for them (a wait in
        # next_event() lasts one slice at most) before it frees the handle.
        self._state = threading.Condition()
        self._calls = 0
        self._pull = threading.Lock()  # next_event() callers take turns over one buffer
        self._event = _Event()
        self.ended = False
        if saved_session is not None and not isinstance(saved_session, (bytes, bytearray)):
            raise HostError(Status.ERR_INVALID_ARGUMENT,
                            "saved_session must be the bytes of a SaveEvent, or None")
        if isinstance(args, (str, bytes)):
            raise HostError(Status.ERR_INVALID_ARGUMENT, "args must be a sequence of strings")
        options = _Options()
        self._lib.gd_host_options_init(ctypes.byref(options))
        # What the structure points to is kept alive until gd_host_create() has returned.
        path = _program_text(agent_path, "agent_path")
        encoded_args = [_program_text(a, "each of args") for a in args]
        argv = (ctypes.c_char_p * max(1, len(encoded_args)))(*encoded_args)
        saved = bytes(saved_session or b"")
        options.agent_path = path
        options.args = argv
        options.arg_count = len(encoded_args)
        options.saved_session = saved if saved else None
        options.saved_session_size = len(saved)
        options.detect = 1 if detect else 0
        options.restart = 1 if restart else 0
        options.restart_policy.initial_delay_ms = _milliseconds(initial_delay, "initial_delay")
        options.restart_policy.max_delay_ms = _milliseconds(max_delay, "max_delay")
        options.restart_policy.rapid_failure_ms = _milliseconds(rapid_failure, "rapid_failure")
        if max_rapid_failures is not None and (not isinstance(max_rapid_failures, int)
                                               or not 0 < max_rapid_failures <= _UINT32_MAX):
            raise HostError(Status.ERR_INVALID_ARGUMENT,
                            "max_rapid_failures must be a positive int")
        options.restart_policy.max_rapid_failures = max_rapid_failures or 0
        options.hello_timeout_ms = _milliseconds(hello_timeout, "hello_timeout")
        options.shutdown_timeout_ms = _milliseconds(shutdown_timeout, "shutdown_timeout")
        options.use_job = 1 if use_job else 0
        handle = ctypes.c_void_p()
        error = _Error()
        status = self._lib.gd_host_create(ctypes.byref(options), ctypes.byref(handle),
                                          ctypes.byref(error))
        if status != Status.OK:
            raise HostError(status, error.message.decode("utf-8", "replace"))
        self._handle = handle

    def __enter__(self) -> "Host":
        return self

    def __exit__(self, *exc_info) -> None:
        self.close()

    def __del__(self):
        self.close()

    def _call(self, function, *args):
        """function(handle, *args) while the handle is kept alive; raises ERR_ENDED after
        close()."""
        with self._state:
            handle = self._handle
            if handle is None:
                raise HostError(Status.ERR_ENDED, "the host is closed")
            self._calls += 1
        try:
            return function(handle, *args)
        finally:
            with self._state:
                self._calls -= 1
                self._state.notify_all()

    def _command(self, function, *args) -> None:
        error = _Error()
        status = self._call(function, *args, ctypes.byref(error))
        if status != Status.OK:
            raise HostError(status, error.message.decode("utf-8", "replace"))

    def next_event(self, timeout: Optional[float] = None) -> Optional[Event]:
        """The next event, waiting up to `timeout` seconds (None: until one comes). None when
        the timeout passed, or once every event was pulled after the exit (then `ended` is
        True)."""
        limit = None if timeout is None else _milliseconds(timeout, "timeout")
        while True:
            wait = _WAIT_SLICE_MS if limit is None else min(limit, _WAIT_SLICE_MS)
            with self._pull:
                self._event.size = ctypes.sizeof(_Event)
                try:
                    status = self._call(self._lib.gd_host_next_event, ctypes.byref(self._event),
                                        wait)
                except HostError:
                    self.ended = True  # closed
                    return None
                if status == Status.OK:
                    return _event(self._event)
            if status == Status.ENDED:
                self.ended = True
                return None
            if status != Status.TIMEOUT:
                raise HostError(status, "gd_host_next_event failed")
            if limit is not None:
                limit -= wait
                if limit <= 0:
                    return None

    def events(self) -> Iterator[Event]:
        """Every event, as it comes, until the host has exited and all were pulled."""
        while True:
            event = self.next_event()
            if event is None:
                return
            yield event

    def __iter__(self) -> Iterator[Event]:
        return self.events()

    def fileno(self) -> int:
        """Linux: a file descriptor readable while an event is queued, for selectors
        (Windows: an event HANDLE). Owned by the host: do not read or close it."""
        return self._call(self._lib.gd_host_wait_handle)

    def set_detection(self, on: bool) -> None:
        self._command(self._lib.gd_host_set_detection, 1 if on else 0)

    def sleep(self) -> None:
        self._command(self._lib.gd_host_sleep, 1)

    def wake(self) -> None:
        self._command(self._lib.gd_host_sleep, 0)

    def scan_now(self) -> None:
        self._command(self._lib.gd_host_scan_now)

    def shutdown(self, grace: Optional[float] = None) -> None:
        """Asks the agent to end, kills it after `grace` seconds (None: shutdown_timeout);
        returns at once, an ExitEvent follows."""
        self._command(self._lib.gd_host_shutdown, _milliseconds(grace, "grace"))

    def close(self) -> None:
        """Ends the agent if it still runs and frees the host. Safe to call twice."""
        state = getattr(self, "_state", None)
        if state is None:
            return  # __init__ failed before there was anything to free
        with state:
            handle, self._handle = self._handle, None
            self.ended = True
            while self._calls:
                state.wait()
        if handle is not None:
            self._lib.gd_host_destroy(handle)
