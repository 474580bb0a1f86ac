#!/usr/bin/env python3
"""Agent benchmark: what the agent costs a machine, seen from outside the process.

Measures in one run and prints Markdown tables:

* per-scan cost: the agent with detection on is sent L lines in a burst (each line
  brings one scan and one "diag" line); the time to the L-th "diag" line divided by L.
  Beside it, in interleaved rounds, the floor (the bare /proc walk with one small read
  per process, timed inside scan_floor) and the loop a host developer would write with
  psutil, at 0, 500 and 2,000 extra idle processes;
* idle cost: CPU time and wake-ups of an agent with detection on and no lines;
* memory: peak resident memory after start and after 10,000 lines;
* start-up: time from process start to the "hello" line, beside a program that writes
  one line and nothing else;
* sizes of the native binary and the Windows .exe, stripped;
* under Wine (when the Windows build is given): the per-scan cost of the .exe against
  the bare toolhelp walk, with 0, 50 and 200 extra Windows processes.

Every process it starts is ended by its pid before it returns, on failure too. Idle
processes are named like ordinary desktop programs, never like catalogued games.

Usage: agent_benchmark.py --agent BIN --scan-floor BIN --catalog games.json
           [--windows-agent EXE --toolhelp-walk EXE] [--quick]
scripts/bench.sh builds everything and runs it with the right arguments.
"""

import argparse
import json
import os
import platform
import random
import re
import select
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

NATIVE_SIZES = (0, 500, 2000)
WINE_SIZES = (0, 50, 200)

CONFIG_LINE = b'{"kind":"config","detect":true}\n'
# A malformed line: ignored as a command, yet it brings one scan.
SCAN_LINE = b"x\n"
DIAG_MARK = b'"kind":"diag"'
HELLO_MARK = b'"kind":"hello"'

# Targets of the native build.
TARGET_SCAN_RATIO = 1.3
TARGET_IDLE_CPU_PERCENT = 0.05
TARGET_PEAK_RSS_KIB = 3 * 1024
TARGET_START_MS = 5.0
TARGET_EXE_BYTES = 1024 * 1024

# Names for idle Windows processes: ordinary system programs, none catalogued.
WINDOWS_IDLE_NAMES = (
    "svchost.exe", "conhost.exe", "RuntimeBroker.exe", "dllhost.exe", "ctfmon.exe",
    "sihost.exe", "taskhostw.exe", "SearchHost.exe", "audiodg.exe", "spoolsv.exe",
)

TIMEOUT_S = 120.0
WINE_TIMEOUT_S = 300.0


def log(message):
    print(message, file=sys.stderr, flush=True)


class Failure(Exception):
    """The benchmark cannot go on."""


# --- processes --------------------------------------------------------------------------


class Processes:
    """Every process the benchmark starts, so that each is ended by its pid."""

    def __init__(self):
        self.children = []  # subprocess.Popen
        self.loose_pids = set()  # grandchildren started by a helper

    def start(self, argv, **kwargs):
        process = subprocess.Popen(argv, **kwargs)
        self.children.append(process)
        return process

    def forget(self, process):
        if process in self.children:
            self.children.remove(process)

    def end_all(self):
        for pid in sorted(self.loose_pids):
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        self.loose_pids.clear()
        for process in reversed(self.children):
            if process.poll() is None:
                try:
                    process.kill()
                except OSError:
                    pass
            try:
                process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                log(f"process {process.pid} did not end")
            for stream in (process.stdin, process.stdout):
                if stream is not None:
                    try:
                        stream.close()
                    except OSError:
                        pass
        self.children.clear()


class LineChild:
    """A child spoken to one line at a time: a command out, one answer line back."""

    def __init__(self, processes, argv, timeout, env=None):
        self.timeout = timeout
        self.process = processes.start(
            argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
            env=env, bufsize=0)
        self.reader = LineReader(self.process.stdout.fileno(), timeout)

    def ask(self, command):
        self.process.stdin.write(command.encode() + b"\n")
        return self.reader.line().decode().strip()


