"""End-to-end tests of the host tools: gamedetect-scan (GAMEDETECT_SCAN) and
gamedetect-fakegame (GAMEDETECT_FAKEGAME), natively or, for the Windows build, under the
emulator in the same Wine prefix as the fake games.

GAMEDETECT_PATH_CATALOG_SCAN is gamedetect-scan built with a catalog whose "cs2" lists a path
suffix (path_catalog.json), so that a process can be turned down for its path. A scan sees
every process of the machine (natively) or of the Wine prefix, so results are filtered to the
fake games' pids, and a scan is repeated until what is awaited shows up or a deadline passes.
"""

import os
import subprocess
import time
import unittest

from agent_harness import EMULATOR, TOOL_TIMEOUT, UNDER_EMULATOR, AgentTestCase, Host, run_tool
from hostkit.fake_games import FakeGames
from hostkit.pipes import PipeReader
from hostkit.protocol import CS2, VALORANT, message_line, resume_line
from line_checks import compact_message
from linux_identity import linux_created

SCAN = os.environ.get("GAMEDETECT_SCAN", "")
PATH_CATALOG_SCAN = os.environ.get("GAMEDETECT_PATH_CATALOG_SCAN", "")
FAKEGAME = os.environ.get("GAMEDETECT_FAKEGAME", "")
VERSION = os.environ.get("GAMEDETECT_VERSION", "")

SEEN_TIMEOUT_S = 30.0

# Where path_catalog.json's "cs2" must be started from.
CS2_FOLDER = "steamapps/common/Counter-Strike Global Offensive/game/bin/win64"
# path_catalog.json's two games that share launcher.exe, told apart by their folders.
NIMBUS_QUEST = {"gameId": "nimbus-quest", "displayName": "Nimbus Quest"}
NIMBUS_TACTICS = {"gameId": "nimbus-tactics", "displayName": "Nimbus Tactics"}
NO_GAME = {"gameId": None, "displayName": None}


def image_path(game):
    """The image path the scanner reports for a fake game: Wine shows the Unix root as Z:."""
    return "Z:" + game.path.replace("/", "\\") if UNDER_EMULATOR else game.path


def finding(game, ids):
    """The line expected for `game`, whose gameId and displayName are in `ids`."""
    return ids | {"created": game.created, "executable": game.name,
                  "imagePath": image_path(game), "pid": game.pid}


def explained(game, ids, reason=None):
    """The same with --explain: taken when there is no reason."""
    return finding(game, ids) | {"reason": reason, "taken": reason is None}


def scan(test, *args, program=SCAN):
    """pid -> line of one scan; every line is checked to be in the compact form."""
    result = run_tool(program, *args)
    test.assertEqual((result.returncode, result.stderr), (0, b""))
    found = {}
    for line in result.stdout.splitlines(keepends=True):
        message = compact_message(line)
        found[message["pid"]] = message
    return found


def scan_until(test, pids, *args, program=SCAN):
    """The first scan in which all of `pids` appear, or the last one before the deadline."""
    deadline = time.monotonic() + SEEN_TIMEOUT_S
    while True:
        found = scan(test, *args, program=program)
        if set(pids) <= set(found) or time.monotonic() > deadline:
            return found
        time.sleep(0.2)


def only(found, games):
    """The lines of `found` that belong to `games`: other processes may run too."""
    pids = {game.pid for game in games}
    return {pid: line for pid, line in found.items() if pid in pids}


