"""Runs one test program in a PID namespace of its own, with its own /proc, where Linux allows.

The agent and the scanners see every process of their system. Put in a PID namespace of its
own, a test program, and the agent, the scanners and the fake games it starts, see only the
processes of that test: a game played on the machine, or another test running beside it,
changes nothing, and the tests need no machine-wide lock.

    run_in_pid_namespace.py probe
        prints the way this machine allows: "root" (unshare --pid --fork --mount-proc, which
        needs the right to create namespaces), "user" (the same in a user namespace of its
        own, as an unprivileged user may on most systems; the user stays itself there) or
        "none: WHY"
    run_in_pid_namespace.py MODE -- COMMAND...
        runs COMMAND in a namespace of its own (MODE root or user), or as it is (MODE none),
        after one line saying that it shares the machine's processes; exits as COMMAND does

In the namespace, COMMAND runs under this script as its first process (pid 1): that process
reaps whatever is left to it, passes on SIGINT, SIGTERM and SIGHUP, and when COMMAND ends it
ends too, and the kernel kills whatever the test left running in the namespace. The
namespace also ends when the test run kills the launcher (unshare --kill-child). The tests
still end every process they start by its pid; this is the net below them.

Wine finds the server of a prefix by a socket in a folder under /tmp. A wineserver outside
the namespace would be told pids that mean other processes out there, so where WINEPREFIX is
set those folders are private empty ones in the namespace, and a Windows program started there
gets a wineserver of its own, in the namespace, for the same prefix; it ends with the
namespace.
"""

import ctypes
import os
import shutil
import signal
import subprocess
import sys

UNSHARE_FLAGS = {
    "root": ["--pid", "--fork", "--mount-proc", "--kill-child"],
    "user": ["--map-current-user", "--keep-caps", "--pid", "--fork", "--mount-proc", "--kill-child"],
}

# prctl: the capabilities unshare --keep-caps leaves to programs this one starts.
PR_CAP_AMBIENT = 47
PR_CAP_AMBIENT_CLEAR_ALL = 4

SHARED_NOTE = (
    "run_in_pid_namespace: no PID namespace on this machine; this test sees every process"
    ' of the machine and runs under the CTest lock "processes"'
)


def probe():
    """The first mode that runs a program in a namespace here, or "none: WHY"."""
    why = []
    for mode in UNSHARE_FLAGS:
        try:
            done = subprocess.run(
                _unshare_command(mode, ["true"]),
                stdin=subprocess.DEVNULL,
                capture_output=True,
                timeout=30,
            )
        except (OSError, subprocess.SubprocessError) as error:
            why.append(f"{mode}: {error}")
            continue
        if done.returncode == 0:
            return mode
        said = done.stderr.decode(errors="replace").strip().splitlines()
        why.append(f"{mode}: {said[-1] if said else f'exit status {done.returncode}'}")
    return "none: " + ", ".join(why)


def _unshare_command(mode, command):
    unshare = shutil.which("unshare")
    if not unshare:
        raise FileNotFoundError("unshare (util-linux) is not on PATH")
    return [unshare, *UNSHARE_FLAGS[mode], sys.executable, os.path.abspath(__file__), "init",
            "--", *command]


def _wine_server_folder():
    """The folder where Wine finds the server of WINEPREFIX for this user: the one whose name
    the prefix keeps in its file "wineserver" (as Debian's Wine does), else /tmp/.wine-UID."""
    try:
        with open(os.path.join(os.environ["WINEPREFIX"], "wineserver"), encoding="utf-8") as f:
            name = f.read().strip()
        if name and "/" not in name:
            return os.path.join("/tmp", name)
    except OSError:
        pass
    return f"/tmp/.wine-{os.getuid()}"


def _private_wine_sockets():
    """Mounts an empty folder over the folder where Wine finds the server of the prefix, in
    the namespace's own mount table (unshare made it private); made first as Wine makes it.
    (A prefix whose "wineserver" file has not been written yet gets it from the first server,
    which the next test then finds: start one server for a new prefix before the tests.)"""
    if not os.environ.get("WINEPREFIX"):
        return
    folder = _wine_server_folder()
    os.makedirs(folder, mode=0o700, exist_ok=True)
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.mount(b"tmpfs", folder.encode(), b"tmpfs", 0, b"mode=0700") != 0:
        error = ctypes.get_errno()
        raise OSError(error, f"cannot mount a private {folder}: {os.strerror(error)}")


def _exec(command):
    """Runs `command` in this process, with the signal dispositions a shell would give it
    (Python ignores SIGPIPE and SIGXFSZ, and ignored signals outlive exec)."""
    for number in (signal.SIGPIPE, signal.SIGXFSZ):
        signal.signal(number, signal.SIG_DFL)
    try:
        os.execvp(command[0], command)
    except OSError as error:
        print(f"run_in_pid_namespace: {command[0]}: {error}", file=sys.stderr)
        os._exit(127)


def init(command):
    """Pid 1 of the namespace: runs `command` and returns its exit status."""
    _private_wine_sockets()
    child = os.fork()
    if child == 0:
        # The test runs with the rights of its user: no capabilities kept for it (user mode).
        ctypes.CDLL(None).prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0)
        _exec(command)
    # Pid 1 gets no signal it does not handle; pass the usual ones on to the test.
    for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(number, lambda received, _frame: os.kill(child, received))
    while True:
        try:
            pid, status = os.wait()
        except ChildProcessError:
            return 1
        if pid == child:
            if os.WIFSIGNALED(status):
                return 128 + os.WTERMSIG(status)
            return os.WEXITSTATUS(status)


def main(argv):
    if argv[1:] == ["probe"]:
        print(probe())
        return 0
    if len(argv) >= 4 and argv[2] == "--":
        mode, command = argv[1], argv[3:]
        if mode == "init":
            return init(command)
        if mode == "none":
            print(SHARED_NOTE, flush=True)
            _exec(command)
        if mode in UNSHARE_FLAGS:
            unshare = _unshare_command(mode, command)
            os.execv(unshare[0], unshare)
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