class LineReader:
    """Lines from a pipe, read in large chunks, each wait bounded by a deadline."""

    def __init__(self, fd, timeout):
        self.fd = fd
        self.timeout = timeout
        self.pending = b""

    def _fill(self, deadline):
        remaining = deadline - time.monotonic()
        if remaining <= 0:
            raise Failure("no answer before the deadline")
        ready, _, _ = select.select([self.fd], [], [], remaining)
        if not ready:
            raise Failure("no answer before the deadline")
        chunk = os.read(self.fd, 1 << 16)
        if not chunk:
            raise Failure("the child closed its output")
        self.pending += chunk

    def line(self):
        deadline = time.monotonic() + self.timeout
        while b"\n" not in self.pending:
            self._fill(deadline)
        line, self.pending = self.pending.split(b"\n", 1)
        return line

    def count_marked_lines(self, mark, wanted):
        """Reads until `wanted` lines holding `mark` have come; returns when the last did."""
        deadline = time.monotonic() + self.timeout
        seen = 0
        while True:
            if b"\n" in self.pending:
                *lines, self.pending = self.pending.split(b"\n")
                for line in lines:
                    if mark in line:
                        seen += 1
                if seen >= wanted:
                    return time.perf_counter_ns()
            self._fill(deadline)


class Agent:
    """One agent process with detection switched on."""

    def __init__(self, processes, argv, timeout):
        self.process = processes.start(
            argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
            bufsize=0)
        self.reader = LineReader(self.process.stdout.fileno(), timeout)
        if HELLO_MARK not in self.reader.line():
            raise Failure("the agent did not say hello")

    def detect(self):
        self.process.stdin.write(CONFIG_LINE)
        self.reader.count_marked_lines(DIAG_MARK, 1)

    def scans(self, count):
        """Nanoseconds from a burst of `count` lines to the count-th "diag" line."""
        burst = SCAN_LINE * count
        start = time.perf_counter_ns()
        self.process.stdin.write(burst)
        end = self.reader.count_marked_lines(DIAG_MARK, count)
        return end - start

    def close(self):
        self.process.stdin.close()
        self.process.wait(timeout=60)


# --- measures ---------------------------------------------------------------------------


def proc_entries():
    return sum(1 for name in os.listdir("/proc") if name.isdigit())


def round_size(estimate_ns, round_ns, most):
    return max(5, min(most, int(round_ns / max(estimate_ns, 1))))


def interleaved_rounds(kinds, rounds, round_ns, most):
    """Per-operation wall and CPU times (ns) of each kind, measured in interleaved rounds.

    kinds maps a name to (run, pid): run(count) performs the operation `count` times and
    returns the nanoseconds taken; pid is the process that does the work, whose CPU time
    (all its threads) is read around each run. Each round runs every kind once, in an order
    that changes from round to round, so that drifts of the machine's load fall on all of
    them alike.
    """
    names = list(kinds)
    counts = {}
    for name in names:  # warm-up, then the size of a turn from the faster of two tries
        run, _ = kinds[name]
        run(2)
        counts[name] = round_size(min(run(3), run(3)) / 3, round_ns, most)
    wall = {name: [] for name in names}
    cpu = {name: [] for name in names}
    order_source = random.Random(6)
    for _ in range(rounds):
        order = names[:]
        order_source.shuffle(order)
        for name in order:
            run, pid = kinds[name]
            before = task_totals(pid)["run_ns"] if pid else 0
            wall[name].append(run(counts[name]) / counts[name])
            if pid:
                cpu[name].append((task_totals(pid)["run_ns"] - before) / counts[name])
    return {"wall": wall, "cpu": cpu}, counts


def paired_ratio(numerator, denominator):
    """Median of the per-round ratios: each pair was measured in the same round."""
    return statistics.median(a / b for a, b in zip(numerator, denominator))


def read_status(pid):
    fields = {}
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            key, _, value = line.partition(":")
            fields[key] = value.strip()
    return fields


