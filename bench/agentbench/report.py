"""Markdown tables of the results, with each target written from the constant that holds it."""

import dataclasses
import os
import platform
import statistics

from .measures import paired_ratio


@dataclasses.dataclass(frozen=True)
class Target:
    """A limit a measure must stay under (or at, when `inclusive`), shown in `unit`."""

    limit: float
    unit: str
    inclusive: bool = False
    scale: float = 1.0  # how many of the measure's units make one shown unit

    def met(self, value):
        return value <= self.limit if self.inclusive else value < self.limit

    def __str__(self):
        return f"{'≤' if self.inclusive else '<'} {self.limit / self.scale:g} {self.unit}"

    def verdict(self, value):
        return "met" if self.met(value) else "**missed**"


# Targets of the native build (memory in KiB, start-up in ns, size in bytes).
SCAN_RATIO = Target(1.3, "×", inclusive=True)
IDLE_CPU_PERCENT = Target(0.1, "% of one core")
PEAK_RSS_KIB = Target(3 * 1024, "MiB", scale=1024)
START_NS = Target(5e6, "ms", scale=1e6)
EXE_BYTES = Target(1024 * 1024, "MiB", scale=1024 * 1024)


def us(ns):
    return f"{ns / 1000:,.0f}" if ns >= 10_000 else f"{ns / 1000:,.1f}"


def kib_text(size):
    return "n/a" if size is None else f"{size / 1024:,.0f} KiB"


def _row(cells):
    print("| " + " | ".join(cells) + " |")


def _header(cells, align="---:"):
    _row(cells)
    print("|" + (align + "|") * len(cells))


def load_average():
    with open("/proc/loadavg", encoding="utf-8") as loadavg:
        return " ".join(loadavg.read().split()[:3])


LOAD_AT_START = load_average()


def machine_description():
    model = "unknown CPU"
    try:
        with open("/proc/cpuinfo", encoding="utf-8") as cpuinfo:
            for line in cpuinfo:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    return (f"{os.cpu_count()} × {model}, Linux {platform.release()}; load average "
            f"{LOAD_AT_START} at the start of the run, {load_average()} at its end")


def native_scans(rows, psutil_version, rounds):
    """Prints the native per-scan table; returns the worst agent-to-comm-floor ratio."""
    print("\n## Per-scan cost, native (Linux)\n")
    has_psutil = "psutil" in rows[0]["times"]["wall"]
    has_baseline = "baseline" in rows[0]["times"]["wall"]
    header = ["extra idle processes", "processes walked", "agent µs/scan",
              "comm floor µs/walk", "stat floor µs/walk"]
    if has_psutil:
        header.append("psutil µs/loop")
    header += ["agent ÷ comm floor", "agent ÷ comm floor, CPU", "agent ÷ stat floor"]
    if has_psutil:
        header.append("psutil ÷ agent")
    if has_baseline:
        header += ["baseline µs/scan", "baseline ÷ comm floor", "baseline ÷ comm floor, CPU",
                   "baseline ÷ agent"]
    _header(header)
    worst = 0.0
    for row in rows:
        wall = row["times"]["wall"]
        cpu = row["times"]["cpu"]
        ratio = paired_ratio(wall["agent"], wall["comm"])
        worst = max(worst, ratio)
        cells = [f"{row['extra']:,}", f"{row['walked']:,}"]
        cells += [us(statistics.median(wall[kind])) for kind in ("agent", "comm", "stat")]
        if has_psutil:
            cells.append(us(statistics.median(wall["psutil"])))
        cells += [f"{ratio:.2f}", f"{paired_ratio(cpu['agent'], cpu['comm']):.2f}",
                  f"{paired_ratio(wall['agent'], wall['stat']):.2f}"]
        if has_psutil:
            cells.append(f"{paired_ratio(wall['psutil'], wall['agent']):.2f}")
        if has_baseline:
            cells += [us(statistics.median(wall["baseline"])),
                      f"{paired_ratio(wall['baseline'], wall['comm']):.2f}",
                      f"{paired_ratio(cpu['baseline'], cpu['comm']):.2f}",
                      f"{paired_ratio(wall['baseline'], wall['agent']):.2f}"]
        _row(cells)
    print(f"\nWall-clock medians of {rounds} interleaved rounds; ratios are medians of the "
          "per-round ratios. The CPU ratio counts the CPU time of the agent's threads against "
          f"the floor helper's. Target: agent ÷ comm floor {SCAN_RATIO} at every size. "
          "Lines per agent round: "
          + ", ".join(f"{row['counts']['agent']} ({row['extra']:,} extra)" for row in rows)
          + (f". psutil {psutil_version}." if has_psutil else
             ". psutil: not found on this machine."))
    return worst


