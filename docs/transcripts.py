#!/usr/bin/env python3
"""Regenerates the transcripts in docs/protocol.md and README.md by running the real agent.

Each transcript sits between the marker comments <!-- transcript:NAME --> and
<!-- /transcript:NAME --> and is replaced whole. The fake games are copies of
gamedetect-fakegame under catalogued names, started from a temporary folder and
killed by their pids at the end, also when something fails. The agent and the
fake games are driven through hostkit (tests/support), the host toolkit the
end-to-end tests use too.

The agent sees every process of the machine, so run this while no other fake
game (the end-to-end tests start some) or real catalogued game is running:

    python3 docs/transcripts.py

or, as root, in a process namespace of its own, where only its own processes are seen:

    unshare --pid --fork --mount-proc python3 docs/transcripts.py

Options: --agent PATH (default build/native/src/agent/gamedetect), --fakegame PATH
(default build/native/src/tools/gamedetect-fakegame).

With --wine, only the Windows transcript of the resume is taken: the agent and the fake
game are the .exe files of build/windows (or --agent and --fakegame), run by `wine` in the
WINEPREFIX of the environment, where "created" is a real FILETIME. A Wine prefix sees only
its own processes, so other programs of the machine do not matter then:

    WINEPREFIX=... python3 docs/transcripts.py --wine
"""

import argparse
import json
import os
import re
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# Run by path: the host toolkit goes on the path here.
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))

from hostkit.agent import AgentProcess  # noqa: E402  (found through the path above)
from hostkit.fake_games import FakeGames  # noqa: E402
from hostkit.protocol import (DETECT_ON, IDENTITIES_ON, SHUTDOWN, SLEEP, WAKE,  # noqa: E402
                              resume_from_report)

DOCUMENT = os.path.join(ROOT, "docs", "protocol.md")
README = os.path.join(ROOT, "README.md")
TIMEOUT = 20.0


class Transcript:
    """Lines in the order they passed: "> " host, "< " agent, "# " notes, "$ " shell."""

    def __init__(self):
        self.lines = []

    def note(self, text):
        self.lines.append(f"# {text}")

    def text(self):
        return "\n".join(self.lines) + "\n"


class RecordedAgent(AgentProcess):
    """One agent over pipes; every line that passes goes into the transcript. Its standard
    error is this program's."""

    error = RuntimeError

    def __init__(self, program, transcript, emulator=""):
        super().__init__(program, emulator, timeout=TIMEOUT * (3 if emulator else 1),
                         stderr=None)
        self.transcript = transcript

    def send(self, line, timeout=None):
        """Sends one whole line (bytes, with its line feed)."""
        self.transcript.lines.append(f"> {line[:-1].decode()}")
        return super().send(line, timeout)

    def read(self, timeout=None):
        """The next line, as a message; fails after the timeout."""
        line = self.read_line(timeout)
        if line is None or not line.endswith(b"\n"):
            raise RuntimeError(f"the agent ended: {line!r}")
        line = line[:-1]
        self.transcript.lines.append(f"< {line.decode()}")
        return json.loads(line)

    def silent_for(self, seconds):
        """Checks that nothing comes for `seconds` (used only to show a line brings nothing)."""
        if self.out.has_unread() or self.pump(time.monotonic() + seconds):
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
        return self.out.has_line() or self.pump(time.monotonic() + 0.3)

    def end(self, how):
        """Ends the agent by "shutdown" or by closing its input; returns the exit code."""
        if how == "shutdown":
            self.send(SHUTDOWN)
        self.close_input()
        code = self.wait_exit(TIMEOUT)
        rest = self.out.take_rest()
        if rest:
            raise RuntimeError(f"output after the end: {rest!r}")
        self.close_output()
        return code


def session_transcript(agent_program, games):
    t = Transcript()
    t.note("cs2.exe is already running when the agent starts")
    cs2 = games.start("cs2.exe")
    agent = RecordedAgent(agent_program, t)
    try:
        agent.read()
        t.note("detection on: a scan at once; cs2 seen for the first time, not reported yet")
        agent.scan()
        t.note("every line brings a scan; the second sighting starts the session")
        agent.scan()
        t.note("a line the agent does not understand is ignored, but brings a scan too")
        agent.scan(b"hello?\n")
        games.stop(cs2)
        t.note("cs2.exe ended; the first scan without it is tolerated")
        agent.scan()
        t.note("the second scan without it stops the session")
        agent.scan()
        t.note("asleep: lines bring no scan and no output")
        agent.send(SLEEP)
        agent.send(DETECT_ON)
        agent.silent_for(1.0)
        t.note("waking brings a scan at once")
        agent.scan(WAKE)
        code = agent.end("shutdown")
        t.note(f"the agent ended with exit code {code}, writing nothing more")
    finally:
        agent.kill()
    return t