def kib(value):
    return int(value.split()[0])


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
            with open(f"{base}/schedstat") as schedstat:
                run_ns += int(schedstat.read().split()[0])
        except (OSError, ValueError, IndexError):
            pass
        try:
            with open(f"{base}/stat") as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
            ticks += int(fields[11]) + int(fields[12])  # utime, stime
            status = read_status(f"{pid}/task/{tid}")
            switches += int(status["voluntary_ctxt_switches"])
            switches += int(status["nonvoluntary_ctxt_switches"])
        except (OSError, KeyError, IndexError, ValueError):
            pass
    return {"run_ns": run_ns, "tick_ns": ticks * tick_ns, "switches": switches}


def spawn_to_first_line(argv):
    """Nanoseconds from the start of `argv` to its first line of output."""
    in_read, in_write = os.pipe()
    out_read, out_write = os.pipe()
    actions = [
        (os.POSIX_SPAWN_DUP2, in_read, 0),
        (os.POSIX_SPAWN_DUP2, out_write, 1),
        (os.POSIX_SPAWN_CLOSE, in_write),
        (os.POSIX_SPAWN_CLOSE, out_read),
    ]
    start = time.perf_counter_ns()
    pid = os.posix_spawn(argv[0], argv, os.environ, file_actions=actions)
    os.close(in_read)
    os.close(out_write)
    try:
        reader = LineReader(out_read, TIMEOUT_S)
        reader.line()
        end = time.perf_counter_ns()
    finally:
        os.close(in_write)
        os.waitpid(pid, 0)
        os.close(out_read)
    return end - start


# --- psutil -----------------------------------------------------------------------------


def catalog_names(catalog_path):
    with open(catalog_path, encoding="utf-8") as catalog:
        document = json.load(catalog)
    return sorted({name.strip().lower() for game in document["games"]
                   for name in game["executableNames"]})


def psutil_worker(catalog_path):
    """Answers "scan COUNT" with the nanoseconds COUNT psutil loops take."""
    import psutil  # pylint: disable=import-outside-toplevel

    names = frozenset(catalog_names(catalog_path))

    def scan():
        # What a host would write: every process with its name and creation time, the
        # names compared with the catalog's.
        found = []
        for process in psutil.process_iter(["name", "create_time"]):
            name = process.info["name"]
            if not name:
                continue
            key = name.lower()
            if not key.endswith(".exe"):
                key += ".exe"
            if key in names:
                found.append((process.pid, process.info["create_time"]))
        return found

    for line in sys.stdin:
        count = int(line.split()[1])
        matches = 0
        start = time.perf_counter_ns()
        for _ in range(count):
            matches += len(scan())
        elapsed = time.perf_counter_ns() - start
        print(elapsed, matches, flush=True)


def psutil_interpreters():
    """Commands that may start a Python with psutil: this one, those on PATH, then the one
    a bare environment finds."""
    candidates = [[sys.executable]]
    for directory in os.environ.get("PATH", "").split(os.pathsep):
        try:
            entries = sorted(os.listdir(directory))
        except OSError:
            continue
        for entry in entries:
            path = os.path.join(directory, entry)
            if re.fullmatch(r"python3(\.\d+)?", entry) and os.access(path, os.X_OK):
                candidates.append([path])
    env = shutil.which("env")
    if env:
        candidates.append([env, "-i", "python3"])
    return candidates


def find_psutil_python():
    seen = set()
    for command in psutil_interpreters():
        key = tuple(os.path.realpath(part) if i == 0 else part for i, part in enumerate(command))
        if key in seen:
            continue
        seen.add(key)
        try:
            probe = subprocess.run(command + ["-c", "import psutil; print(psutil.__version__)"],
                                   capture_output=True, timeout=30, check=False)
        except (OSError, subprocess.TimeoutExpired):
            continue
        if probe.returncode == 0:
            return command, probe.stdout.decode().strip()
    return None, None


# --- native -----------------------------------------------------------------------------