def wine_scans(rows):
    print("\n## Per-scan cost under Wine (Windows build)\n")
    _header(["extra Windows processes", "processes listed", "agent µs/scan",
             "toolhelp walk µs", "agent ÷ walk"])
    for row in rows:
        times = row["times"]["wall"]
        _row([f"{row['extra']:,}", f"{row['walked']:,}", us(statistics.median(times["agent"])),
              us(statistics.median(times["walk"])),
              f"{paired_ratio(times['agent'], times['walk']):.2f}"])
    print("\nWine's figures are not Windows' figures: under Wine a process snapshot is a "
          "round trip to wineserver, and the processes listed are those of one Wine prefix.")


def soak(title, samples, descriptor_note):
    print(f"\n## Soak, {title}\n")
    _header(["time s", "lines in", "diag lines out", "activity lines out", "games started",
             "resident KiB", "peak resident KiB", descriptor_note])
    for s in samples:
        _row([f"{s['seconds']:.0f}", f"{s['lines_in']:,}", f"{s['diag']:,}",
              f"{s['activity']:,}", f"{s['games']:,}", f"{s['rss_kib']:,}",
              f"{s['hwm_kib']:,}", f"{s['descriptors']}"])
    # The first samples take in the start; growth is counted from the second one on.
    settled = samples[1] if len(samples) > 2 else samples[0]
    last = samples[-1]
    print(f"\nFrom {settled['seconds']:.0f} s to {last['seconds']:.0f} s: resident memory "
          f"{last['rss_kib'] - settled['rss_kib']:+,} KiB, descriptors "
          f"{last['descriptors'] - settled['descriptors']:+d}.")


def _idle_cells(idle):
    return (f"{idle['cpu_percent']:.4f} % of one core ({idle['cpu_ms']:.1f} ms)",
            str(IDLE_CPU_PERCENT), IDLE_CPU_PERCENT.verdict(idle["cpu_percent"]))


def baseline_idle(idle):
    print(f"\nBaseline agent, idle with {idle['extra']:,} extra processes "
          f"({idle['seconds']:.0f} s): {_idle_cells(idle)[0]}; the comm floor at the idle "
          f"scan interval: {idle['floor_percent']:.4f} % of one core.")


def footprint(worst, idle, memory, startup, sizes, args):
    print("\n## Footprint\n")
    _header(["measure", "value", "target", ""], align="---")
    if worst is not None:
        _row(["per-scan cost, worst ratio to the comm floor", f"{worst:.2f} ×", str(SCAN_RATIO),
              SCAN_RATIO.verdict(worst)])
    if idle is not None:
        _row([f"idle CPU, detection on, no lines, {idle['extra']:,} extra processes "
              f"({idle['seconds']:.0f} s)", *_idle_cells(idle)])
        _row([f"the comm floor's CPU time, one walk every {idle['interval_s']:g} s (the idle "
              "scan interval)", f"{idle['floor_percent']:.4f} % of one core", "", ""])
        _row(["idle wake-ups (context switches, all threads)", f"{idle['wakeups']:.1f} /s", "",
              ""])
    if memory is not None:
        _row(["peak resident memory after start", f"{memory['start_hwm'] / 1024:.2f} MiB",
              str(PEAK_RSS_KIB), PEAK_RSS_KIB.verdict(memory["start_hwm"])])
        _row([f"peak resident memory after {args.memory_lines:,} lines",
              f"{memory['lines_hwm'] / 1024:.2f} MiB", str(PEAK_RSS_KIB),
              PEAK_RSS_KIB.verdict(memory["lines_hwm"])])
    if startup is not None:
        _row([f"start-up to \"hello\" (median of {args.starts})",
              f"{startup['agent'] / 1e6:.2f} ms", str(START_NS),
              START_NS.verdict(startup["agent"])])
        _row(["start-up of a program that only writes one line",
              f"{startup['floor'] / 1e6:.2f} ms", "", ""])
    native_built, native_stripped = sizes["native"]
    _row(["native binary, stripped (as built)",
          f"{kib_text(native_stripped)} ({kib_text(native_built)})", "", ""])
    if "windows" in sizes:
        exe_built, exe_stripped = sizes["windows"]
        _row(["Windows .exe, static, stripped (as built)",
              f"{kib_text(exe_stripped)} ({kib_text(exe_built)})", str(EXE_BYTES),
              "n/a" if exe_stripped is None else EXE_BYTES.verdict(exe_stripped)])
    if idle is not None:
        print(f"\nIdle CPU from {idle['source']}, with {idle['walked']:,} processes in /proc.")
    print(f"\nMachine: {machine_description()}.")
