#!/usr/bin/env python3
"""Catalog benchmark: what the size of the compiled-in catalog costs the agent.

For agents built with catalogs of different sizes (the embedded 48 games and documents of
scripts/generate_catalog.py), measured in one run and printed as one Markdown table:

* the load in the process: parse_catalog over the document (reading, games, index) beside
  one bare pass of the JSON library over the same document (a SAX parse whose handler does
  nothing), medians of interleaved rounds in the catalog_floor helper;
* hello: time from the start of the agent to its "hello" line, median of many starts, beside
  the same for a program that writes one line and nothing else, and for the bare start of each
  document: a program linked like the agent with the same document compiled in, which makes
  one bare pass over it before its line;
* memory: resident memory (VmRSS) once the agent has said hello and started its reader;
* the same two for an agent that carries the largest document embedded by
  `gamedetect-catalog embed` (--embedded) instead of compiled in, in the same rounds;
* per-scan cost with 2,000 extra idle processes (named like those of a busy desktop, some cut
  to 15 bytes, none catalogued): every agent and the comm floor (the bare /proc walk reading
  only names) in the same interleaved rounds.

Every process it starts is ended by its pid before it returns, on failure too.

Usage: catalog_benchmark.py --scan-floor BIN --catalog-floor BIN
           --agent GAMES BIN DOCUMENT BARE_START [--agent ...] [--embedded GAMES BIN]
           [--quick]
`cmake --build --preset native --target catalog_benchmark` builds everything and runs it.
"""

import argparse
import os
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
# The host toolkit shared with the tests (tests/support/hostkit), which agentbench uses.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "tests",
                                "support"))

from agentbench import measures  # noqa: E402
from agentbench.pipes import Agent, LineChild  # noqa: E402
from agentbench.processes import Failure, kib, log, read_status, run_with_processes  # noqa: E402
from agentbench.report import machine_description  # noqa: E402

EXTRA_IDLE = 2000
TIMEOUT_S = 120.0

# Targets: hello at the largest size against one bare pass over its document, both started
# cold and in a warm process; memory after hello at the largest size; per-scan cost at the
# largest size against the smallest.
HELLO_PER_BARE_PASS = 2.0
MEMORY_MIB = 6.0
# The embedded catalog against the same catalog compiled in: hello, and memory after it.
EMBEDDED_HELLO_PER_COMPILED_IN = 1.1
EMBEDDED_EXTRA_MEMORY_MIB = 0.1
SCAN_PER_SMALLEST = 1.1
SCAN_PER_COMM_FLOOR = 1.3


def parse_arguments():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n", maxsplit=1)[0])
    parser.add_argument("--scan-floor", required=True)
    parser.add_argument("--catalog-floor", required=True)
    parser.add_argument("--agent", nargs=4, action="append", required=True,
                        metavar=("GAMES", "BIN", "DOCUMENT", "BARE_START"))
    parser.add_argument("--embedded", nargs=2, metavar=("GAMES", "BIN"))
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--extra", type=int, default=EXTRA_IDLE)
    args = parser.parse_args()
    args.bare_start = {int(games): bare for games, _, _, bare in args.agent}
    args.agent = sorted(((int(games), program, document) for games, program, document, _ in
                         args.agent))
    args.rounds = 8 if args.quick else 30
    args.starts = 30 if args.quick else 150
    return args


def load(args, document):
    """(bare pass ns, parse_catalog ns, names) of the document, in the helper's rounds."""
    answer = subprocess.run([args.catalog_floor, document, str(args.rounds)], check=True,
                            capture_output=True, text=True, timeout=TIMEOUT_S).stdout.split()
    return int(answer[0]), int(answer[1]), int(answer[2])


def memory_after_hello(processes, program):
    agent = Agent(processes, program, TIMEOUT_S)
    deadline = time.monotonic() + TIMEOUT_S
    while int(read_status(agent.pid)["Threads"]) < 2:  # the reader starts after hello
        if time.monotonic() > deadline:
            raise Failure("the agent started no reader thread")
        time.sleep(0.01)
    time.sleep(0.2)
    rss = kib(read_status(agent.pid)["VmRSS"])
    agent.close()
    return rss


def hello_times(args):
    """Median start-to-line of each agent, each bare start and the one-line program, starts
    interleaved."""
    times = {games: [] for games, _, _ in args.agent}
    bare = {games: [] for games, _, _ in args.agent}
    floor = []
    if args.embedded:
        times["embedded"] = []
    for _ in range(args.starts):
        for games, program, _ in args.agent:
            times[games].append(measures.spawn_to_first_line([program]))
            bare[games].append(measures.spawn_to_first_line([args.bare_start[games]]))
        if args.embedded:
            times["embedded"].append(measures.spawn_to_first_line([args.embedded[1]]))
        floor.append(measures.spawn_to_first_line([args.scan_floor, "hello"]))
    medians = {games: statistics.median(values) for games, values in times.items()}
    bare_medians = {games: statistics.median(values) for games, values in bare.items()}
    return medians, bare_medians, statistics.median(floor)