def measure_native_scans(args, processes):
    floor = LineChild(processes, [args.scan_floor], TIMEOUT_S)
    agent = Agent(processes, [args.agent], TIMEOUT_S)
    agent.detect()

    def floor_walks(count):
        return int(floor.ask(f"walk {count}").split()[0])

    kinds = {"agent": (agent.scans, agent.process.pid), "floor": (floor_walks, floor.process.pid)}
    python, version = find_psutil_python()
    if python is None:
        log("psutil: no Python on PATH imports psutil; its column is left out")
    else:
        log(f"psutil {version}: {' '.join(python)}")
        worker = LineChild(processes, python + [os.path.abspath(__file__), "--psutil-worker",
                                                "--catalog", args.catalog], TIMEOUT_S)
        kinds["psutil"] = (lambda count: int(worker.ask(f"scan {count}").split()[0]),
                           worker.process.pid)

    results = []
    for extra in args.native_sizes:
        answer = floor.ask(f"idle {extra}")
        if not answer.startswith("pids"):
            raise Failure(f"could not start {extra} idle processes")
        processes.loose_pids = {int(pid) for pid in answer.split()[1:]}
        walked = proc_entries()
        log(f"native, {extra} extra idle processes ({walked} in /proc)...")
        times, counts = interleaved_rounds(kinds, args.rounds, args.round_ms * 1e6, 2000)
        results.append({"extra": extra, "walked": walked, "times": times, "counts": counts})
    floor.ask("idle 0")
    processes.loose_pids = set()
    agent.close()
    return results, version


def measure_memory(args, processes):
    agent = Agent(processes, [args.agent], TIMEOUT_S)
    # "hello" comes before the reader thread starts: wait for the thread, then a little more.
    deadline = time.monotonic() + TIMEOUT_S
    while int(read_status(agent.process.pid)["Threads"]) < 2:
        if time.monotonic() > deadline:
            raise Failure("the agent started no reader thread")
        time.sleep(0.01)
    time.sleep(0.2)
    after_start = read_status(agent.process.pid)
    agent.detect()
    # One burst: the lines wait in the agent's queue while it scans.
    agent.scans(args.memory_lines)
    after_lines = read_status(agent.process.pid)
    agent.close()
    return {"start_hwm": kib(after_start["VmHWM"]), "start_rss": kib(after_start["VmRSS"]),
            "lines_hwm": kib(after_lines["VmHWM"]), "lines_rss": kib(after_lines["VmRSS"])}


def measure_startup(args):
    agent_ns, floor_ns = [], []
    for _ in range(args.starts):
        agent_ns.append(spawn_to_first_line([args.agent]))
        floor_ns.append(spawn_to_first_line([args.scan_floor, "hello"]))
    return {"agent": statistics.median(agent_ns), "floor": statistics.median(floor_ns)}


def measure_idle(args, processes, work_meanwhile):
    """CPU and wake-ups of an idle agent with detection on; runs `work_meanwhile` during the
    wait, which only shares the machine with it."""
    agent = Agent(processes, [args.agent], TIMEOUT_S)
    agent.detect()
    before = task_totals(agent.process.pid)
    started = time.monotonic()
    log(f"idle agent: {args.idle_seconds:.0f} s...")
    extra = work_meanwhile()
    time.sleep(max(0.0, args.idle_seconds - (time.monotonic() - started)))
    after = task_totals(agent.process.pid)
    elapsed = time.monotonic() - started
    agent.close()
    run_ns = after["run_ns"] - before["run_ns"]
    source = "schedstat"
    if run_ns <= 0:
        run_ns = after["tick_ns"] - before["tick_ns"]
        source = "clock ticks"
    return {
        "cpu_percent": 100.0 * run_ns / (elapsed * 1e9),
        "cpu_ms": run_ns / 1e6,
        "wakeups": (after["switches"] - before["switches"]) / elapsed,
        "seconds": elapsed,
        "source": source,
    }, extra


