#!/usr/bin/env python3
"""Regenerates the transcripts in docs/protocol.md by running the real agent.

Each transcript sits between the marker comments <!-- transcript:NAME --> and
<!-- /transcript:NAME --> and is replaced whole. The fake games are copies of
`sleep` under catalogued names, started from a temporary folder and killed by
their pids at the end, also when something fails.

The agent sees every process of the machine, so run this while no other fake
game or real catalogued game is running (tests of this project hold
/tmp/gamedetect-processes.lock while they start fake games):

    flock /tmp/gamedetect-processes.lock python3 docs/transcripts.py

Options: --agent PATH (default build/native/src/agent/gamedetect), --scan PATH
(default build/native/src/tools/gamedetect-scan; when it is missing the resume
transcript reads the identity from /proc, as the scan tool would print it).
"""

import argparse
import json
import os
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DOCUMENT = os.path.join(ROOT, "docs", "protocol.md")
TIMEOUT = 20.0

DETECT_ON = '{"kind":"config","detect":true}'


class Transcript:
    """Lines in the order they passed: "> " host, "< " agent, "# " notes, "$ " shell."""

    def __init__(self):
        self.lines = []

    def note(self, text):
        self.lines.append(f"# {text}")

    def text(self):
        return "\n".join(self.lines) + "\n"