def scan_costs(args, processes):
    """Median per-scan wall time of each agent and of the comm floor, and the paired ratios."""
    floor = LineChild(processes, [args.scan_floor], TIMEOUT_S)
    kinds = {}
    for games, program, _ in args.agent:
        agent = Agent(processes, program, TIMEOUT_S)
        agent.detect()
        kinds[games] = (agent.scans, agent.pid)
    kinds["comm"] = (lambda count: floor.timed(f"comm {count}"), floor.process.pid)
    walked = measures.start_idle_processes(floor, processes, args.extra)
    log(f"scans with {args.extra} extra idle processes ({walked} in /proc)...")
    times, _ = measures.interleaved_rounds(kinds, args.rounds, 100e6, 2000)
    measures.start_idle_processes(floor, processes, 0)
    return times["wall"], walked


def ms(ns):
    return f"{ns / 1e6:.2f}"


def report(args, loads, hello, bare_start, hello_floor, memory, wall, walked):
    smallest = args.agent[0][0]
    largest = args.agent[-1][0]
    print("\n## Catalog scale\n")
    print(f"Agents built with catalogs of {', '.join(f'{g:,}' for g, _, _ in args.agent)} "
          f"games, measured side by side in one run ({machine_description()}). Scans with "
          f"{args.extra:,} extra idle processes ({walked:,} in /proc); medians of {args.rounds} "
          f"interleaved rounds; hello: median of {args.starts} starts.\n")
    print("| games | document | names | bare JSON pass (ms) | load in process (ms) | "
          "bare start (ms) | hello (ms) | memory after hello (MiB) | per scan (ms) | "
          f"scan / comm floor | scan / {smallest} games |")
    print("|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    for games, _, document in args.agent:
        bare, loaded, names = loads[games]
        scan = statistics.median(wall[games])
        print(f"| {games:,} | {os.path.getsize(document) / 1e6:.2f} MB | {names:,} | {ms(bare)} "
              f"| {ms(loaded)} | {ms(bare_start[games])} | {ms(hello[games])} | "
              f"{memory[games] / 1024:.2f} | {ms(scan)} | "
              f"{measures.paired_ratio(wall[games], wall['comm']):.2f} | "
              f"{measures.paired_ratio(wall[games], wall[smallest]):.2f} |")
    print(f"\nA program that writes one line and nothing else: {ms(hello_floor)} ms to it; "
          f"the comm floor: {ms(statistics.median(wall['comm']))} ms a walk.\n")
    bare, loaded, _ = loads[largest]
    checks = [
        (f"hello at {largest:,} games ≤ {HELLO_PER_BARE_PASS:g} × the bare start, each less the "
         "start of a one-line program",
         (hello[largest] - hello_floor) / (bare_start[largest] - hello_floor),
         HELLO_PER_BARE_PASS),
        (f"hello at {largest:,} games, less the start of a one-line program, ≤ "
         f"{HELLO_PER_BARE_PASS:g} × one bare pass in a warm process",
         (hello[largest] - hello_floor) / bare, HELLO_PER_BARE_PASS),
        (f"load in process at {largest:,} games ≤ {HELLO_PER_BARE_PASS:g} × one bare pass",
         loaded / bare, HELLO_PER_BARE_PASS),
        (f"memory after hello at {largest:,} games ≤ {MEMORY_MIB:g} MiB",
         memory[largest] / 1024, MEMORY_MIB),
        (f"per scan at {largest:,} games ≤ {SCAN_PER_SMALLEST:g} × at {smallest}",
         measures.paired_ratio(wall[largest], wall[smallest]), SCAN_PER_SMALLEST),
        (f"per scan at {smallest} games ≤ {SCAN_PER_COMM_FLOOR:g} × the comm floor",
         measures.paired_ratio(wall[smallest], wall["comm"]), SCAN_PER_COMM_FLOOR),
    ]
    if args.embedded:
        games = int(args.embedded[0])
        print(f"The same {games:,} games embedded into the agent with `gamedetect-catalog "
              f"embed`, in the same rounds: hello {ms(hello['embedded'])} ms (compiled in: "
              f"{ms(hello[games])} ms), memory after hello "
              f"{memory['embedded'] / 1024:.2f} MiB (compiled in: "
              f"{memory[games] / 1024:.2f} MiB).\n")
        checks += [
            (f"hello with {games:,} games embedded ≤ {EMBEDDED_HELLO_PER_COMPILED_IN:g} × "
             "compiled in", hello["embedded"] / hello[games], EMBEDDED_HELLO_PER_COMPILED_IN),
            (f"memory after hello with {games:,} games embedded, more than compiled in "
             f"(MiB) ≤ {EMBEDDED_EXTRA_MEMORY_MIB:g}", (memory["embedded"] - memory[games]) / 1024,
             EMBEDDED_EXTRA_MEMORY_MIB),
        ]
    print("| target | measured | |")
    print("|---|---:|---|")
    for text, value, limit in checks:
        print(f"| {text} | {value:.2f} | {'met' if value <= limit else '**missed**'} |")


def measure(args, processes):
    loads = {games: load(args, document) for games, _, document in args.agent}
    log("start-up to hello...")
    hello, bare_start, hello_floor = hello_times(args)
    memory = {games: memory_after_hello(processes, program) for games, program, _ in args.agent}
    if args.embedded:
        memory["embedded"] = memory_after_hello(processes, args.embedded[1])
    wall, walked = scan_costs(args, processes)
    report(args, loads, hello, bare_start, hello_floor, memory, wall, walked)


def main():
    args = parse_arguments()
    return run_with_processes(lambda processes: measure(args, processes))


if __name__ == "__main__":
    sys.exit(main())