class ScanToolTest(unittest.TestCase):
    def setUp(self):
        self.games = FakeGames.from_environment(self)

    def test_prints_each_fake_game_with_the_identity_it_reports(self):
        cs2 = self.games.start("cs2.exe")
        # Longer than the 15 bytes Linux keeps of a process name.
        valorant = self.games.start("VALORANT-Win64-Shipping.exe")
        stranger = self.games.start("notagame.exe")
        expected = {cs2.pid: (cs2, CS2), valorant.pid: (valorant, VALORANT)}

        for args, line in (((), finding), (("--explain",), explained)):
            with self.subTest(args=args):
                found = scan_until(self, expected, *args)
                self.assertEqual(only(found, [cs2, valorant, stranger]),
                                 {pid: line(g, ids) for pid, (g, ids) in expected.items()})

    def test_path_mismatch_is_printed_only_with_explain(self):
        elsewhere = self.games.start("cs2.exe")
        installed = self.games.start("cs2.exe", folder=CS2_FOLDER)
        both = [elsewhere, installed]

        found = scan_until(self, {elsewhere.pid, installed.pid}, "--explain",
                           program=PATH_CATALOG_SCAN)
        self.assertEqual(only(found, both),
                         {elsewhere.pid: explained(elsewhere, CS2, "path-mismatch"),
                          installed.pid: explained(installed, CS2)})
        # Both were running at the scan before.
        self.assertEqual(only(scan(self, program=PATH_CATALOG_SCAN), both),
                         {installed.pid: finding(installed, CS2)})

    def test_a_shared_name_goes_to_the_game_whose_folder_it_runs_from(self):
        quest = self.games.start("launcher.exe", folder="Nimbus/Quest")
        tactics = self.games.start("launcher.exe", folder="Games/NIMBUS/tactics")
        stranger = self.games.start("launcher.exe", folder="Nimbus")
        found = scan_until(self, {quest.pid, tactics.pid, stranger.pid}, "--explain",
                           program=PATH_CATALOG_SCAN)
        # Neither game takes the third, so its line names no game.
        self.assertEqual(only(found, [quest, tactics, stranger]),
                         {quest.pid: explained(quest, NIMBUS_QUEST),
                          tactics.pid: explained(tactics, NIMBUS_TACTICS),
                          stranger.pid: explained(stranger, NO_GAME, "path-mismatch")})

    def test_no_game_running_prints_nothing(self):
        for args in ((), ("--explain",)):
            with self.subTest(args=args):
                result = run_tool(SCAN, *args)
                self.assertEqual((result.returncode, result.stdout, result.stderr), (0, b"", b""))


class CommandLineTest(unittest.TestCase):
    def test_explain_name_tells_what_a_name_normalises_to_and_its_game(self):
        none = {"displayName": None, "gameId": None, "pathSuffixes": []}
        cs2 = CS2 | {"normalized": "cs2.exe", "pathSuffixes": []}
        cases = [
            (SCAN, "cs2.exe", cs2),
            (SCAN, " VALORANT-Win64-Shipping ",
             VALORANT | {"normalized": "valorant-win64-shipping.exe", "pathSuffixes": []}),
            (SCAN, "notagame", none | {"normalized": "notagame.exe"}),
            (SCAN, "C:\\Games\\cs2.exe", none | {"normalized": None}),
            # Arguments reach the tool as UTF-8 on both systems.
            (SCAN, "Dérive ☃.exe", none | {"normalized": None}),
            (PATH_CATALOG_SCAN, "CS2.EXE",
             cs2 | {"pathSuffixes": ["\\" + CS2_FOLDER.replace("/", "\\") + "\\cs2.exe"]}),
        ]
        # A name that two games keep: a line for each, in document order.
        cases.append((PATH_CATALOG_SCAN, "Launcher", [
            NIMBUS_QUEST | {"normalized": "launcher.exe",
                            "pathSuffixes": ["\\Nimbus\\Quest\\launcher.exe"]},
            NIMBUS_TACTICS | {"normalized": "launcher.exe",
                              "pathSuffixes": ["/Nimbus/Tactics/launcher.exe"]}]))
        for program, name, expected in cases:
            with self.subTest(name=name):
                result = run_tool(program, "--explain", name)
                self.assertEqual((result.returncode, result.stderr), (0, b""))
                lines = expected if isinstance(expected, list) else [expected]
                self.assertEqual(result.stdout,
                                 b"".join(message_line(line | {"name": name}) for line in lines))

    def test_help_version_and_usage_errors(self):
        usage = 2
        cases = [
            (SCAN, ["--help"], 0, b"Usage: gamedetect-scan"),
            (SCAN, ["--version"], 0, f"gamedetect-scan {VERSION}\n".encode()),
            (FAKEGAME, ["--help"], 0, b"Usage: gamedetect-fakegame"),
            (FAKEGAME, ["--version"], 0, f"gamedetect-fakegame {VERSION}\n".encode()),
            (SCAN, ["--bogus"], usage, b"--bogus"),
            (SCAN, ["cs2.exe"], usage, b"cs2.exe"),
            (SCAN, ["--explain", "cs2.exe", "extra"], usage, b"extra"),
            (FAKEGAME, ["--bogus"], usage, b"--bogus"),
            (FAKEGAME, ["ten"], usage, b"ten"),
            (FAKEGAME, ["5", "6"], usage, b"6"),
        ]
        for program, args, code, text in cases:
            with self.subTest(program=os.path.basename(program), args=args):
                result = run_tool(program, *args)
                self.assertEqual(result.returncode, code, result.stderr)
                if code == 0:
                    self.assertEqual(result.stderr, b"")
                    self.assertTrue(result.stdout.startswith(text), result.stdout)
                else:
                    # The message names the offending word; nothing goes to standard output.
                    self.assertEqual(result.stdout, b"")
                    self.assertIn(text, result.stderr)
                    self.assertIn(b"--help", result.stderr)


