"""End-to-end tests of the PID namespace that each native test which starts processes runs in
(tests/support/run_in_pid_namespace.py): a catalogued game outside it stays unseen, and what a
test leaves running there ends with it.

This test runs outside any namespace. GAMEDETECT_PID_NAMESPACE is the way the build found
("root" or "user"), or "none" with GAMEDETECT_PID_NAMESPACE_WHY; then the tests are skipped and
say so, once in the run's output.
"""

import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

from hostkit.fake_games import FakeGames
from hostkit.pipes import PipeReader

LAUNCHER = os.environ.get("GAMEDETECT_PID_NAMESPACE_LAUNCHER", "")
MODE = os.environ.get("GAMEDETECT_PID_NAMESPACE", "")
WHY = os.environ.get("GAMEDETECT_PID_NAMESPACE_WHY", "")
SCAN = os.environ.get("GAMEDETECT_SCAN", "")
FAKEGAME = os.environ.get("GAMEDETECT_FAKEGAME", "")

TIMEOUT_S = 30.0


def in_namespace(*command):
    return [sys.executable, LAUNCHER, MODE, "--", *command]


def running_from(path):
    """Pids of the machine's processes whose program is the file at `path`."""
    pids = []
    for entry in os.listdir("/proc"):
        try:
            if entry.isdigit() and os.readlink(f"/proc/{entry}/exe") == path:
                pids.append(int(entry))
        except OSError:
            pass  # ended meanwhile, or not ours to read
    return pids


class PidNamespaceTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if MODE not in ("root", "user"):
            raise unittest.SkipTest(
                f"no PID namespace on this machine ({WHY}): the tests that start processes see"
                ' every process of the machine and take the CTest lock "processes"')

    def setUp(self):
        folder = tempfile.mkdtemp(prefix="gamedetect-pid-namespace-")
        self.addCleanup(shutil.rmtree, folder, ignore_errors=True)
        # A fake game under a catalogued name, at a path of this test's own.
        self.game_path = os.path.join(folder, "GTA5.exe")
        shutil.copyfile(FAKEGAME, self.game_path)
        os.chmod(self.game_path, 0o755)
        self.addCleanup(self.end_games)

    def end_games(self):
        for pid in running_from(self.game_path):
            os.kill(pid, signal.SIGKILL)

    def scanned_paths(self, command):
        done = subprocess.run(command, capture_output=True, timeout=TIMEOUT_S)
        self.assertEqual(done.returncode, 0, done.stderr)
        return {json.loads(line)["imagePath"] for line in done.stdout.splitlines()}

    def await_gone(self):
        deadline = time.monotonic() + TIMEOUT_S
        while running_from(self.game_path):
            if time.monotonic() > deadline:
                self.fail(f"still running after its namespace ended: {self.game_path}")
            time.sleep(0.05)

    def start_game_in_namespace(self, then):
        """Starts a shell in a namespace that starts the game, passes on the identity line it
        prints and then does `then`; the game's input is a pipe of this test, so the game
        does not end when the shell does."""
        shell = subprocess.Popen(
            # A shell gives a program it starts in the background no input; fd 3 is its own.
            in_namespace("sh", "-c", f'{{ "$0" 3600 <&3 & }} 3<&0 | head -n 1; {then}',
                         self.game_path),
            stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.addCleanup(shell.stdin.close)
        self.addCleanup(shell.stdout.close)
        line = PipeReader(shell.stdout).read_line(time.monotonic() + TIMEOUT_S)
        self.assertIn(b'"pid"', line, "the game did not start in the namespace")
        self.assertEqual(len(running_from(self.game_path)), 1)
        return shell

    def test_a_game_outside_is_not_seen_inside(self):
        games = FakeGames.from_environment(self)
        outside = games.start("GTA5.exe")
        self.assertIn(outside.path, self.scanned_paths([SCAN]))
        self.assertNotIn(outside.path, self.scanned_paths(in_namespace(SCAN)))

    def test_a_game_left_running_ends_with_its_namespace_and_the_exit_status_passes(self):
        shell = self.start_game_in_namespace("exit 7")
        self.assertEqual(shell.wait(timeout=TIMEOUT_S), 7)
        self.await_gone()

    def test_a_killed_launcher_ends_its_namespace(self):
        shell = self.start_game_in_namespace("read line")
        shell.kill()
        shell.wait(timeout=TIMEOUT_S)
        self.await_gone()


if __name__ == "__main__":
    unittest.main()
