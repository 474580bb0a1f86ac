"""Catalog documents other than the embedded one, end to end.

* A table of documents, each one written as GAMEDETECT_TRIAL_CATALOG and then taken three
  ways: by `gamedetect-catalog check` (GAMEDETECT_CATALOG_TOOL), by the build, which compiles
  it in only after the check it gives -DGAMEDETECT_CATALOG (target trial_checked_data, strict
  as the build is by default), and by an agent built with it unchecked
  (GAMEDETECT_TRIAL_AGENT). A document the agent refuses at start must be refused by the other
  two with the agent's error placed as FILE:LINE:COLUMN: error:; one it loads must pass, unless
  it has warnings, which the strict build refuses.
* The complete example of docs/catalog.md passes `check --strict`, and `list` answers what the
  page shows.
* A table of the ways a game or name vanishes: each one a warning of `check` (exit 0), which
  `check --strict` turns into a refusal (exit 1).
* An agent built with a generated catalog of 10,000 games (GAMEDETECT_LARGE_CATALOG_AGENT,
  GAMEDETECT_LARGE_CATALOG) reports a fake game named after one of its entries.
"""

import json
import os
import re
import shutil
import subprocess
import unittest

import protocol_schemas as schemas
from agent_harness import START_TIMEOUT, UNDER_EMULATOR, AgentTestCase, Host, run_tool
from hostkit.fake_games import FakeGames
from hostkit.protocol import DETECT_ON
from line_checks import compact_message

# What CTest hands in (GAMEDETECT_*): the tool, CMake and the build folder for the checked
# trial build, the trial document, its folder and agent, and the agent of a generated catalog.
(TOOL, CMAKE, BUILD_DIR, TRIAL, TRIAL_DIR, TRIAL_AGENT, LARGE_AGENT, LARGE_CATALOG) = (
    os.environ.get("GAMEDETECT_" + name, "")
    for name in ("CATALOG_TOOL", "CMAKE", "BUILD_DIR", "TRIAL_CATALOG", "TRIAL_DIR",
                 "TRIAL_AGENT", "LARGE_CATALOG_AGENT", "LARGE_CATALOG"))

AGENT, SCAN, FAKEGAME = (os.environ.get("GAMEDETECT_" + name, "")
                         for name in ("AGENT", "SCAN", "FAKEGAME"))
# The catalog document compiled into the programs.
BUILT_IN = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, os.pardir, "src",
                        "catalog", "games.json")

BUILD_TIMEOUT_S = 300.0

GAME = '{"gameId": "x", "displayName": "X", "executableNames": ["x.exe"]}'

