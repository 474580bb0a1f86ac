"""Process bookkeeping: every process the benchmark starts, and what /proc tells of one."""

import os
import signal
import subprocess
import sys


def log(message):
    print(message, file=sys.stderr, flush=True)


class Failure(Exception):
    """The benchmark cannot go on."""


class Processes:
    """Every process the benchmark starts, so that each is ended by its pid."""

    def __init__(self):
        self.children = []  # subprocess.Popen
        self.loose_pids = set()  # grandchildren started by a helper

    def start(self, argv, **kwargs):
        process = subprocess.Popen(argv, **kwargs)
        self.children.append(process)
        return process

    def end(self, process):
        """Kills one child by its pid, waits for it and closes its pipes."""
        if process in self.children:
            self.children.remove(process)
        if process.poll() is None:
            try:
                process.kill()
            except OSError:
                pass
        try:
            process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            log(f"process {process.pid} did not end")
        for stream in (process.stdin, process.stdout, process.stderr):
            if stream is not None:
                try:
                    stream.close()
                except OSError:
                    pass

    def end_all(self):
        for pid in sorted(self.loose_pids):
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        self.loose_pids.clear()
        for process in reversed(list(self.children)):
            self.end(process)


def proc_entries():
    """The number of processes in /proc."""
    return sum(1 for name in os.listdir("/proc") if name.isdigit())


def read_status(pid):
    """The fields of /proc/PID/status (PID may also be "PID/task/TID")."""
    fields = {}
    with open(f"/proc/{pid}/status", encoding="utf-8") as status:
        for line in status:
            key, _, value = line.partition(":")
            fields[key] = value.strip()
    return fields


def kib(value):
    """KiB from a status value such as "1234 kB"."""
    return int(value.split()[0])


def open_descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def task_totals(pid):
    """CPU nanoseconds and context switches summed over the threads of `pid`.

    The run time comes from schedstat (nanoseconds); where the kernel keeps none, from the
    clock ticks of stat.
    """
    run_ns = 0
    ticks = 0
    switches = 0
    tick_ns = 1e9 / os.sysconf("SC_CLK_TCK")
    for tid in os.listdir(f"/proc/{pid}/task"):
        base = f"/proc/{pid}/task/{tid}"
        try:
            with open(f"{base}/schedstat", encoding="utf-8") as schedstat:
                run_ns += int(schedstat.read().split()[0])
        except (OSError, ValueError, IndexError):
            pass
        try:
            with open(f"{base}/stat", encoding="utf-8") as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
            ticks += int(fields[11]) + int(fields[12])  # utime, stime
            status = read_status(f"{pid}/task/{tid}")
            switches += int(status["voluntary_ctxt_switches"])
            switches += int(status["nonvoluntary_ctxt_switches"])
        except (OSError, KeyError, IndexError, ValueError):
            pass
    return {"run_ns": run_ns, "tick_ns": ticks * tick_ns, "switches": switches}


def run_with_processes(body):
    """Runs `body(processes)` and ends every process it started, by its pid, however it ends;
    a SIGTERM ends the run the same way. The exit status: 0, or 1 after a `Failure`."""
    processes = Processes()

    def interrupted(signum, _frame):
        raise SystemExit(128 + signum)

    signal.signal(signal.SIGTERM, interrupted)
    try:
        body(processes)
    except Failure as failure:
        log(f"benchmark failed: {failure}")
        return 1
    finally:
        processes.end_all()
    return 0
