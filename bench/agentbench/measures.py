"""The measurements: per-scan cost against the floors, idle cost, memory, start-up and sizes.

Each returns plain values for the report; every process it starts is registered with the
Processes it is given and, except on failure, ended before it returns.
"""

import os
import random
import shutil
import statistics
import subprocess
import tempfile
import time

from hostkit.pipes import PipeReader

from .pipes import Agent, LineChild, read_answer
from .processes import Failure, kib, log, proc_entries, read_status, task_totals
from .psutil_worker import find_psutil_python, worker_command

TIMEOUT_S = 120.0
# The agent scans this often while idle with detection on and no game playing.
IDLE_SCAN_INTERVAL_S = 10.0
FLOOR_WALKS = 5
WINE_TIMEOUT_S = 300.0

# Names for idle Windows processes: ordinary system programs, none catalogued.
WINDOWS_IDLE_NAMES = (
    "svchost.exe", "conhost.exe", "RuntimeBroker.exe", "dllhost.exe", "ctfmon.exe",
    "sihost.exe", "taskhostw.exe", "SearchHost.exe", "audiodg.exe", "spoolsv.exe",
)


def round_size(estimate_ns, round_ns, most):
    return max(5, min(most, int(round_ns / max(estimate_ns, 1))))


def interleaved_rounds(kinds, rounds, round_ns, most):
    """Per-operation wall and CPU times (ns) of each kind, measured in interleaved rounds.

    kinds maps a name to (run, pid): run(count) performs the operation `count` times and
    returns the nanoseconds taken; pid is the process that does the work, whose CPU time
    (all its threads) is read around each run, or None. Each round runs every kind once, in
    an order that changes from round to round, so that drifts of the machine's load fall on
    all of them alike.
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


def start_idle_processes(floor, processes, extra):
    """Has the floor helper run `extra` idle children; returns how many processes /proc lists."""
    answer = floor.ask(f"idle {extra}")
    if not answer.startswith("pids"):
        raise Failure(f"could not start {extra} idle processes")
    processes.loose_pids = {int(pid) for pid in answer.split()[1:]}
    return proc_entries()


def native_scans(args, processes):
    """Per-scan cost of the agent, the comm and stat floors and the psutil loop, at each size
    of args.native_sizes. Returns the rows and psutil's version (None without psutil)."""
    floor = LineChild(processes, [args.scan_floor], TIMEOUT_S)
    agent = Agent(processes, args.agent, TIMEOUT_S)
    agent.detect()
    kinds = {
        "agent": (agent.scans, agent.pid),
        "comm": (lambda count: floor.timed(f"comm {count}"), floor.process.pid),
        "stat": (lambda count: floor.timed(f"stat {count}"), floor.process.pid),
    }
    if args.baseline_agent:
        baseline = Agent(processes, args.baseline_agent, TIMEOUT_S)
        baseline.detect()
        kinds["baseline"] = (baseline.scans, baseline.pid)
    python, version = find_psutil_python()
    if python is None:
        log("psutil: no Python on PATH imports psutil; its column is left out")
    else:
        log(f"psutil {version}: {' '.join(python)}")
        worker = LineChild(processes, worker_command(python, args.catalog), TIMEOUT_S)
        kinds["psutil"] = (lambda count: worker.timed(f"scan {count}"), worker.process.pid)

    rows = []
    for extra in args.native_sizes:
        walked = start_idle_processes(floor, processes, extra)
        log(f"native, {extra} extra idle processes ({walked} in /proc)...")
        times, counts = interleaved_rounds(kinds, args.rounds, args.round_ms * 1e6, 2000)
        rows.append({"extra": extra, "walked": walked, "times": times, "counts": counts})
    start_idle_processes(floor, processes, 0)
    agent.close()
    if args.baseline_agent:
        baseline.close()
    return rows, version


def idle_cost(args, processes, program):
    """CPU and wake-ups of a fresh agent with detection on, no lines and args.idle_extra idle
    processes to scan; nothing else of the benchmark runs meanwhile."""
    floor = LineChild(processes, [args.scan_floor], TIMEOUT_S)
    walked = start_idle_processes(floor, processes, args.idle_extra)
    agent = Agent(processes, program, TIMEOUT_S)
    agent.detect()
    log(f"idle agent, {args.idle_extra} extra idle processes: {args.idle_seconds:.0f} s...")
    before = task_totals(agent.pid)
    started = time.monotonic()
    time.sleep(args.idle_seconds)
    after = task_totals(agent.pid)
    elapsed = time.monotonic() - started
    agent.close()
    # What walking the names alone would cost at the same cadence, from the CPU time of a few
    # comm floor walks over the same processes.
    floor_before = task_totals(floor.process.pid)["run_ns"]
    floor.timed(f"comm {FLOOR_WALKS}")
    floor_walk_ns = (task_totals(floor.process.pid)["run_ns"] - floor_before) / FLOOR_WALKS
    start_idle_processes(floor, processes, 0)
    processes.end(floor.process)
    run_ns = after["run_ns"] - before["run_ns"]
    source = "schedstat"
    if run_ns <= 0:
        run_ns = after["tick_ns"] - before["tick_ns"]
        source = "clock ticks"
    return {
        "cpu_percent": 100.0 * run_ns / (elapsed * 1e9),
        "cpu_ms": run_ns / 1e6,
        "wakeups": (after["switches"] - before["switches"]) / elapsed,
        "floor_percent": 100.0 * floor_walk_ns / (IDLE_SCAN_INTERVAL_S * 1e9),
        "interval_s": IDLE_SCAN_INTERVAL_S,
        "seconds": elapsed,
        "extra": args.idle_extra,
        "walked": walked,
        "source": source,
    }


