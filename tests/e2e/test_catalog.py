"""Catalog documents other than the embedded one, end to end.

* A table of documents, each one written as GAMEDETECT_TRIAL_CATALOG and then taken three
  ways: by `gamedetect-catalog check` (GAMEDETECT_CATALOG_TOOL), by the build, which compiles
  it in only after the check it gives -DGAMEDETECT_CATALOG (target trial_checked_data), and by
  an agent built with it unchecked (GAMEDETECT_TRIAL_AGENT). A document the agent refuses at
  start must be refused by the other two with the agent's own report; one it loads must pass.
* An agent built with a generated catalog of 10,000 games (GAMEDETECT_LARGE_CATALOG_AGENT,
  GAMEDETECT_LARGE_CATALOG) reports a fake game named after one of its entries.
"""

import json
import os
import subprocess
import unittest

from agent_harness import START_TIMEOUT, AgentTestCase, Host, run_tool
from hostkit.fake_games import FakeGames
from hostkit.protocol import DETECT_ON
from line_checks import compact_message

# What CTest hands in (GAMEDETECT_*): the tool, CMake and the build folder for the checked
# trial build, the trial document, its folder and agent, and the agent of a generated catalog.
(TOOL, CMAKE, BUILD_DIR, TRIAL, TRIAL_DIR, TRIAL_AGENT, LARGE_AGENT, LARGE_CATALOG) = (
    os.environ.get("GAMEDETECT_" + name, "")
    for name in ("CATALOG_TOOL", "CMAKE", "BUILD_DIR", "TRIAL_CATALOG", "TRIAL_DIR",
                 "TRIAL_AGENT", "LARGE_CATALOG_AGENT", "LARGE_CATALOG"))

BUILD_TIMEOUT_S = 300.0

GAME = '{"gameId": "x", "displayName": "X", "executableNames": ["x.exe"]}'

# name, document, whether the agent loads it.
DOCUMENTS = [
    ("good", '{"catalogVersion": 7, "games": [' + GAME + "]}", True),
    ("shared names", '{"catalogVersion": 7, "games": [' + GAME + ", " +
     '{"gameId": "y", "displayName": "Y", "executableNames": ["X.EXE", "y"]}]}', True),
    ("array forms", '[7, [["x", "X", ["x.exe"]]]]', True),
    ("syntax error", '{"catalogVersion": 7,\n "games": [{"gameId": "x" "displayName": "X"}]}',
     False),
    ("missing field", '{"catalogVersion": 7, "games": [{"gameId": "x", "displayName": "X"}]}',
     False),
    ("duplicate field", '{"catalogVersion": 7, "catalogVersion": 8, "games": []}', False),
    ("string for a list", '{"catalogVersion": 7, "games": [{"gameId": "x", "displayName": "X",'
     ' "executableNames": "x.exe"}]}', False),
    ("record neither object nor array", '{"catalogVersion": 7, "games": [5]}', False),
    ("record array too short", '{"catalogVersion": 7, "games": [["x", "X"]]}', False),
    ("version beyond 32 bits", '{"catalogVersion": 4294967296, "games": []}', False),
    ("text after the document", '{"catalogVersion": 7, "games": []} x', False),
    ("byte order mark", '\ufeff{"catalogVersion": 7, "games": []}', False),
    ("quote and backslash in the report", '{"catalogVersion": 7, "games": [{"gameId": "x",'
     ' "displayName": "X", "executableNames": ["x.exe"], "pathSuffixes": "a\\"b\\\\c"}]}',
     False),
]




def build(target):
    return subprocess.run([CMAKE, "--build", BUILD_DIR, "--target", target],
                          stdin=subprocess.DEVNULL, capture_output=True, timeout=BUILD_TIMEOUT_S)