class Agent:
    """One agent over pipes; everything it writes goes into the transcript."""

    def __init__(self, program, transcript):
        self.transcript = transcript
        self.process = subprocess.Popen([program], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self._buffer = b""

    def send(self, line):
        self.transcript.lines.append(f"> {line}")
        self.process.stdin.write(line.encode() + b"\n")
        self.process.stdin.flush()

    def read(self, timeout=TIMEOUT):
        """The next line, as a message; fails after the timeout."""
        deadline = time.monotonic() + timeout
        fd = self.process.stdout.fileno()
        while b"\n" not in self._buffer:
            remaining = deadline - time.monotonic()
            ready, _, _ = select.select([fd], [], [], max(0.0, remaining))
            if not ready:
                raise RuntimeError("no line from the agent in time")
            chunk = os.read(fd, 65536)
            if not chunk:
                raise RuntimeError(f"the agent ended: {self._buffer!r}")
            self._buffer += chunk
        line, self._buffer = self._buffer.split(b"\n", 1)
        self.transcript.lines.append(f"< {line.decode()}")
        return json.loads(line)

    def silent_for(self, seconds):
        """Checks that nothing comes for `seconds` (used only to show a line brings nothing)."""
        ready, _, _ = select.select([self.process.stdout.fileno()], [], [], seconds)
        if ready or self._buffer:
            raise RuntimeError("the agent wrote a line where none was expected")

    def scan(self, line=DETECT_ON):
        """Sends a line and reads the "diag" of the scan it brings, and its "activity"."""
        self.send(line)
        diag = self.read()
        assert diag["kind"] == "diag", diag
        activity = None
        if self._activity_follows(diag):
            activity = self.read()
        return diag, activity

    def _activity_follows(self, diag):
        # An "activity" line is written at once after its "diag": a short wait tells.
        ready, _, _ = select.select([self.process.stdout.fileno()], [], [], 0.3)
        return bool(ready) or b"\n" in self._buffer

    def end(self, how):
        """Ends the agent by "shutdown" or by closing its input; returns the exit code."""
        if how == "shutdown":
            self.send('{"kind":"shutdown"}')
        self.process.stdin.close()
        code = self.process.wait(timeout=TIMEOUT)
        rest = self.process.stdout.read()
        if rest:
            raise RuntimeError(f"output after the end: {rest!r}")
        self.process.stdout.close()
        return code

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()


class FakeGames:
    """Copies of `sleep` under catalogued names; each is killed by its pid."""

    def __init__(self):
        self.folder = tempfile.mkdtemp(prefix="gamedetect-transcripts-")
        self.running = {}
        self.sleep = shutil.which("sleep")
        if not self.sleep:
            raise RuntimeError("no sleep program on PATH")

    def start(self, name):
        path = os.path.join(self.folder, name)
        shutil.copyfile(self.sleep, path)
        os.chmod(path, 0o755)
        # The lifetime bounds a copy that outlives a crashed run.
        process = subprocess.Popen([path, "600"], stdin=subprocess.DEVNULL)
        self.running[name] = process
        return process

    def kill(self, name):
        process = self.running.pop(name)
        try:
            os.kill(process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        process.wait(timeout=TIMEOUT)

    def close(self):
        for name in list(self.running):
            self.kill(name)
        shutil.rmtree(self.folder, ignore_errors=True)


def linux_created(pid):
    """The start time of a process as the Linux scanner reports it: 100-ns units since boot."""
    with open(f"/proc/{pid}/stat", "rb") as stat:
        fields = stat.read().rsplit(b")", 1)[1].split()
    return int(fields[19]) * 10_000_000 // os.sysconf("SC_CLK_TCK")


def session_transcript(agent_program, games):
    t = Transcript()
    t.note("cs2.exe is already running when the agent starts")
    games.start("cs2.exe")
    agent = Agent(agent_program, t)
    try:
        agent.read()
        t.note("detection on: a scan at once; cs2 seen for the first time, not reported yet")
        agent.scan()
        t.note("every line brings a scan; the second sighting starts the session")
        agent.scan()
        t.note("a line the agent does not understand is ignored, but brings a scan too")
        agent.scan("hello?")
        games.kill("cs2.exe")
        t.note("cs2.exe ended; the first scan without it is tolerated")
        agent.scan()
        t.note("the second scan without it stops the session")
        agent.scan()
        t.note("asleep: lines bring no scan and no output")
        agent.send('{"kind":"sleep","asleep":true}')
        agent.send(DETECT_ON)
        agent.silent_for(1.0)
        t.note("waking brings a scan at once")
        agent.scan('{"kind":"sleep","asleep":false}')
        code = agent.end("shutdown")
        t.note(f"the agent ended with exit code {code}, writing nothing more")
    finally:
        agent.kill()
    return t


def change_transcript(agent_program, games):
    t = Transcript()
    t.note("cs2.exe is running; dota2.exe starts later")
    games.start("cs2.exe")
    agent = Agent(agent_program, t)
    try:
        agent.read()
        agent.scan()
        agent.scan()
        games.start("dota2.exe")
        t.note("dota2.exe started: confirmed at its second scan, but the current game stays")
        agent.scan()
        agent.scan()
        games.kill("cs2.exe")
        t.note("cs2.exe ended: one scan tolerated, then the change to dota2")
        agent.scan()
        agent.scan()
        games.kill("dota2.exe")
        agent.end("close")
        t.note("standard input closed: the agent ended with exit code 0")
    finally:
        agent.kill()
    return t


def identities_of(scan_program, game_process):
    """The identities of the running catalogued processes, and the transcript lines that
    show how the host got them."""
    if scan_program and os.access(scan_program, os.X_OK):
        done = subprocess.run([scan_program], capture_output=True, check=True, timeout=TIMEOUT)
        lines = done.stdout.decode().splitlines()
        found = [json.loads(line) for line in lines]
        identities = [{"pid": f["pid"], "created": f["created"]} for f in found
                      if f["gameId"] == "cs2"]
        return identities, ["$ gamedetect-scan"] + lines
    pid = game_process.pid
    identity = {"pid": pid, "created": linux_created(pid)}
    shown = [f"# identity of cs2.exe, read from /proc/{pid}/stat as gamedetect-scan prints it:",
             f"#   pid {identity['pid']}, created {identity['created']}"]
    return [identity], shown


def resume_transcript(agent_program, scan_program, games):
    t = Transcript()
    game = games.start("cs2.exe")
    t.note("first agent: cs2.exe runs, the session starts, the host saves it")
    first = Agent(agent_program, t)
    try:
        first.read()
        first.scan()
        _, start = first.scan()
        code = first.end("close")
        t.note(f"the first agent ended (exit code {code}); cs2.exe keeps running")
    finally:
        first.kill()

    identities, shown = identities_of(scan_program, game)
    t.lines.extend(shown)

    resume = {
        "kind": "config",
        "detect": True,
        "resume": {
            "gameId": start["gameId"],
            "localSessionId": start["localSessionId"],
            "firstDetectedAt": start["firstDetectedAt"],
            "identities": identities,
        },
    }
    t.note("second agent: the host hands the saved session back with the identities")
    second = Agent(agent_program, t)
    try:
        second.read()
        second.scan(json.dumps(resume, separators=(",", ":")))
        t.note("the session continues: same localSessionId, no \"start\"")
        second.scan()
        t.note("a resume whose created does not match (say, rounded by a double) is replaced:")
        t.note("\"stop\" at once, and a new session one scan later")
        wrong = json.loads(json.dumps(resume))
        for identity in wrong["resume"]["identities"]:
            identity["created"] += 3
        second.scan(json.dumps(wrong, separators=(",", ":")))
        second.scan()
        second.end("shutdown")
    finally:
        second.kill()
    return t


def replace_block(document, name, text):
    pattern = re.compile(
        rf"(<!-- transcript:{name} -->\n).*?(<!-- /transcript:{name} -->)", re.DOTALL)
    if not pattern.search(document):
        raise RuntimeError(f"no markers for transcript {name} in {DOCUMENT}")
    return pattern.sub(lambda m: m.group(1) + "```text\n" + text + "```\n" + m.group(2),
                       document)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--agent", default=os.path.join(ROOT, "build/native/src/agent/gamedetect"))
    parser.add_argument("--scan",
                        default=os.path.join(ROOT, "build/native/src/tools/gamedetect-scan"))
    args = parser.parse_args()
    if not os.access(args.agent, os.X_OK):
        sys.exit(f"no agent at {args.agent}: build it first (cmake --build --preset native)")

    games = FakeGames()
    try:
        transcripts = {
            "session": session_transcript(args.agent, games),
            "change": change_transcript(args.agent, games),
            "resume": resume_transcript(args.agent, args.scan, games),
        }
    finally:
        games.close()

    with open(DOCUMENT, encoding="utf-8") as document_file:
        document = document_file.read()
    for name, transcript in transcripts.items():
        document = replace_block(document, name, transcript.text())
    with open(DOCUMENT, "w", encoding="utf-8") as document_file:
        document_file.write(document)
    print(f"updated {len(transcripts)} transcripts in {DOCUMENT}")


if __name__ == "__main__":
    main()