# name, document, whether the agent loads it, whether check warns.
DOCUMENTS = [
    ("good", '{"catalogVersion": 7, "games": [' + GAME + "]}", True),
    ("shared names", '{"catalogVersion": 7, "games": [' + GAME + ", " +
     '{"gameId": "y", "displayName": "Y", "executableNames": ["X.EXE", "y"]}]}', True, True),
    ("shared names told apart by path", '{"catalogVersion": 7, "games": [' + GAME + ", " +
     '{"gameId": "q", "displayName": "Q", "executableNames": ["X"], "pathSuffixes": '
     '["\\\\Nimbus\\\\Quest\\\\x.exe"]}]}', True),
    ("array forms", '[7, [["x", "X", ["x.exe"]]]]', True),
    ("a game dropped", '{"catalogVersion": 7, "games": [' + GAME + ", " +
     '{"gameId": "y", "displayName": "", "executableNames": ["y.exe"]}]}', True, True),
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



# More documents the reader refuses, for the schema: name, document.
REFUSED_FOR_THE_SCHEMA = [
    ("null for an optional key", '{"catalogVersion": 7, "games": [{"gameId": "x", '
     '"displayName": "X", "executableNames": ["x.exe"], "pathSuffixes": null}]}'),
    ("a number for a gameId", '{"catalogVersion": 7, "games": [{"gameId": 5, "displayName": "X",'
     ' "executableNames": ["x.exe"]}]}'),
    ("a negative version", '{"catalogVersion": -1, "games": []}'),
    ("a version with a fraction", '{"catalogVersion": 1.5, "games": []}'),
    ("games missing", '{"catalogVersion": 7}'),
    ("catalogVersion missing", '{"games": []}'),
    ("a name that is no string", '{"catalogVersion": 7, "games": [["x", "X", [5]]]}'),
    ("a game's array form too long", '{"catalogVersion": 7, "games": [["x", "X", [], [], "", 1,'
     ' 2]]}'),
    ("the document's array form too long", '[7, [], 1]'),
    ("a version in an icon key", '[7, [["x", "X", [], [], 1]]]'),
    ("a string for the document", '"games"'),
]


def strict_json(text):
    """The JSON value of `text`, or None when it is not one JSON text with each key once (which
    no schema can check)."""
    def pairs(items):
        keys = [key for key, _ in items]
        if len(set(keys)) != len(keys):
            raise ValueError("a key given twice")
        return dict(items)
    try:
        return json.loads(text, object_pairs_hook=pairs)
    except ValueError:
        return None


# name, the games of a document, what its one warning says. Each is a way a game or one of
# its names vanishes from what the agent detects, or changes what it detects, in silence.
VANISHING = [
    ("blank displayName", '{"gameId": "x", "displayName": " ", "executableNames": ["x.exe"]}',
     'games[0] "x" is left out: its displayName is blank'),
    ("blank gameId", '{"gameId": "", "displayName": "X", "executableNames": ["x.exe"]}',
     'games[0] "" is left out: its gameId is blank'),
    ("no names", '{"gameId": "x", "displayName": "X", "executableNames": []}',
     'games[0] "x" is left out: no executable name is left to it'),
    ("a path for a name",
     '{"gameId": "x", "displayName": "X", "executableNames": ["x.exe", "C:\\\\G\\\\y.exe"]}',
     'games[0] "x": executable name "C:\\\\G\\\\y.exe" is left out: it is a path'),
    ("a name in two games", '{"gameId": "x", "displayName": "X", "executableNames": ["x.exe", '
     '"a.exe"]}, {"gameId": "y", "displayName": "Y", '
     '"executableNames": ["X"]}', 'executable name "x.exe" is listed by games[0] "x" and '
     'games[1] "y"; the last, games[1] "y", wins it'),
    ("a gameId in two games", GAME + ', {"gameId": "x", "displayName": "Y", '
     '"executableNames": ["y.exe"]}', 'gameId "x" is carried by games[0] "x" and games[1] "x"; '
     "their processes count as one game, reported under the displayName of the last, "
     'games[1] "x"'),
    ("a path suffix that names a folder", '{"gameId": "x", "displayName": "X", "executableNames": '
     '["x.exe"], "pathSuffixes": ["/ACME/Quest"]}',
     'games[0] "x": path suffix "/ACME/Quest" matches no process: an image path ends with the '
     "program's file name, and this suffix cannot end with any of the game's executable names"),
    ("an empty path suffix", '{"gameId": "x", "displayName": "X", "executableNames": ["x.exe"], '
     '"pathSuffixes": ["", "\\\\ACME\\\\x.exe"]}',
     'games[0] "x": path suffix "" is empty and matches no path'),
    ("no games", "", "games is empty: the agent would detect no game"),
    ("one path suffix in two games", '{"gameId": "x", "displayName": "X", "executableNames": '
     '["launcher.exe", "x.exe"], "pathSuffixes": ["\\\\Nimbus\\\\launcher.exe"]}, '
     '{"gameId": "y", "displayName": "Y", "executableNames": ["launcher.exe"], '
     '"pathSuffixes": ["/nimbus/launcher.exe"]}', 'executable name "launcher.exe" is listed by '
     'games[0] "x" and games[1] "y"; the last, games[1] "y", wins it'),
    ("a misspelt pathSuffixes", '{"gameId": "x", "displayName": "X", "executableNames": '
     '["x.exe"], "pathSuffix": ["G\\\\x.exe"]}',
     'unknown key "pathSuffix" in a game is ignored; did you mean "pathSuffixes"?'),
]


def placed_error(path, report):
    """The agent's fatal report as check places it: FILE:LINE:COLUMN: error: MESSAGE."""
    found = re.fullmatch(r'gomulu katalog: "(.*) at line (\d+) column (\d+)"\n', report, re.S)
    message = re.sub(r'\\(["\\])', r"\1", found.group(1))
    return f"{path}:{found.group(2)}:{found.group(3)}: error: {message}\n"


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

    def assert_actions_print(self, cases):
        """Runs the tool's `action` on the trial document for each (action, expected) case:
        it must succeed silently and print the `expected` messages, one compact line each."""
        for action, expected in cases:
            with self.subTest(action):
                result = run_tool(TOOL, action, TRIAL)
                self.assertEqual((result.returncode, result.stderr), (0, b""))
                lines = result.stdout.splitlines(keepends=True)
                self.assertEqual([compact_message(line) for line in lines], expected)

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
        for name, document, loads, *warns in DOCUMENTS:
            with self.subTest(name):
                self.write_trial(document)
                hello, report = self.agent_report()
                checked = run_tool(TOOL, "check", TRIAL)
                built = build("trial_checked_data")
                built_output = (built.stdout + built.stderr).decode("utf-8")
                if loads:
                    self.assertIsNotNone(hello, report)
                    self.assertEqual(hello["catalogVersion"], 7)
                    self.assertEqual(checked.returncode, 0)
                    if not warns:
                        self.assertEqual(checked.stderr, b"")
                        self.assertEqual(built.returncode, 0, built_output)
                        continue
                    # Warnings pass check, and the strict build refuses them, naming the way out.
                    warnings = checked.stderr.decode("utf-8")
                    self.assertRegex(warnings, rf"\A({re.escape(TRIAL)}:\d+:\d+: warning: .*\n)+\Z")
                    self.assertNotEqual(built.returncode, 0)
                    self.assertIn(warnings, built_output)
                    self.assertIn("GAMEDETECT_CATALOG_STRICT=OFF", built_output)
                    continue
                self.assertIsNone(hello)
                self.assertRegex(report, r'\Agomulu katalog: ".* at line \d+ column \d+"\n\Z')
                self.assertEqual(checked.returncode, 1)
                # The agent's error placed, and where it names a record type, what that is in
                # JSON terms.
                self.assertRegex(checked.stderr.decode("utf-8"),
                                 r"\A" + re.escape(placed_error(TRIAL, report)) +
                                 rf"({re.escape(TRIAL)}:\d+:\d+: note: .* is a JSON object, .*\n)?\Z")
                self.assertEqual(checked.stdout, b"")
                self.assertNotEqual(built.returncode, 0)
                self.assertIn(placed_error(TRIAL, report), built_output)

    def test_each_way_a_game_vanishes_is_a_warning_that_strict_refuses(self):
        for name, games, warning in VANISHING:
            with self.subTest(name):
                self.write_trial('{"catalogVersion": 7, "games": [\n' + games + "\n]}")
                checked = run_tool(TOOL, "check", TRIAL)
                self.assertEqual(checked.returncode, 0)
                self.assertRegex(checked.stdout.decode("utf-8"),
                                 rf"\A{re.escape(TRIAL)}: \d+ games?, \d+ names?, catalogVersion 7\r?\n\Z")
                self.assertRegex(checked.stderr.decode("utf-8"),
                                 rf"\A{re.escape(TRIAL)}:\d+:\d+: warning: {re.escape(warning)}")
                self.assertEqual(checked.stderr.count(b"\n"), 1)
                strict = run_tool(TOOL, "check", TRIAL, "--strict")
                self.assertEqual(strict.returncode, 1)
                self.assertEqual(strict.stderr.decode("utf-8"),
                                 checked.stderr.decode("utf-8") + f"{TRIAL}: error: refused for 1 "
                                 "warning (check without --strict takes it)\n")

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
        self.assert_actions_print(cases)

    def test_names_told_apart_by_path_are_listed_under_each_game(self):
        quest = {"gameId": "quest", "displayName": "Quest", "executableNames": ["launcher.exe"],
                 "pathSuffixes": ["\\Nimbus\\Quest\\launcher.exe"]}
        self.write_trial(json.dumps({"catalogVersion": 1, "games": [
            quest,
            {"gameId": "any", "displayName": "Any", "executableNames": ["Launcher", "any.exe"]},
            quest | {"gameId": "tactics", "displayName": "Tactics",
                     "pathSuffixes": ["/Nimbus/Tactics/launcher.exe"]},
        ]}))
        cases = [
            ("list", [
                quest,
                {"displayName": "Any", "executableNames": ["any.exe", "launcher.exe"],
                 "gameId": "any", "pathSuffixes": []},
                quest | {"gameId": "tactics", "displayName": "Tactics",
                         "pathSuffixes": ["/Nimbus/Tactics/launcher.exe"]},
            ]),
            # Who takes which path: "any" the paths that neither suffix ends.
            ("shared", [{"gameIds": ["quest", "any", "tactics"], "keptBy": [
                {"gameId": "quest", "pathSuffixes": ["\\Nimbus\\Quest\\launcher.exe"]},
                {"gameId": "any", "pathSuffixes": []},
                {"gameId": "tactics", "pathSuffixes": ["/Nimbus/Tactics/launcher.exe"]},
            ], "name": "launcher.exe"}]),
        ]
        self.assert_actions_print(cases)
        checked = run_tool(TOOL, "check", TRIAL, "--strict")
        self.assertEqual((checked.returncode, checked.stderr), (0, b""))

    def test_list_defaults_to_the_embedded_catalog(self):
        result = run_tool(TOOL, "list")
        self.assertEqual((result.returncode, result.stderr), (0, b""))
        games = [compact_message(line) for line in result.stdout.splitlines(keepends=True)]
        self.assertEqual(len(games), 48)
        self.assertEqual(games[0], {"displayName": "VALORANT",
                                    "executableNames": ["valorant-win64-shipping.exe"],
                                    "gameId": "valorant", "pathSuffixes": []})

    def page_blocks(self):
        """The complete example of docs/catalog.md and what the page says `list` gives."""
        page = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, os.pardir,
                            "docs", "catalog.md")
        with open(page, encoding="utf-8") as text:
            return re.findall(r"```(\w+)\n(.*?)```", text.read(), re.S)

    def page_example(self):
        blocks = self.page_blocks()
        return (next(body for kind, body in blocks if kind == "json"),
                next(body for kind, body in blocks if kind == "text"))

    def test_the_documented_example_is_what_the_tool_says(self):
        document, listed = self.page_example()
        # The example of one name in several games, and what `shared` says of it.
        blocks = self.page_blocks()
        shared_names = next(body for kind, body in blocks if kind == "json" and "keptBy" not in body
                            and '"launcher.exe"' in body)
        shared = next(body for kind, body in blocks if kind == "text" and '"keptBy"' in body)
        cases = [(document, "3 games, 4 names, catalogVersion 3", "list", listed),
                 (shared_names, "3 games, 1 name, catalogVersion 4", "shared", shared)]
        for document, summary, action, expected in cases:
            with self.subTest(action):
                self.write_trial(document)
                checked = run_tool(TOOL, "check", TRIAL, "--strict")
                self.assertEqual((checked.returncode, checked.stderr), (0, b""))
                self.assertEqual(checked.stdout.decode("utf-8").replace("\r\n", "\n"),
                                 f"{TRIAL}: {summary}\n")
                result = run_tool(TOOL, action, TRIAL)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(result.stdout.decode("utf-8").replace("\r\n", "\n"), expected)

    def test_the_schema_takes_what_the_reader_takes(self):
        validator = schemas.validator(schemas.CATALOG_ID)
        with open(BUILT_IN, encoding="utf-8") as built_in:
            self.assertEqual(list(validator.iter_errors(json.load(built_in))), [])
        example = json.loads(self.page_example()[0])
        self.assertEqual(list(validator.iter_errors(example)), [])
        cases = [(name, document) for name, document, *_ in DOCUMENTS] + REFUSED_FOR_THE_SCHEMA
        for name, document in cases:
            value = strict_json(document)
            if value is None:
                continue  # not one JSON text with each key once: editors flag it as such
            with self.subTest(name):
                self.write_trial(document)
                loads = run_tool(TOOL, "check", TRIAL).returncode == 0
                self.assertEqual(validator.is_valid(value), loads)

    def test_a_schema_key_is_taken_without_a_warning(self):
        self.write_trial('{"$schema": "https://example.invalid/catalog.schema.json", '
                         '"catalogVersion": 7, "games": [' + GAME + "]}")
        checked = run_tool(TOOL, "check", TRIAL, "--strict")
        self.assertEqual((checked.returncode, checked.stderr), (0, b""))
        # Only at the top: in a game it is a key like any other.
        self.write_trial('{"catalogVersion": 7, "games": [{"$schema": "", "gameId": "x", '
                         '"displayName": "X", "executableNames": ["x.exe"]}]}')
        self.assertIn(b'unknown key "$schema" in a game', run_tool(TOOL, "check", TRIAL).stderr)

    def test_usage(self):
        self.write_trial('{"catalogVersion": 7, "games": [' + GAME + "]}")
        agent = AGENT
        for args, code in [((), 2), (("check",), 2), (("verify", TRIAL), 2),
                           (("list", TRIAL, "more"), 2), (("--help",), 0), (("--version",), 0),
                           (("check", TRIAL, "--strict"), 0), (("list", TRIAL, "--strict"), 2),
                           (("embed", TRIAL), 2), (("embed", TRIAL, agent), 2),
                           (("embed", TRIAL, agent, "-o"), 2),
                           (("embed", TRIAL, agent, "-o", agent), 1)]:
            with self.subTest(args):
                self.assertEqual(run_tool(TOOL, *args).returncode, code)

    def test_every_tool_answers_an_unreadable_argument_with_the_reason(self):
        self.write_trial('{"catalogVersion": 7, "games": [' + GAME + "]}")
        out = TRIAL + ".out"
        reasons = [(TRIAL_DIR, "it is a folder"), (TRIAL + ".absent", "No such file or directory")]
        if hasattr(os, "geteuid") and os.geteuid() != 0:
            unreadable = TRIAL + ".unreadable"
            with open(unreadable, "w", encoding="utf-8") as closed:
                closed.write("{}")
            os.chmod(unreadable, 0)
            reasons.append((unreadable, "Permission denied"))
        for path, reason in reasons:
            for program, args in [(TOOL, ("check", path)), (TOOL, ("check", path, "--strict")),
                                  (TOOL, ("list", path)), (TOOL, ("shared", path)),
                                  (TOOL, ("dropped", path)), (TOOL, ("document", path)),
                                  (TOOL, ("embed", path, AGENT, "-o", out)),
                                  (TOOL, ("embed", TRIAL, path, "-o", out)),
                                  (SCAN, ("--catalog", path)),
                                  (SCAN, ("--explain", "x.exe", "--catalog", path))]:
                with self.subTest(reason=reason, args=args):
                    result = run_tool(program, *args)
                    self.assertEqual((result.returncode, result.stdout), (1, b""))
                    self.assertEqual(result.stderr.decode("utf-8").replace("\r\n", "\n"),
                                     f"{path}: error: cannot be read: {reason}\n")
                    self.assertFalse(os.path.exists(out))
        # The stand-in game takes a number of seconds only: a path is a usage error.
        result = run_tool(FAKEGAME, TRIAL_DIR)
        self.assertEqual(result.returncode, 2)
        self.assertIn(b"the lifetime must be a whole number of seconds", result.stderr)

    def test_the_tools_take_a_built_agent_for_the_catalog_it_carries(self):
        document = '{"catalogVersion": 7, "games": [' + GAME + "]}"
        self.write_trial(document)
        copy = os.path.join(TRIAL_DIR, "embedded-agent" + os.path.splitext(AGENT)[1])
        embedded = run_tool(TOOL, "embed", TRIAL, AGENT, "-o", copy)
        self.assertEqual(embedded.returncode, 0, embedded.stderr)
        with open(BUILT_IN, "rb") as built_in:
            built_in_document = built_in.read()
        valorant = {"displayName": "VALORANT", "executableNames": ["valorant-win64-shipping.exe"],
                    "gameId": "valorant", "pathSuffixes": []}
        x = {"displayName": "X", "executableNames": ["x.exe"], "gameId": "x", "pathSuffixes": []}
        # agent, how its catalog is named, the summary, the document, the first game listed,
        # the gameId that x.exe finds.
        for agent, summary, text, first, owner in [
                (AGENT, f"{AGENT}[compiled-in catalog]: 48 games, 48 names, catalogVersion 1\n",
                 built_in_document, valorant, None),
                (copy, f"{copy}[embedded catalog]: 1 game, 1 name, catalogVersion 7\n",
                 document.encode(), x, "x")]:
            with self.subTest(agent):
                listed = run_tool(TOOL, "list", agent)
                self.assertEqual(listed.returncode, 0, listed.stderr)
                self.assertEqual(listed.stderr.decode("utf-8").replace("\r\n", "\n"), summary)
                self.assertEqual(compact_message(listed.stdout.splitlines(keepends=True)[0]),
                                 first)
                checked = run_tool(TOOL, "check", agent, "--strict")
                self.assertEqual((checked.returncode, checked.stderr), (0, b""))
                self.assertEqual(checked.stdout.decode("utf-8").replace("\r\n", "\n"), summary)
                shown = run_tool(TOOL, "document", agent)
                self.assertEqual((shown.returncode, shown.stdout), (0, text))
                for action in ("shared", "dropped"):
                    self.assertEqual(run_tool(TOOL, action, agent).stdout, b"")
                explained = run_tool(SCAN, "--catalog", agent, "--explain", "X.EXE")
                self.assertEqual(explained.returncode, 0, explained.stderr)
                self.assertEqual(compact_message(explained.stdout)["gameId"], owner)

    def test_the_linux_agent_says_what_to_do_when_its_own_file_fails_it(self):
        if UNDER_EMULATOR:
            self.skipTest("the Windows agent reads the image Windows mapped, not its file")
        copy = os.path.join(TRIAL_DIR, "installed-agent")

        def append_trailer():
            with open(copy, "ab") as installed:
                installed.write(b"installer trailer")
        # name, what is done to the installed copy, the command that runs it, the remedy.
        cases = [("bytes appended", append_trailer, [copy], "nothing may be appended to this program")]
        setpriv = shutil.which("setpriv")
        if os.geteuid() == 0 and setpriv:
            cases.append(("execute-only, run by another user", lambda: os.chmod(copy, 0o711),
                          [setpriv, "--reuid=65534", "--regid=65534", "--clear-groups", copy],
                          "the program must be readable, not only executable, by the user who "
                          "runs it"))
        for name, install, command, remedy in cases:
            with self.subTest(name):
                shutil.copyfile(AGENT, copy)
                os.chmod(copy, 0o755)
                install()
                result = subprocess.run(command, input=b'{"kind":"shutdown"}\n',
                                        capture_output=True, timeout=START_TIMEOUT)
                self.assertEqual((result.returncode, result.stdout), (101, b""))
                self.assertRegex(result.stderr.decode("utf-8"),
                                 rf'\Agomulu katalog: "[^"\n]*; {re.escape(remedy)}[^"\n]*"\n\Z')

    def test_embed_takes_only_the_agent_and_names_swapped_arguments(self):
        self.write_trial('{"catalogVersion": 7, "games": [' + GAME + "]}")
        out = TRIAL + ".out"
        not_agent = "is not a gamedetect agent: a catalog goes only into the agent as built " \
                    "(gamedetect or gamedetect.exe), never into another program"
        cases = [(TRIAL, program, f"{program}: error: {not_agent}")
                 for program in ("/bin/ls", SCAN, TOOL, FAKEGAME) if os.path.exists(program)]
        cases += [
            (AGENT, TRIAL, f"{AGENT}: error: is a program, not a catalog document; the "
             "arguments are probably swapped: embed takes the document first, then the agent "
             "(embed CATALOG AGENT -o OUT)"),
            (AGENT, AGENT, f"{AGENT}: error: is a program, not a catalog document"),
            (TRIAL, TRIAL, f"{TRIAL}: error: is not a program: embed puts the catalog into a "
             "built agent (gamedetect or gamedetect.exe)"),
        ]
        for catalog, agent, report in cases:
            with self.subTest(catalog=catalog, agent=agent):
                result = run_tool(TOOL, "embed", catalog, agent, "-o", out)
                self.assertEqual((result.returncode, result.stdout), (1, b""))
                self.assertEqual(result.stderr.decode("utf-8").replace("\r\n", "\n"),
                                 report + "\n")
                self.assertFalse(os.path.exists(out))
        # Another program is no catalog to read either.
        listed = run_tool(TOOL, "list", SCAN)
        self.assertEqual(listed.returncode, 1)
        self.assertEqual(listed.stderr.decode("utf-8").replace("\r\n", "\n"),
                         f"{SCAN}: error: is a program but not a gamedetect agent: give a "
                         "catalog document or a built agent (gamedetect, gamedetect.exe)\n")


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