class CatalogDocumentTest(AgentTestCase):
    def setUp(self):
        if not (TOOL and CMAKE and BUILD_DIR and TRIAL and TRIAL_DIR and TRIAL_AGENT):
            self.skipTest("the catalog tool or the trial build is not set")

    def write_trial(self, document):
        with open(TRIAL, "w", encoding="utf-8", newline="") as out:
            out.write(document)
        # The sources made from the last document go, so that the build takes this one
        # whatever the file times.
        for target in ("trial_checked_data", "trial_unchecked_data"):
            try:
                os.remove(os.path.join(TRIAL_DIR, target + ".cpp"))
            except FileNotFoundError:
                pass

    def agent_report(self):
        """The agent's start-up with the trial document: its hello, or its report."""
        built = build("gamedetect_trial_catalog")
        self.assertEqual(built.returncode, 0, built.stdout + built.stderr)
        agent = self.start_agent(program=TRIAL_AGENT)
        line = agent.read_line(START_TIMEOUT)
        if line is not None:
            agent.close_input()
            self.assertEndsWith(agent, 0)
            return compact_message(line), None
        self.assertEndsWith(agent, 101, timeout=START_TIMEOUT)
        return None, agent.stderr().decode("utf-8")

    def test_the_tool_and_the_build_refuse_what_the_agent_refuses_with_its_report(self):
        for name, document, loads in DOCUMENTS:
            with self.subTest(name):
                self.write_trial(document)
                hello, report = self.agent_report()
                checked = run_tool(TOOL, "check", TRIAL)
                built = build("trial_checked_data")
                if loads:
                    self.assertIsNotNone(hello, report)
                    self.assertEqual(hello["catalogVersion"], 7)
                    self.assertEqual((checked.returncode, checked.stderr), (0, b""))
                    self.assertEqual(built.returncode, 0, built.stdout + built.stderr)
                    continue
                self.assertIsNone(hello)
                self.assertRegex(report, r'\Agomulu katalog: ".* at line \d+ column \d+"\n\Z')
                self.assertEqual(checked.returncode, 1)
                self.assertEqual(checked.stderr.decode("utf-8"), f"{TRIAL}: {report}")
                self.assertEqual(checked.stdout, b"")
                self.assertNotEqual(built.returncode, 0)
                self.assertIn(f"{TRIAL}: {report}", (built.stdout + built.stderr).decode("utf-8"))

    def test_shared_names_and_dropped_records_are_shown(self):
        self.write_trial(json.dumps({"catalogVersion": 1, "games": [
            {"gameId": "a", "displayName": "A", "executableNames": ["x.exe", "a", "bin/a.exe"]},
            {"gameId": "lost", "displayName": "Lost", "executableNames": ["y.exe"]},
            {"gameId": " ", "displayName": "Blank", "executableNames": ["b.exe"]},
            {"gameId": "b", "displayName": "B", "executableNames": ["X.EXE", "Y"]},
            {"gameId": "a", "displayName": "A again", "executableNames": ["a2.exe"]},
        ]}))
        cases = [
            ("list", [
                {"displayName": "A", "executableNames": ["a.exe"], "gameId": "a",
                 "pathSuffixes": []},
                {"displayName": "B", "executableNames": ["x.exe", "y.exe"], "gameId": "b",
                 "pathSuffixes": []},
                {"displayName": "A again", "executableNames": ["a2.exe"], "gameId": "a",
                 "pathSuffixes": []},
            ]),
            ("shared", [
                {"gameIds": ["a", "b"], "name": "x.exe", "wins": "b"},
                {"gameIds": ["lost", "b"], "name": "y.exe", "wins": "b"},
                {"gameId": "a", "records": [0, 4]},
            ]),
            ("dropped", [
                {"executableName": "bin/a.exe", "gameId": "a", "reason": "rejected-name",
                 "record": 0},
                {"gameId": "lost", "reason": "no-name-left", "record": 1},
                {"gameId": " ", "reason": "blank-game-id", "record": 2},
            ]),
        ]
        for action, expected in cases:
            with self.subTest(action):
                result = run_tool(TOOL, action, TRIAL)
                self.assertEqual((result.returncode, result.stderr), (0, b""))
                lines = result.stdout.splitlines(keepends=True)
                self.assertEqual([compact_message(line) for line in lines], expected)

    def test_list_defaults_to_the_embedded_catalog(self):
        result = run_tool(TOOL, "list")
        self.assertEqual((result.returncode, result.stderr), (0, b""))
        games = [compact_message(line) for line in result.stdout.splitlines(keepends=True)]
        self.assertEqual(len(games), 48)
        self.assertEqual(games[0], {"displayName": "VALORANT",
                                    "executableNames": ["valorant-win64-shipping.exe"],
                                    "gameId": "valorant", "pathSuffixes": []})

    def test_usage(self):
        for args, code in [((), 2), (("check",), 2), (("verify", TRIAL), 2),
                           (("list", TRIAL, "more"), 2), (("--help",), 0), (("--version",), 0),
                           (("check", TRIAL + ".absent"), 1)]:
            with self.subTest(args):
                self.assertEqual(run_tool(TOOL, *args).returncode, code)


class LargeCatalogTest(AgentTestCase):
    def setUp(self):
        if not (LARGE_AGENT and LARGE_CATALOG):
            self.skipTest("the agent with the generated catalog is not set")
        self.games = FakeGames.from_environment(self)
        with open(LARGE_CATALOG, encoding="utf-8") as catalog:
            games = json.load(catalog)["games"]
        # An entry of the second half whose first name Linux would cut to 15 bytes.
        self.entry = next(game for game in games[len(games) // 2:]
                          if "pathSuffixes" not in game and len(game["executableNames"][0]) > 20)

    def detect(self, start):
        game = start(self.entry["executableNames"][0])
        agent = self.start_agent(program=LARGE_AGENT)
        agent.expect_hello(self)
        host = Host(self, agent, self.games)
        first = host.scan(DETECT_ON)
        second = host.scan()
        host.expect_playing(second, {k: self.entry[k] for k in ("gameId", "displayName")},
                            f"{self.entry['gameId']}-{first['scanAt']}", first["scanAt"],
                            sequence=1)
        host.expect_event("start", second)
        self.games.stop(game)
        host.finish()

    def test_a_game_of_the_generated_catalog_is_detected(self):
        self.detect(self.games.start)

    def test_a_windows_game_of_the_generated_catalog_is_detected_under_wine(self):
        if self.games.windows_build:
            self.skipTest("the Windows build runs every game under Wine already")
        if not self.games.can_start_under_wine():
            self.skipTest("Wine, WINEPREFIX or the Windows fake game is missing")
        self.detect(self.games.start_under_wine)


if __name__ == "__main__":
    unittest.main()