def stripped_size(path, strip_names):
    """Size of `path` as built and after stripping a copy with the first tool found."""
    built = os.path.getsize(path)
    for name in strip_names:
        tool = shutil.which(name)
        if tool is None:
            continue
        with tempfile.TemporaryDirectory() as scratch:
            copy = os.path.join(scratch, os.path.basename(path))
            shutil.copyfile(path, copy)
            if subprocess.run([tool, copy], check=False).returncode == 0:
                return built, os.path.getsize(copy)
    return built, None


# --- Wine -------------------------------------------------------------------------------


def measure_wine_scans(args, processes):
    wine = shutil.which(args.wine)
    if wine is None:
        log(f"{args.wine} not found; the Wine table is left out")
        return None
    with tempfile.TemporaryDirectory(prefix="agent-bench-") as scratch:
        copies = []
        for name in WINDOWS_IDLE_NAMES:
            copy = os.path.join(scratch, name)
            shutil.copyfile(args.toolhelp_walk, copy)
            copies.append(copy)
        walk = LineChild(processes, [wine, args.toolhelp_walk], WINE_TIMEOUT_S)
        agent = Agent(processes, [wine, args.windows_agent], WINE_TIMEOUT_S)
        agent.detect()

        def walks(count):
            return int(walk.ask(f"walk {count}").split()[0])

        def entries():
            return int(walk.ask("walk 1").split()[1])

        base = entries()
        idle = []
        results = []
        for extra in args.wine_sizes:
            while len(idle) < extra:
                copy = copies[len(idle) % len(copies)]
                process = processes.start([wine, copy, "idle"], stdin=subprocess.DEVNULL,
                                          stdout=subprocess.DEVNULL,
                                          stderr=subprocess.DEVNULL)
                idle.append(process)
            # Wine starts its programs in the background: wait until the walk sees them.
            deadline = time.monotonic() + WINE_TIMEOUT_S
            while entries() < base + extra:
                if time.monotonic() > deadline:
                    raise Failure(f"Wine did not start {extra} idle programs")
                time.sleep(0.5)
            walked = entries()
            log(f"Wine, {extra} extra Windows processes ({walked} listed)...")
            times, counts = interleaved_rounds({"agent": (agent.scans, None),
                                                "walk": (walks, None)},
                                               args.rounds, args.round_ms * 1e6, 500)
            results.append({"extra": extra, "walked": walked, "times": times, "counts": counts})
        agent.close()
        for process in idle:
            process.kill()
            process.wait(timeout=60)
            processes.forget(process)
    return results


# --- report -----------------------------------------------------------------------------


def us(ns):
    return f"{ns / 1000:,.0f}" if ns >= 10_000 else f"{ns / 1000:,.1f}"


def verdict(met):
    return "met" if met else "**missed**"


def load_average():
    with open("/proc/loadavg") as loadavg:
        return " ".join(loadavg.read().split()[:3])


LOAD_AT_START = load_average()


def machine_description():
    model = "unknown CPU"
    try:
        with open("/proc/cpuinfo") as cpuinfo:
            for line in cpuinfo:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    return (f"{os.cpu_count()} × {model}, Linux {platform.release()}; load average "
            f"{LOAD_AT_START} at the start of the run, {load_average()} at its end")