def glance_transcript(agent_program, games):
    """The README's exchange: a game starts and ends while the host steps through scans."""
    t = Transcript()
    cs2 = games.start("cs2.exe")
    agent = RecordedAgent(agent_program, t)
    try:
        agent.read()
        for _ in range(3):
            agent.scan()
        games.stop(cs2)
        t.note("cs2.exe ended")
        for _ in range(2):
            agent.scan()
        code = agent.end("close")
        t.note(f"standard input closed: the agent ended with exit code {code}, writing nothing more")
    finally:
        agent.kill()
    return t


def change_transcript(agent_program, games):
    t = Transcript()
    t.note("cs2.exe is running; dota2.exe starts later")
    cs2 = games.start("cs2.exe")
    agent = RecordedAgent(agent_program, t)
    try:
        agent.read()
        agent.scan()
        agent.scan()
        dota2 = games.start("dota2.exe")
        t.note("dota2.exe started: confirmed at its second scan, but the current game stays")
        agent.scan()
        agent.scan()
        games.stop(cs2)
        t.note("cs2.exe ended: one scan tolerated, then the change to dota2")
        agent.scan()
        agent.scan()
        games.stop(dota2)
        agent.end("close")
        t.note("standard input closed: the agent ended with exit code 0")
    finally:
        agent.kill()
    return t


def resume_transcript(agent_program, games, emulator=""):
    """A host that opted in keeps the last reported session, the agent is killed, and a new
    agent takes the session back from that line; a restart of the game ends it."""
    t = Transcript()
    game = games.start("cs2.exe")
    t.note("first agent: cs2.exe runs; the host opts in to identities and keeps the last")
    t.note("line that reported the session")
    first = RecordedAgent(agent_program, t, emulator)
    try:
        first.read()
        first.scan(IDENTITIES_ON)
        # Every "config" sets the opt-in anew: the line that asks for a scan keeps it.
        _, start = first.scan(IDENTITIES_ON)
    finally:
        first.kill()
    t.note("the first agent was killed; cs2.exe keeps running")

    t.note("second agent: the host hands back the session of that line, identities as they")
    t.note("were reported")
    second = RecordedAgent(agent_program, t, emulator)
    try:
        second.read()
        second.scan(resume_from_report(start))
        t.note("the session continues: same localSessionId, no \"start\"")
        second.send(SLEEP)
        games.stop(game)
        games.start("cs2.exe")
        t.note("while the agent sleeps, cs2.exe is restarted: none of the session's processes")
        t.note("is left, so the session ends, and the new run is a new session")
        second.scan(WAKE)
        second.scan(IDENTITIES_ON)
        second.end("shutdown")
    finally:
        second.kill()
    return t


def replace_block(document, name, text, path=DOCUMENT):
    pattern = re.compile(
        rf"(<!-- transcript:{name} -->\n).*?(<!-- /transcript:{name} -->)", re.DOTALL)
    if not pattern.search(document):
        raise RuntimeError(f"no markers for transcript {name} in {path}")
    return pattern.sub(lambda m: m.group(1) + "```text\n" + text + "```\n" + m.group(2),
                       document)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--wine", action="store_true",
                        help="take the Windows transcript of the resume, under wine")
    parser.add_argument("--agent")
    parser.add_argument("--fakegame")
    args = parser.parse_args()
    build, suffix = ("build/windows", ".exe") if args.wine else ("build/native", "")
    args.agent = args.agent or os.path.join(ROOT, build, "src/agent/gamedetect" + suffix)
    args.fakegame = args.fakegame or os.path.join(ROOT, build,
                                                  "src/tools/gamedetect-fakegame" + suffix)
    for program in (args.agent, args.fakegame):
        if not os.access(program, os.R_OK):
            sys.exit(f"no program at {program}: build it first (cmake --build --preset "
                     f"{os.path.basename(build)})")
    if args.wine and not os.environ.get("WINEPREFIX"):
        sys.exit("--wine needs a WINEPREFIX of its own")

    emulator = "wine" if args.wine else ""
    games = FakeGames(emulator=emulator, fake_game=args.fakegame)
    try:
        if args.wine:
            glance = None
            transcripts = {"resume-wine": resume_transcript(args.agent, games, emulator)}
        else:
            glance = glance_transcript(args.agent, games)
            transcripts = {
                "session": session_transcript(args.agent, games),
                "change": change_transcript(args.agent, games),
                "resume": resume_transcript(args.agent, games),
            }
    finally:
        games.close()

    if glance is not None:
        with open(README, encoding="utf-8") as readme_file:
            readme = replace_block(readme_file.read(), "glance", glance.text(), README)
        with open(README, "w", encoding="utf-8") as readme_file:
            readme_file.write(readme)

    with open(DOCUMENT, encoding="utf-8") as document_file:
        document = document_file.read()
    for name, transcript in transcripts.items():
        document = replace_block(document, name, transcript.text())
    with open(DOCUMENT, "w", encoding="utf-8") as document_file:
        document_file.write(document)
    print(f"updated {len(transcripts)} transcripts in {DOCUMENT}"
          + ("" if glance is None else f" and one in {README}"))


if __name__ == "__main__":
    main()
