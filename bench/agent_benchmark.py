#!/usr/bin/env python3
"""Agent benchmark: what the agent costs a machine, seen from outside the process.

Measures in one run and prints Markdown tables:

* per-scan cost: the agent with detection on is sent L lines in a burst (each line
  brings one scan and one "diag" line); the time to the L-th "diag" line divided by L.
  Beside it, in interleaved rounds, the comm floor (the bare /proc walk reading only each
  process's name), the stat floor (the same walk reading each stat line, as psutil-style
  tools do) and the loop a host developer would write with psutil, at 0, 500 and 2,000
  extra idle processes;
* idle cost: CPU time and wake-ups of an agent with detection on, no lines and 2,000
  extra idle processes, measured while nothing else of the benchmark runs;
* memory: peak resident memory after start and after 10,000 lines;
* start-up: time from process start to the "hello" line, beside a program that writes
  one line and nothing else;
* sizes of the native binary and the Windows .exe, stripped;
* soak: lines at a steady pace for minutes while fake games start and exit, with
  resident memory, open descriptors and lines in and out sampled; natively and, for the
  Windows build, under Wine;
* under Wine (when the Windows build is given): the per-scan cost of the .exe against
  the bare toolhelp walk, with 0, 50 and 200 extra Windows processes.

Every process it starts is ended by its pid before it returns, on failure too. Idle
processes are named like ordinary desktop programs, never like catalogued games.

The parts live in agentbench/: processes (bookkeeping), pipes (talking to the agent and
the helpers, over the host toolkit hostkit in tests/support), measures, soak, psutil_worker
(the psutil loop and where to find a Python that has psutil) and report (Markdown and
targets).

Usage: agent_benchmark.py --agent BIN --scan-floor BIN --catalog games.json
           [--windows-agent EXE --toolhelp-walk EXE --windows-fake-game EXE] [--fakegame BIN] [--quick]
scripts/bench.sh builds everything and runs it with the right arguments.
"""

import argparse
import os
import shutil
import signal
import sys

# Run by path: the host toolkit shared with the tests (tests/support/hostkit) goes on the path
# here, once, for every module of agentbench.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "tests",
                                "support"))

from agentbench import measures, report  # noqa: E402
from agentbench.processes import Failure, Processes, log  # noqa: E402
from agentbench.soak import native_soak, wine_soak  # noqa: E402

NATIVE_SIZES = (0, 500, 2000)
WINE_SIZES = (0, 50, 200)
IDLE_EXTRA = 2000
PARTS = ("scans", "idle", "footprint", "soak", "wine-scans", "wine-soak")


def parse_arguments():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n", maxsplit=1)[0])
    parser.add_argument("--agent", required=True, help="the native agent")
    parser.add_argument("--scan-floor", required=True, help="the native floor helper")
    parser.add_argument("--baseline-agent",
                        help="another build of the native agent, measured in the same rounds "
                        "and idle beside it (before and after a change)")
    parser.add_argument("--catalog", required=True, help="the catalog document (games.json)")
    parser.add_argument("--windows-agent", help="the Windows agent (.exe), run under Wine")
    parser.add_argument("--toolhelp-walk", help="the Windows floor helper (.exe)")
    parser.add_argument("--windows-fake-game", help="the Windows fake game (.exe) for the soak")
    parser.add_argument("--wine", default="wine", help="the program that runs Windows programs")
    parser.add_argument("--fakegame",
                        help="gamedetect-fakegame, copied under game names for the native soak")
    parser.add_argument("--quick", action="store_true",
                        help="fewer rounds, shorter idle and soak runs")
    parser.add_argument("--rounds", type=int, help="interleaved rounds per size")
    parser.add_argument("--round-ms", type=float, default=100.0,
                        help="length of one kind's turn in a round")
    parser.add_argument("--idle-seconds", type=float, help="length of the idle measure")
    parser.add_argument("--idle-extra", type=int, default=IDLE_EXTRA,
                        help="extra idle processes during the idle measure")
    parser.add_argument("--starts", type=int, help="starts for the start-up median")
    parser.add_argument("--memory-lines", type=int, default=10_000)
    parser.add_argument("--native-sizes", type=int, nargs="+", default=list(NATIVE_SIZES),
                        help="extra idle processes, natively")
    parser.add_argument("--wine-sizes", type=int, nargs="+", default=list(WINE_SIZES),
                        help="extra idle Windows processes, under Wine")
    parser.add_argument("--soak-seconds", type=float, help="length of each soak run")
    parser.add_argument("--soak-sample-s", type=float, help="time between soak samples")
    parser.add_argument("--soak-line-ms", type=float, default=50.0,
                        help="time between lines during the soak")
    parser.add_argument("--soak-game-s", type=float, default=3.0,
                        help="time between fake game starts during the soak")
    parser.add_argument("--parts", nargs="+", choices=PARTS, default=list(PARTS),
                        help="what to measure")
    args = parser.parse_args()
    if bool(args.windows_agent) != bool(args.toolhelp_walk):
        parser.error("--windows-agent and --toolhelp-walk go together")
    if args.rounds is None:
        args.rounds = 10 if args.quick else 40
    if args.idle_seconds is None:
        args.idle_seconds = 20.0 if args.quick else 60.0
    if args.starts is None:
        args.starts = 40 if args.quick else 200
    if args.soak_seconds is None:
        args.soak_seconds = 30.0 if args.quick else 180.0
    if args.soak_sample_s is None:
        args.soak_sample_s = args.soak_seconds / 6
    return args


def run(args, processes):
    """Measures the parts asked for, printing each table as soon as its measure is done;
    the footprint table, which gathers several measures, comes last."""
    parts = set(args.parts)
    worst = idle = baseline_idle = memory = startup = None
    if "scans" in parts:
        rows, psutil_version = measures.native_scans(args, processes)
        worst = report.native_scans(rows, psutil_version, args.rounds)
    if "idle" in parts:
        idle = measures.idle_cost(args, processes, args.agent)
        if args.baseline_agent:
            baseline_idle = measures.idle_cost(args, processes, args.baseline_agent)
    if "footprint" in parts:
        log("memory and start-up...")
        memory = measures.memory(args, processes)
        startup = measures.startup(args)
    if "soak" in parts:
        if args.fakegame:
            report.soak("native (Linux)", native_soak(args, processes, measures.TIMEOUT_S),
                        "open descriptors")
        else:
            log("no --fakegame: the native soak is left out")
    wine = shutil.which(args.wine) if args.windows_agent else None
    if args.windows_agent and wine is None:
        log(f"{args.wine} not found: the Wine measures are left out")
    if wine and "wine-scans" in parts:
        report.wine_scans(measures.wine_scans(args, processes, wine))
    if wine and "wine-soak" in parts:
        if args.windows_fake_game:
            report.soak("Windows build under Wine",
                        wine_soak(args, processes, wine, measures.WINE_TIMEOUT_S),
                        "descriptors of the Wine process")
        else:
            log("no --windows-fake-game: the Wine soak is left out")
    report.footprint(worst, idle, memory, startup, measures.sizes(args), args)
    if baseline_idle:
        report.baseline_idle(baseline_idle)


def main():
    args = parse_arguments()
    processes = Processes()

    def interrupted(signum, _frame):
        raise SystemExit(128 + signum)

    signal.signal(signal.SIGTERM, interrupted)
    try:
        run(args, processes)
    except Failure as failure:
        log(f"benchmark failed: {failure}")
        return 1
    finally:
        processes.end_all()
    return 0


if __name__ == "__main__":
    sys.exit(main())