def print_native(native, psutil_version, args):
    """Prints the native per-scan table; returns the worst agent-to-floor ratio."""
    print("\n## Per-scan cost, native (Linux)\n")
    has_psutil = "psutil" in native[0]["times"]["wall"]
    header = ["extra idle processes", "processes walked", "agent µs/scan", "floor µs/walk"]
    if has_psutil:
        header.append("psutil µs/loop")
    header += ["agent ÷ floor", "agent ÷ floor, CPU"]
    if has_psutil:
        header += ["psutil ÷ floor", "psutil ÷ agent"]
    print("| " + " | ".join(header) + " |")
    print("|" + "---:|" * len(header))
    worst = 0.0
    for row in native:
        wall = row["times"]["wall"]
        cpu = row["times"]["cpu"]
        agent_ratio = paired_ratio(wall["agent"], wall["floor"])
        worst = max(worst, agent_ratio)
        cells = [f"{row['extra']:,}", f"{row['walked']:,}",
                 us(statistics.median(wall["agent"])), us(statistics.median(wall["floor"]))]
        if has_psutil:
            cells.append(us(statistics.median(wall["psutil"])))
        cells.append(f"{agent_ratio:.2f}")
        cells.append(f"{paired_ratio(cpu['agent'], cpu['floor']):.2f}")
        if has_psutil:
            cells.append(f"{paired_ratio(wall['psutil'], wall['floor']):.2f}")
            cells.append(f"{paired_ratio(wall['psutil'], wall['agent']):.2f}")
        print("| " + " | ".join(cells) + " |")
    print(f"\nWall-clock medians of {args.rounds} interleaved rounds; ratios are medians of the "
          "per-round ratios. The CPU ratio counts the CPU time of the agent's threads against "
          "the floor's. Lines per agent round: "
          + ", ".join(f"{row['counts']['agent']} ({row['extra']:,} extra)" for row in native)
          + (f". psutil {psutil_version}." if has_psutil else
             ". psutil: not found on this machine."))
    return worst


def print_wine(wine):
    print("\n## Per-scan cost under Wine (Windows build)\n")
    print("| extra Windows processes | processes listed | agent µs/scan "
          "| toolhelp walk µs | agent ÷ walk |")
    print("|---:|---:|---:|---:|---:|")
    for row in wine:
        times = row["times"]["wall"]
        print(f"| {row['extra']:,} | {row['walked']:,} | "
              f"{us(statistics.median(times['agent']))} | "
              f"{us(statistics.median(times['walk']))} | "
              f"{paired_ratio(times['agent'], times['walk']):.2f} |")
    print("\nWine's figures are not Windows' figures: under Wine a process snapshot is a "
          "round trip to wineserver, and the processes listed are those of one Wine prefix.")


def print_footprint(worst, idle, memory, startup, sizes, args):
    print("\n## Footprint\n")
    print("| measure | value | target | |")
    print("|---|---:|---:|---|")
    if worst is not None:
        print(f"| per-scan cost, worst ratio to the floor | {worst:.2f} × "
              f"| ≤ {TARGET_SCAN_RATIO} × | {verdict(worst <= TARGET_SCAN_RATIO)} |")
    if idle is not None:
        met = idle["cpu_percent"] < TARGET_IDLE_CPU_PERCENT
        print(f"| idle CPU, detection on, no lines ({idle['seconds']:.0f} s) "
              f"| {idle['cpu_percent']:.4f} % of one core ({idle['cpu_ms']:.1f} ms) "
              f"| < {TARGET_IDLE_CPU_PERCENT} % | {verdict(met)} |")
        print(f"| idle wake-ups (context switches, all threads) | {idle['wakeups']:.1f} /s "
              "| | |")
    if memory is not None:
        print(f"| peak resident memory after start | {memory['start_hwm'] / 1024:.2f} MiB "
              f"| < 3 MiB | {verdict(memory['start_hwm'] < TARGET_PEAK_RSS_KIB)} |")
        print(f"| peak resident memory after {args.memory_lines:,} lines "
              f"| {memory['lines_hwm'] / 1024:.2f} MiB | < 3 MiB "
              f"| {verdict(memory['lines_hwm'] < TARGET_PEAK_RSS_KIB)} |")
    if startup is not None:
        met = startup["agent"] / 1e6 < TARGET_START_MS
        print(f"| start-up to \"hello\" (median of {args.starts}) "
              f"| {startup['agent'] / 1e6:.2f} ms | < {TARGET_START_MS:.0f} ms | {verdict(met)} |")
        print(f"| start-up of a program that only writes one line "
              f"| {startup['floor'] / 1e6:.2f} ms | | |")
    native_built, native_stripped = sizes["native"]
    print(f"| native binary, stripped (as built) | {kib_text(native_stripped)} "
          f"({kib_text(native_built)}) | | |")
    if "windows" in sizes:
        exe_built, exe_stripped = sizes["windows"]
        met = exe_stripped is not None and exe_stripped < TARGET_EXE_BYTES
        print(f"| Windows .exe, static, stripped (as built) | {kib_text(exe_stripped)} "
              f"({kib_text(exe_built)}) | < 1 MiB | {verdict(met)} |")
    if idle is not None:
        print(f"\nIdle CPU from {idle['source']}.")
    print(f"\nMachine: {machine_description()}.")