class FakeGameTest(unittest.TestCase):
    def test_reports_its_identity_and_ends_by_itself(self):
        # How the game is started, and how its input is ended after the identity line.
        cases = [
            ("lifetime", ["1"], subprocess.PIPE, False),
            ("end of input", [], subprocess.PIPE, True),
            ("empty input", [], subprocess.DEVNULL, False),
        ]
        for what, args, stdin, close_input in cases:
            with self.subTest(what):
                if not FAKEGAME:
                    self.skipTest("GAMEDETECT_FAKEGAME is not set")
                process = subprocess.Popen(([EMULATOR] if EMULATOR else []) + [FAKEGAME, *args],
                                           stdin=stdin, stdout=subprocess.PIPE)
                self.addCleanup(process.kill)
                line = PipeReader(process.stdout).read_line(time.monotonic() + TOOL_TIMEOUT)
                identity = compact_message(line)
                if not UNDER_EMULATOR:
                    # The start time worked out here from /proc, apart from the scan code.
                    self.assertEqual(identity,
                                     {"created": linux_created(process.pid), "pid": process.pid})
                if close_input:
                    process.stdin.close()
                self.assertEqual(process.wait(timeout=TOOL_TIMEOUT), 0)
                process.stdout.close()
                if process.stdin:
                    process.stdin.close()


class ResumeFromScanToolTest(AgentTestCase):
    def test_identity_printed_by_the_scan_tool_continues_the_hosts_session(self):
        games = FakeGames.from_environment(self)
        cs2 = games.start("cs2.exe")
        found = only(scan_until(self, {cs2.pid}), [cs2])
        self.assertEqual(found, {cs2.pid: finding(cs2, CS2)})
        printed = (found[cs2.pid]["pid"], found[cs2.pid]["created"])

        agent = self.start_agent()
        agent.expect_hello(self)
        host = Host(self, agent, games)
        # The session keeps the host's id from the resume on, over two more scans.
        resumed = host.scan(resume_line("cs2", "host-session-9", 1700000000000, [printed]))
        host.expect_playing(resumed, CS2, "host-session-9", 1700000000000, sequence=0)
        for _ in range(2):
            host.expect_playing(host.scan(), CS2, "host-session-9", 1700000000000, sequence=0)
        host.finish()


if __name__ == "__main__":
    unittest.main()
