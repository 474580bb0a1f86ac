"""The psutil loop a host developer would write instead of the agent, and where to find a
Python that runs it.

Run as a program (under any Python that imports psutil), it answers "scan COUNT" on standard
input with the nanoseconds COUNT loops take and the matches found. It needs nothing but the
standard library and psutil, since the Python that runs it may not be the benchmark's.
"""

import json
import os
import re
import shutil
import subprocess
import sys
import time


def catalog_names(catalog_path):
    with open(catalog_path, encoding="utf-8") as catalog:
        document = json.load(catalog)
    return sorted({name.strip().lower() for game in document["games"]
                   for name in game["executableNames"]})


def serve(catalog_path):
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


def _interpreters():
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
    """The first command that starts a Python importing psutil, and psutil's version; or
    (None, None)."""
    seen = set()
    for command in _interpreters():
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


def worker_command(python, catalog_path):
    """The command that runs this file as the worker under `python`."""
    return python + [os.path.abspath(__file__), "--catalog", catalog_path]


if __name__ == "__main__":
    if len(sys.argv) != 3 or sys.argv[1] != "--catalog":
        sys.exit("usage: psutil_worker.py --catalog games.json")
    serve(sys.argv[2])
