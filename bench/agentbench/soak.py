"""The soak run: an agent with detection on takes lines at a steady pace for minutes while
fake games start and exit; its resident memory, open descriptors and lines in and out are
sampled as it goes.

The fake games are those of the end-to-end tests (hostkit.fake_games): copies of
gamedetect-fakegame under catalogued names, natively and (the .exe) under Wine.
"""

import threading
import time

from hostkit.fake_games import FakeGames
from hostkit.protocol import DETECT_ON, NOT_A_COMMAND

from .pipes import ACTIVITY_MARK, DIAG_MARK, Agent
from .processes import Failure, kib, log, open_descriptors, read_status

# Catalogued names the fake games take in turn, from several games.
GAME_NAMES = ("cs2.exe", "dota2.exe", "VALORANT-Win64-Shipping.exe", "League of Legends.exe")
# At most this many fake games run at once; the oldest is stopped to make room.
RUNNING_GAMES = 2


class _GameChurn(threading.Thread):
    """Starts a fake game every `period` seconds, stopping the oldest beyond RUNNING_GAMES.

    Runs beside the line pacing, since under Wine a start takes a second or more."""

    def __init__(self, games, period):
        super().__init__(daemon=True)
        self.games = games
        self.period = period
        self.started = 0
        self.error = None
        self.halt = threading.Event()

    def run(self):
        running = []
        try:
            while not self.halt.is_set():
                running.append(self.games.start(GAME_NAMES[self.started % len(GAME_NAMES)]))
                self.started += 1
                if len(running) > RUNNING_GAMES:
                    self.games.stop(running.pop(0))
                self.halt.wait(self.period)
        except Exception as error:  # pylint: disable=broad-except
            # Reported by the run, which then fails.
            self.error = error


def soak(processes, program, emulator, games, args, timeout):
    """Runs the soak for args.soak_seconds; returns the samples, one per args.soak_sample_s.

    Lines alternate between a malformed line and a "config" that keeps detection on, one
    every args.soak_line_ms; each brings a scan and a "diag" line. The agent is `program`,
    run by `emulator` unless that is empty.
    """
    agent = Agent(processes, program, timeout, emulator=emulator)
    agent.detect()
    churn = _GameChurn(games, args.soak_game_s)
    counts = {"in": 0, "diag": 0, "activity": 0}
    samples = []

    def take_lines():
        for line in agent.lines_now():
            if DIAG_MARK in line:
                counts["diag"] += 1
            elif ACTIVITY_MARK in line:
                counts["activity"] += 1

    def sample(elapsed):
        # Between scans, so that a scan's own open directory or file is not counted: every
        # line sent has had its "diag" line, and the next line waits.
        deadline = time.monotonic() + timeout
        while counts["diag"] < counts["in"]:
            if time.monotonic() > deadline:
                raise Failure("the agent fell behind the soak's lines")
            agent.wait(deadline)
            take_lines()
        status = read_status(agent.pid)
        samples.append({
            "seconds": elapsed, "lines_in": counts["in"], "diag": counts["diag"],
            "activity": counts["activity"], "games": churn.started,
            "rss_kib": kib(status["VmRSS"]), "hwm_kib": kib(status["VmHWM"]),
            "descriptors": open_descriptors(agent.pid),
        })

    line_every = args.soak_line_ms / 1000
    sample_count = max(1, round(args.soak_seconds / args.soak_sample_s))
    start = time.monotonic()
    next_line = start
    sample(0.0)
    churn.start()
    try:
        while len(samples) <= sample_count:
            now = time.monotonic()
            if churn.error is not None:
                raise Failure(f"a fake game failed: {churn.error}")
            if agent.process.poll() is not None:
                raise Failure(f"the agent ended with {agent.process.returncode}")
            take_lines()
            if now >= next_line:
                agent.send(NOT_A_COMMAND if counts["in"] % 2 else DETECT_ON)
                counts["in"] += 1
                next_line += line_every
            next_sample = start + len(samples) * args.soak_sample_s
            if now >= next_sample:
                sample(next_sample - start)
                log(f"  soak {samples[-1]}")
                continue
            time.sleep(max(0.0, min(next_line, next_sample) - time.monotonic()))
    finally:
        churn.halt.set()
        churn.join()
        games.close()
    agent.close()
    return samples


def native_soak(args, processes, timeout):
    log(f"native soak: {args.soak_seconds:.0f} s...")
    games = FakeGames(fake_game=args.fakegame)
    return soak(processes, args.agent, "", games, args, timeout)


def wine_soak(args, processes, wine, timeout):
    log(f"Wine soak: {args.soak_seconds:.0f} s...")
    games = FakeGames(emulator=wine, fake_game=args.windows_fake_game)
    return soak(processes, args.windows_agent, wine, games, args, timeout)
