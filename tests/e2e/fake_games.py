"""Fake game processes for end-to-end tests.

A fake game is a copy of a harmless program, saved under a catalogued executable name
("cs2.exe", "Valorant-Win64-Shipping.exe", ...) in a temporary folder and started from
there, so that a process scan recognises it as that game.

Two kinds, chosen from the environment the test runs in:

* Natively (GAMEDETECT_EMULATOR empty) the program is GAMEDETECT_FAKE_GAME, a native
  program that takes a number of seconds to wait (`sleep`). Its pid and creation time
  are the Linux ones, as the Linux scanner reports them.
* For the Windows build (GAMEDETECT_EMULATOR is Wine) the program is GAMEDETECT_FAKE_GAME,
  the small Windows program fake_game.exe, run by the emulator in the same Wine prefix as
  the code under test (the WINEPREFIX of the environment). It prints its Windows process
  id and creation time, which is what the Windows scanner reports.

`FakeGames.start_under_wine` starts the Windows program under Wine for a *native* scanner
(GAMEDETECT_WINE and GAMEDETECT_WINDOWS_FAKE_GAME), which sees the Linux pid.

Every process is ended by its pid: `stop()` for one, `close()` for all of them, and
`FakeGames(test)` registers `close()` as a cleanup of the test, so a failing test leaves
nothing running. Usage:

    games = FakeGames.from_environment(self)
    cs2 = games.start("CS2.exe")
    ... poll the program under test until it reports (cs2.pid, cs2.created) ...
    games.stop(cs2)
"""

import dataclasses
import os
import select
import shutil
import signal
import subprocess
import tempfile
import time
from typing import List, Optional

# How long a fake game may take to start and report itself (Wine can be slow).
START_TIMEOUT_S = 60.0
STOP_TIMEOUT_S = 30.0
# Natively the fake game waits this long unless it is killed first.
NATIVE_LIFETIME_S = "86400"

_HUNDRED_NS_PER_SECOND = 10_000_000


@dataclasses.dataclass
class FakeGame:
    """One running fake game.

    name: the executable file name it runs under.
    pid, created: its identity as the scanner under test reports it (Windows values
        when the Windows build is tested, Linux ones for the native scanner).
    unix_pid: the Linux process to kill.
    """

    name: str
    pid: int
    created: int
    unix_pid: int
    process: subprocess.Popen

    def identity(self):
        return (self.pid, self.created)


def linux_created(pid: int) -> int:
    """A Linux process's start time as the native scanner reports it (100-ns units)."""
    with open(f"/proc/{pid}/stat", "rb") as stat:
        text = stat.read().decode("utf-8", "replace")
    # The name field may hold spaces and parentheses: fields are counted from its end.
    fields = text.rsplit(")", 1)[1].split()
    start_ticks = int(fields[19])  # field 22 of the line
    return start_ticks * _HUNDRED_NS_PER_SECOND // os.sysconf("SC_CLK_TCK")


def read_line(stream, deadline: float) -> bytes:
    """One line from a pipe (unbuffered reads), or what came before the deadline or its end."""
    data = b""
    fd = stream.fileno()
    while not data.endswith(b"\n"):
        remaining = deadline - time.monotonic()
        if remaining <= 0:
            break
        ready, _, _ = select.select([fd], [], [], remaining)
        if not ready:
            break
        chunk = os.read(fd, 1)
        if not chunk:
            break
        data += chunk
    return data


class FakeGames:
    """Starts fake games and ends each one of them, by pid."""

    def __init__(
        self,
        test=None,
        emulator: str = "",
        fake_game: Optional[str] = None,
        wine: Optional[str] = None,
        windows_fake_game: Optional[str] = None,
    ):
        self._emulator = emulator
        self._fake_game = fake_game
        self._wine = wine
        self._windows_fake_game = windows_fake_game
        self._folder = tempfile.mkdtemp(prefix="gamedetect-fake-games-")
        self._running: List[FakeGame] = []
        if test is not None:
            test.addCleanup(self.close)

    @classmethod
    def from_environment(cls, test=None) -> "FakeGames":
        return cls(
            test,
            emulator=os.environ.get("GAMEDETECT_EMULATOR", ""),
            fake_game=os.environ.get("GAMEDETECT_FAKE_GAME"),
            wine=os.environ.get("GAMEDETECT_WINE"),
            windows_fake_game=os.environ.get("GAMEDETECT_WINDOWS_FAKE_GAME"),
        )

    @property
    def windows_build(self) -> bool:
        """True when the code under test is the Windows build run by the emulator."""
        return bool(self._emulator)

    def can_start_under_wine(self) -> bool:
        """True when Windows games can be started for a native scanner."""
        return bool(self._wine and self._windows_fake_game and os.environ.get("WINEPREFIX"))

    def start(self, name: str) -> FakeGame:
        """Starts the fake game of the kind the scanner under test sees, named `name`."""
        if not self._fake_game:
            raise RuntimeError("GAMEDETECT_FAKE_GAME is not set")
        if self.windows_build:
            return self._start_windows(self._emulator, self._fake_game, name, windows_ids=True)
        path = self._copy(self._fake_game, name)
        process = subprocess.Popen(
            [path, NATIVE_LIFETIME_S],
            stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
        )
        game = FakeGame(name, process.pid, 0, process.pid, process)
        self._running.append(game)
        game.created = linux_created(process.pid)
        return game

    def start_under_wine(self, name: str) -> FakeGame:
        """Starts the Windows fake game under Wine for the native scanner, named `name`."""
        if not self.can_start_under_wine():
            raise RuntimeError("Wine, WINEPREFIX or the Windows fake game is missing")
        return self._start_windows(self._wine, self._windows_fake_game, name, windows_ids=False)

    def running(self) -> List[FakeGame]:
        """The games started and not yet stopped."""
        return list(self._running)

    def stop(self, game: FakeGame) -> None:
        """Kills the game by its pid and waits until it has ended."""
        if game in self._running:
            self._running.remove(game)
        if game.process.poll() is None:
            try:
                os.kill(game.unix_pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        game.process.wait(timeout=STOP_TIMEOUT_S)
        if game.process.stdout is not None:
            game.process.stdout.close()

    def close(self) -> None:
        """Ends every game still running and removes the copies."""
        while self._running:
            self.stop(self._running[-1])
        shutil.rmtree(self._folder, ignore_errors=True)

    def _copy(self, program: str, name: str) -> str:
        path = os.path.join(self._folder, name)
        if not os.path.exists(path):
            shutil.copyfile(program, path)
            os.chmod(path, 0o755)
        return path

    def _start_windows(self, runner: str, program: str, name: str, windows_ids: bool) -> FakeGame:
        path = self._copy(program, name)
        # `wine program.exe` becomes the Windows process itself: its Linux pid is the one to kill.
        process = subprocess.Popen(
            [runner, path],
            stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE,
            stderr=subprocess.DEVNULL,
        )
        game = FakeGame(name, process.pid, 0, process.pid, process)
        self._running.append(game)
        line = read_line(process.stdout, time.monotonic() + START_TIMEOUT_S)
        try:
            windows_pid, windows_created = (int(x) for x in line.split())
        except ValueError:
            raise RuntimeError(f"{name} did not start: {line!r}") from None
        if windows_ids:
            game.pid, game.created = windows_pid, windows_created
        else:
            game.created = linux_created(process.pid)
        return game
