"""FakeGames: fake game processes, for the tests, the benchmark's soak and the transcripts.

A fake game is a copy of gamedetect-fakegame saved under a catalogued executable name
("cs2.exe", "Valorant-Win64-Shipping.exe", ...) in a temporary folder and started from
there, so that a process scan recognises it as that game. At start it prints its own
identity, {"created":N,"pid":N}, exactly as the scanner of its system reports it, then runs
until it is killed or its standard input ends; its input is a pipe that stays open until the
game is stopped.

* Natively (GAMEDETECT_EMULATOR empty) the program is GAMEDETECT_FAKEGAME, the native build.
* For the Windows build (GAMEDETECT_EMULATOR is Wine) GAMEDETECT_FAKEGAME is the .exe, run by
  the emulator in the same Wine prefix as the code under test (the WINEPREFIX of the
  environment); it reports its Windows process id and creation time.

`FakeGames.start_under_wine` starts the Windows program under Wine for a *native* scanner
(GAMEDETECT_WINE and GAMEDETECT_WINDOWS_FAKEGAME), which sees the Linux pid and the Linux
start time; the game reports only its Windows identity, so its `created` is left to the
caller (the tests read it from /proc, apart from the scanner's code).

The programs come from the constructor's arguments, or from the variables above, which
CTest sets for the end-to-end tests, through `FakeGames.from_environment`.

Every process is ended by its pid: `stop()` for one, `close()` for all of them, and
`FakeGames(test)` registers `close()` as a cleanup of the test, so a failing test leaves
nothing running; each one also ends by itself after an hour. Usage:

    games = FakeGames.from_environment(self)   # or FakeGames(fake_game=PATH)
    cs2 = games.start("CS2.exe")
    ... poll the program under test until it reports (cs2.pid, cs2.created) ...
    games.stop(cs2)
"""

import dataclasses
import json
import os
import shutil
import signal
import subprocess
import tempfile
import time
from typing import List, Optional

from .pipes import PipeReader

# How long a fake game may take to start and report itself (Wine can be slow).
START_TIMEOUT_S = 60.0
STOP_TIMEOUT_S = 30.0
# A fake game ends by itself after this long, so nothing outlives a crashed test for long.
LIFETIME_S = "3600"


@dataclasses.dataclass
class FakeGame:
    """One running fake game.

    name: the executable file name it runs under.
    pid, created: its identity as the scanner under test reports it (Windows values
        when the Windows build is tested, Linux ones for the native scanner). Under Wine for
        the native scanner, pid is the Linux one and created None: see start_under_wine.
    unix_pid: the Linux process to kill.
    path: the copy it runs from.
    reported: the (pid, created) it printed, as the scanner of its own system sees it.
    """

    name: str
    pid: int
    created: Optional[int]
    unix_pid: int
    process: subprocess.Popen
    path: str
    reported: tuple = (0, 0)

    def identity(self):
        return (self.pid, self.created)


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
            fake_game=os.environ.get("GAMEDETECT_FAKEGAME"),
            wine=os.environ.get("GAMEDETECT_WINE"),
            windows_fake_game=os.environ.get("GAMEDETECT_WINDOWS_FAKEGAME"),
        )

    @property
    def windows_build(self) -> bool:
        """True when the code under test is the Windows build run by the emulator."""
        return bool(self._emulator)

    def can_start_under_wine(self) -> bool:
        """True when Windows games can be started for a native scanner."""
        return bool(self._wine and self._windows_fake_game and os.environ.get("WINEPREFIX"))

    def start(self, name: str, folder: str = "") -> FakeGame:
        """Starts the fake game of the kind the scanner under test sees, named `name`, from
        `folder` (relative, made inside the temporary folder) when one is given."""
        if not self._fake_game:
            raise RuntimeError("GAMEDETECT_FAKEGAME is not set")
        runner = [self._emulator] if self.windows_build else []
        return self._start(runner, self._fake_game, name, folder, own_ids=True)

    def start_under_wine(self, name: str, folder: str = "") -> FakeGame:
        """Starts the Windows fake game under Wine for the native scanner, named `name`, from
        `folder` as start() does. Its pid is the Linux one; its created is None, since the
        native scanner reports the Linux start time of the process, which the game does not
        print."""
        if not self.can_start_under_wine():
            raise RuntimeError("Wine, WINEPREFIX or the Windows fake game is missing")
        return self._start([self._wine], self._windows_fake_game, name, folder, own_ids=False)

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
        for stream in (game.process.stdin, game.process.stdout):
            if stream is not None and not stream.closed:
                try:
                    stream.close()
                except BrokenPipeError:
                    pass

    def close(self) -> None:
        """Ends every game still running and removes the copies."""
        while self._running:
            self.stop(self._running[-1])
        shutil.rmtree(self._folder, ignore_errors=True)

    def _copy(self, program: str, name: str, folder: str) -> str:
        directory = os.path.join(self._folder, folder)
        os.makedirs(directory, exist_ok=True)
        path = os.path.join(directory, name)
        if not os.path.exists(path):
            shutil.copyfile(program, path)
            os.chmod(path, 0o755)
        return path

    def _start(self, runner, program: str, name: str, folder: str, own_ids: bool) -> FakeGame:
        path = self._copy(program, name, folder)
        # `wine program.exe` becomes the Windows process itself: its Linux pid is the one to
        # kill. Standard input stays open until the game is stopped.
        # What the program or the emulator says on its error stream is kept for the report
        # of a failed start.
        with tempfile.TemporaryFile(dir=self._folder) as errors:
            process = subprocess.Popen(
                runner + [path, LIFETIME_S],
                stdin=subprocess.PIPE,
                stdout=subprocess.PIPE,
                stderr=errors,
            )
            game = FakeGame(name, process.pid, None, process.pid, process, path)
            self._running.append(game)
            line = PipeReader(process.stdout).read_line(time.monotonic() + START_TIMEOUT_S)
            try:
                identity = json.loads(line)
                game.reported = (identity["pid"], identity["created"])
            except (ValueError, KeyError, TypeError):
                errors.seek(0)
                said = errors.read()[-2000:]
                raise RuntimeError(
                    f"{name} did not start: it printed {line!r}, exit status"
                    f" {process.poll()}, error stream {said!r}"
                ) from None
        if own_ids:
            game.pid, game.created = game.reported
        return game