def memory(args, processes):
    """Peak resident memory of a fresh agent, then after args.memory_lines lines."""
    agent = Agent(processes, args.agent, TIMEOUT_S)
    # "hello" comes before the reader thread starts: wait for the thread, then a little more.
    deadline = time.monotonic() + TIMEOUT_S
    while int(read_status(agent.pid)["Threads"]) < 2:
        if time.monotonic() > deadline:
            raise Failure("the agent started no reader thread")
        time.sleep(0.01)
    time.sleep(0.2)
    after_start = read_status(agent.pid)
    agent.detect()
    # One burst: the lines wait in the agent's queue while it scans.
    agent.scans(args.memory_lines)
    after_lines = read_status(agent.pid)
    agent.close()
    return {"start_hwm": kib(after_start["VmHWM"]), "start_rss": kib(after_start["VmRSS"]),
            "lines_hwm": kib(after_lines["VmHWM"]), "lines_rss": kib(after_lines["VmRSS"])}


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
    reader = PipeReader(os.fdopen(out_read, "rb", buffering=0))
    try:
        read_answer(reader, TIMEOUT_S)
        end = time.perf_counter_ns()
    finally:
        os.close(in_write)
        os.waitpid(pid, 0)
        reader.close()
    return end - start


def startup(args):
    """Median start-up to the first line of the agent and of a program that only writes one."""
    agent_ns, floor_ns = [], []
    for _ in range(args.starts):
        agent_ns.append(spawn_to_first_line([args.agent]))
        floor_ns.append(spawn_to_first_line([args.scan_floor, "hello"]))
    return {"agent": statistics.median(agent_ns), "floor": statistics.median(floor_ns)}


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


def sizes(args):
    found = {"native": stripped_size(args.agent, ["strip"])}
    if args.windows_agent:
        found["windows"] = stripped_size(args.windows_agent,
                                         ["x86_64-w64-mingw32-strip", "strip"])
    return found


def wine_scans(args, processes, wine):
    """Per-scan cost of the Windows agent under Wine against the bare toolhelp walk, with
    args.wine_sizes extra Windows processes."""
    with tempfile.TemporaryDirectory(prefix="agent-bench-") as scratch:
        copies = []
        for name in WINDOWS_IDLE_NAMES:
            copy = os.path.join(scratch, name)
            shutil.copyfile(args.toolhelp_walk, copy)
            copies.append(copy)
        walk = LineChild(processes, [wine, args.toolhelp_walk], WINE_TIMEOUT_S)
        agent = Agent(processes, args.windows_agent, WINE_TIMEOUT_S, emulator=wine)
        agent.detect()

        def entries():
            return int(walk.ask("walk 1").split()[1])

        def idle_listed():
            names = walk.ask("names").split("/")
            return sum(1 for name in names if name in WINDOWS_IDLE_NAMES)

        # Wine runs an svchost.exe of its own.
        already = idle_listed()
        idle = []
        rows = []
        for extra in args.wine_sizes:
            while len(idle) < extra:
                copy = copies[len(idle) % len(copies)]
                idle.append(processes.start([wine, copy, "idle"], stdin=subprocess.DEVNULL,
                                            stdout=subprocess.DEVNULL,
                                            stderr=subprocess.DEVNULL))
            # Wine starts its programs in the background: wait until the walk sees them. Its
            # own processes come and go (winemenubuilder.exe ends a while after the prefix
            # starts), so only the idle programs are counted.
            deadline = time.monotonic() + WINE_TIMEOUT_S
            while idle_listed() < already + extra:
                if time.monotonic() > deadline:
                    raise Failure(f"Wine did not start {extra} idle programs")
                time.sleep(0.5)
            walked = entries()
            log(f"Wine, {extra} extra Windows processes ({walked} listed)...")
            times, counts = interleaved_rounds(
                {"agent": (agent.scans, None),
                 "walk": (lambda count: walk.timed(f"walk {count}"), None)},
                args.rounds, args.round_ms * 1e6, 500)
            rows.append({"extra": extra, "walked": walked, "times": times, "counts": counts})
        agent.close()
        for process in idle:
            processes.end(process)
        processes.end(walk.process)
    return rows