def kib_text(size):
    return "n/a" if size is None else f"{size / 1024:,.0f} KiB"


# --- main -------------------------------------------------------------------------------


def parse_arguments():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--agent", help="the native agent")
    parser.add_argument("--scan-floor", help="the native floor helper")
    parser.add_argument("--catalog", required=True, help="the catalog document (games.json)")
    parser.add_argument("--windows-agent", help="the Windows agent (.exe), run under Wine")
    parser.add_argument("--toolhelp-walk", help="the Windows floor helper (.exe)")
    parser.add_argument("--wine", default="wine", help="the program that runs Windows programs")
    parser.add_argument("--quick", action="store_true", help="fewer rounds, a shorter idle wait")
    parser.add_argument("--rounds", type=int, help="interleaved rounds per size")
    parser.add_argument("--round-ms", type=float, default=100.0,
                        help="length of one kind's turn in a round")
    parser.add_argument("--idle-seconds", type=float, help="length of the idle measure")
    parser.add_argument("--starts", type=int, help="starts for the start-up median")
    parser.add_argument("--memory-lines", type=int, default=10_000)
    parser.add_argument("--native-sizes", type=int, nargs="+", default=list(NATIVE_SIZES),
                        help="extra idle processes, natively")
    parser.add_argument("--wine-sizes", type=int, nargs="+", default=list(WINE_SIZES),
                        help="extra idle Windows processes, under Wine")
    parser.add_argument("--parts", nargs="+", choices=("scans", "footprint", "wine"),
                        default=["scans", "footprint", "wine"], help="what to measure")
    parser.add_argument("--psutil-worker", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.psutil_worker:
        return args
    if not args.agent or not args.scan_floor:
        parser.error("--agent and --scan-floor are needed")
    if bool(args.windows_agent) != bool(args.toolhelp_walk):
        parser.error("--windows-agent and --toolhelp-walk go together")
    if args.rounds is None:
        args.rounds = 10 if args.quick else 40
    if args.idle_seconds is None:
        args.idle_seconds = 10.0 if args.quick else 60.0
    if args.starts is None:
        args.starts = 40 if args.quick else 200
    return args


def main():
    args = parse_arguments()
    if args.psutil_worker:
        psutil_worker(args.catalog)
        return 0
    processes = Processes()

    def interrupted(signum, _frame):
        raise SystemExit(128 + signum)

    signal.signal(signal.SIGTERM, interrupted)
    try:
        native, psutil_version = None, None
        if "scans" in args.parts:
            native, psutil_version = measure_native_scans(args, processes)
        idle = memory = startup = None
        if "footprint" in args.parts:

            def meanwhile():
                log("memory and start-up...")
                return measure_memory(args, processes), measure_startup(args)

            idle, (memory, startup) = measure_idle(args, processes, meanwhile)
        sizes = {"native": stripped_size(args.agent, ["strip"])}
        wine = None
        if args.windows_agent:
            sizes["windows"] = stripped_size(args.windows_agent,
                                             ["x86_64-w64-mingw32-strip", "strip"])
            if "wine" in args.parts:
                wine = measure_wine_scans(args, processes)
        worst = None
        if native:
            worst = print_native(native, psutil_version, args)
        if wine:
            print_wine(wine)
        print_footprint(worst, idle, memory, startup, sizes, args)
    except Failure as failure:
        log(f"benchmark failed: {failure}")
        return 1
    finally:
        processes.end_all()
    return 0


if __name__ == "__main__":
    sys.exit(main())
