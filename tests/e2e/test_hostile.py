"""A hostile host, end to end: floods, endless lines, a host that stops reading or closes its
end, malformed and adversarial JSON, and processes that come and go during scans.

With detection on and the agent awake, every line the host sends (an ignored one included)
brings exactly one scan and one "diag" line, so the number of "diag" lines shows how many
lines were handled, and which lines switched detection off or ended the agent. Every line
the agent writes is checked for its form: one compact JSON object in the agent's byte form,
"diag" lines in order, each "activity" line right after the "diag" line of its scan.

Natively the agent sees every process of the machine, so other programs running under
catalogued names may bring "activity" lines; the checks count "diag" lines only.
"""

import collections
import fcntl
import json
import os
import select
import termios
import threading
import time
import unittest

from agent_harness import (
    MEMORY_BOUND_KIB,
    SANITIZED,
    START_TIMEOUT,
    TIMEOUT,
    UNDER_EMULATOR,
    AgentTestCase,
    AgentTimeout,
)
from hostkit.fake_games import FakeGames
from hostkit.protocol import (ACTIVITY_KEYS, DETECT_ON, MAX_LINE_BYTES, POKE, SESSION_KEYS,
                              SHUTDOWN, STOP_KEYS, kind_mark)
from line_checks import compact_message, diag_errors

# Sanitized builds scan about ten times slower (most of it in the walk over /proc), and the
# .exe under Wine slower still (each scan is a process snapshot through the emulator), so
# there the flood is cut to a size that still overflows every pipe buffer many times over.
BURST_LINES = 10_000 if SANITIZED or UNDER_EMULATOR else 100_000
ENDLESS_LINE_BYTES = (32 if SANITIZED else 256) * 1024 * 1024
# Deadlines that catch a hang, not a slow machine.
BURST_TIMEOUT = 1800.0
# How long the host stops reading while the agent's lines pile up.
STALL_SECONDS = 3.0


def check_stream(test, lines):
    """Checks the form and order of the agent's lines after "hello"; returns the "diag"
    messages in order."""
    diags = []
    previous = None  # the line before, parsed
    for number, line in enumerate(lines):
        where = f"line {number + 1} after hello: {line[:300]!r}"
        message = compact_message(line, f" ({where})")
        test.assertEqual(message.get("v"), 1, where)
        kind = message.get("kind")
        if kind == "diag":
            test.assertEqual(diag_errors(message), [], where)
            if message["state"] == "idle":
                test.assertEqual([message[k] for k in SESSION_KEYS], [None] * 4, where)
            else:
                test.assertEqual(message["state"], "playing", where)
                test.assertNotIn(None, [message[k] for k in SESSION_KEYS], where)
            if diags:
                before = diags[-1]
                test.assertGreaterEqual(message["sequence"], before["sequence"], where)
                test.assertGreaterEqual(message["scanAt"], before["scanAt"], where)
            diags.append(message)
        else:
            test.assertEqual(kind, "activity", where)
            test.assertIsNotNone(previous, where)
            test.assertEqual(previous["kind"], "diag", f"activity without its diag: {where}")
            test.assertEqual(message["sequence"], previous["sequence"], where)
            if message["event"] == "stop":
                test.assertEqual(tuple(sorted(message)), STOP_KEYS, where)
                test.assertEqual(previous["state"], "idle", where)
            else:
                test.assertIn(message["event"], ("start", "change"), where)
                test.assertEqual(tuple(sorted(message)), ACTIVITY_KEYS, where)
                test.assertEqual(
                    [message[k] for k in SESSION_KEYS], [previous[k] for k in SESSION_KEYS], where
                )
        previous = message
    return diags


def burst(count):
    """`count` lines that each leave detection on and the agent awake, of several sorts."""
    sorts = [
        DETECT_ON,
        POKE,
        b'{"kind":"sleep","asleep":false}\n',
        b"not json\n",
        b'{"kind":"Shutdown"}\r\n',
        b'{"kind":"config","detect":true,"resume":null}\n',
        b'[{"kind":"shutdown"}]\n',
    ]
    return b"".join(sorts[i % len(sorts)] for i in range(count))


def pipe_bytes_waiting(fd):
    """How many bytes a pipe holds, unread."""
    return int.from_bytes(fcntl.ioctl(fd, termios.FIONREAD, b"\0\0\0\0"), "little")


def write_without_reading(agent, data, timeout):
    """Writes `data` to the agent's standard input and reads none of its output."""
    fd = agent.process.stdin.fileno()  # non-blocking, set so by the harness
    deadline = time.monotonic() + timeout
    view = memoryview(data)
    while view:
        remaining = deadline - time.monotonic()
        if remaining <= 0:
            raise AgentTimeout(f"the agent stopped reading; {len(view)} bytes left")
        _, ready, _ = select.select([], [fd], [], remaining)
        if ready:
            try:
                view = view[os.write(fd, view[:65536]):]
            except BlockingIOError:
                pass


def wait_for_full_pipe(agent, timeout):
    """Waits until the agent's standard output pipe is full, nothing being read from it:
    the agent is then waiting in a write."""
    fd = agent.process.stdout.fileno()
    full = fcntl.fcntl(fd, fcntl.F_GETPIPE_SZ) - 4096  # a line may not fit in the rest
    deadline = time.monotonic() + timeout
    while pipe_bytes_waiting(fd) < full:
        if agent.process.poll() is not None:
            raise AssertionError(f"the agent ended with {agent.process.returncode}")
        if time.monotonic() >= deadline:
            raise AgentTimeout(f"standard output holds only {pipe_bytes_waiting(fd)} bytes")
        time.sleep(0.05)


class FloodTest(AgentTestCase):
    def test_every_line_of_a_burst_is_answered_in_order(self):
        agent = self.start_agent()
        agent.expect_hello(self)
        # The whole burst goes out in one go while the agent's output is read alongside.
        agent.send(burst(BURST_LINES), timeout=BURST_TIMEOUT)
        agent.close_input()
        self.assertEndsWith(agent, 0, timeout=BURST_TIMEOUT)
        diags = check_stream(self, agent.lines_after_hello())
        self.assertEqual(len(diags), BURST_LINES)

    def test_shutdown_in_the_middle_of_a_flood(self):
        agent = self.start_agent()
        agent.expect_hello(self)
        count = 1000
        # Far more lines follow the shutdown than the agent queues, so its reader is
        # waiting for room when the main loop leaves; none of them is handled.
        flood = burst(count) + SHUTDOWN + POKE * (32 * 1024 * 1024)
        agent.send(flood, timeout=BURST_TIMEOUT)
        self.assertEndsWith(agent, 0, timeout=BURST_TIMEOUT)
        diags = check_stream(self, agent.lines_after_hello())
        self.assertEqual(len(diags), count)

    def test_lines_pile_up_while_the_host_does_not_read(self):
        agent = self.start_agent()
        agent.expect_hello(self)
        # Several times what the output pipe holds.
        count = 3000
        write_without_reading(agent, burst(count), TIMEOUT)
        wait_for_full_pipe(agent, BURST_TIMEOUT)
        # A deliberate pause: the host stays silent while the agent waits in its write.
        time.sleep(STALL_SECONDS)
        self.assertIsNone(agent.process.poll())
        agent.close_input()
        self.assertEndsWith(agent, 0, timeout=BURST_TIMEOUT)
        diags = check_stream(self, agent.lines_after_hello())
        self.assertEqual(len(diags), count)


class ClosedReadingEndTest(AgentTestCase):
    def test_commands_after_the_host_closed_its_reading_end(self):
        cases = {
            # Every write fails at once.
            "closed while idle": False,
            # The agent waits in a write when the reading end goes away.
            "closed while the agent waits in a write": True,
        }
        for name, stalled in cases.items():
            with self.subTest(name):
                agent = self.start_agent()
                agent.expect_hello(self)
                if stalled:
                    write_without_reading(agent, burst(3000), TIMEOUT)
                    wait_for_full_pipe(agent, BURST_TIMEOUT)
                agent.close_output()
                # Every command brings a scan and a line that cannot be written.
                agent.send(burst(3000), timeout=BURST_TIMEOUT)
                agent.send(b'{"kind":"sleep","asleep":true}\n{"kind":"sleep"}\n' + DETECT_ON)
                agent.close_input()
                self.assertEndsWith(agent, 0, timeout=BURST_TIMEOUT)
                self.assertEqual(agent.stderr(), b"")


class EndlessLineTest(AgentTestCase):
    def test_command_after_an_endless_line_is_acted_on(self):
        agent = self.start_agent()
        agent.expect_hello(self)
        _, rss_after_hello = agent.memory_kib()
        # It starts as a command that turns detection on, but its end never comes in
        # time: it must be dropped whole, not cut to a prefix. Valid UTF-8 of every
        # sequence length, split by pipe chunks anywhere.
        agent.send(b'{"kind":"config","detect":true,"pad":"')
        unit = "xé€😀".encode()
        block = unit * (1024 * 1024 // len(unit) + 1)
        sent = 0
        while sent < ENDLESS_LINE_BYTES:
            self.assertTrue(agent.send(block, timeout=START_TIMEOUT), "the agent closed its input")
            sent += len(block)
        agent.send(b'"}')
        if not SANITIZED:
            # Shadow memory and quarantined blocks of a sanitizer runtime say nothing
            # about the agent's own use.
            peak, _ = agent.memory_kib()
            # Under Wine the emulator's own memory is counted too: bound the growth.
            used = peak - rss_after_hello if UNDER_EMULATOR else peak
            self.assertLess(used, MEMORY_BOUND_KIB, f"peak {peak} KiB")
        # Detection was off so far: nothing has been written.
        self.assertEqual(agent.output().count(b"\n"), 1)
        agent.send(b"\n" + DETECT_ON)
        line = agent.read_line()
        self.assertEqual(json.loads(line)["kind"], "diag", line)
        agent.send(SHUTDOWN)
        self.assertEndsWith(agent, 0)
        check_stream(self, agent.lines_after_hello())


# What a line does, seen through the "diag" lines of the line itself and of an empty line
# after it, with detection switched on before.
SCANS = "leaves detection on"  # two more "diag" lines
QUIET = "switches detection off or puts the agent to sleep"  # none
SHUTS_DOWN = "ends the agent"  # none, and the agent ends while its input is open
ENDS_READING = "ends reading"  # the same, by input that is not UTF-8

DIAGS_AFTER = {SCANS: 3, QUIET: 1, SHUTS_DOWN: 1, ENDS_READING: 1}


def nested(depth, kind=b'"config","detect":false'):
    """An object with "kind" at the top and `depth` levels of containers in all."""
    inner = depth - 1
    return b'{"kind":' + kind + b',"x":' + b"[" * inner + b"]" * inner + b"}"


def nested_objects(depth):
    inner = depth - 2
    return (b'{"kind":"config","detect":false,"x":' + b'{"a":' * inner + b"{}"
            + b"}" * inner + b"}")


def kind_of_type(value):
    # Were the kind taken for "config" or "sleep", the line would stop the scans.
    return b'{"kind":' + value + b',"detect":false,"asleep":true}'


LINE_CASES = {
    # Input that is not UTF-8 ends reading wherever it stands.
    "byte FF in a text": (b'{"kind":"sleep","x":"\xff"}', ENDS_READING),
    "UTF-8 encoded surrogate": (b'{"kind":"sleep","x":"\xed\xa0\x80"}', ENDS_READING),
    "overlong NUL": (b'{"kind":"sleep","x":"\xc0\x80"}', ENDS_READING),
    "past U+10FFFF": (b'{"kind":"sleep","x":"\xf4\x90\x80\x80"}', ENDS_READING),
    "lone continuation byte": (b'\x80{"kind":"sleep"}', ENDS_READING),
    "sequence cut by the line feed": (b'{"kind":"sleep"}\xe2\x82', ENDS_READING),
    # A raw NUL is never JSON; an escaped one is an ordinary character.
    "NUL after the object": (b'{"kind":"shutdown"}\x00', SCANS),
    "NUL before the object": (b'\x00{"kind":"shutdown"}', SCANS),
    "NUL in a text": (b'{"kind":"config","detect":false,"x":"\x00"}', SCANS),
    "NUL in the kind": (b'{"kind":"shut\x00down"}', SCANS),
    "a line of NULs": (b"\x00" * MAX_LINE_BYTES, SCANS),
    "escaped NUL in a text": (b'{"kind":"config","detect":false,"x":"\\u0000"}', QUIET),
    "escaped NUL after the kind": (b'{"kind":"shutdown\\u0000"}', SCANS),
    # Surrogate escapes count only as a high and low pair.
    "lone high surrogate": (b'{"kind":"shutdown","x":"\\ud800"}', SCANS),
    "lone low surrogate": (b'{"kind":"shutdown","x":"\\udfff"}', SCANS),
    "two high surrogates": (b'{"kind":"shutdown","x":"\\ud800\\udbff"}', SCANS),
    "pair in reverse order": (b'{"kind":"shutdown","x":"\\udc00\\ud800"}', SCANS),
    "high surrogate before a letter": (b'{"kind":"shutdown","x":"\\ud800x"}', SCANS),
    "lone surrogate in the kind": (b'{"kind":"shut\\ud800down"}', SCANS),
    "surrogate pair": (b'{"kind":"shutdown","x":"\\ud83d\\ude00"}', SHUTS_DOWN),
    "escaped letter in the kind": (b'{"kind":"\\u0073hutdown"}', SHUTS_DOWN),
    # Nesting: 127 levels of arrays and objects are read, 128 make the line ignored.
    "127 levels of arrays": (nested(127), QUIET),
    "128 levels of arrays": (nested(128), SCANS),
    "127 levels of objects": (nested_objects(127), QUIET),
    "128 levels of objects": (nested_objects(128), SCANS),
    "128 levels before the kind": (
        b'{"x":' + b"[" * 127 + b"]" * 127 + b',"kind":"shutdown"}', SCANS),
    "2,000 levels": (nested(2000, b'"shutdown"'), SCANS),
    "unclosed brackets up to the line limit": (b"[" * MAX_LINE_BYTES, SCANS),
    # Numbers out of every range are still JSON; as flags they are not booleans.
    "huge exponent": (b'{"kind":"config","detect":false,"n":1e999999}', QUIET),
    "huge negative exponent": (b'{"kind":"config","detect":false,"n":-1e-999999}', QUIET),
    "4,000 digits": (b'{"kind":"config","detect":false,"n":' + b"9" * 4000 + b"}", QUIET),
    "4,000 fraction digits": (
        b'{"kind":"config","detect":false,"n":0.' + b"0" * 4000 + b"1}", QUIET),
    "detect given as 1": (b'{"kind":"config","detect":1}', QUIET),
    "asleep given as 1": (b'{"kind":"sleep","asleep":1}', SCANS),
    "asleep past 64 bits": (b'{"kind":"sleep","asleep":18446744073709551616}', SCANS),
    # Of repeated keys the last counts.
    "detect true then false": (b'{"kind":"config","detect":true,"detect":false}', QUIET),
    "detect false then true": (b'{"kind":"config","detect":false,"detect":true}', SCANS),
    "kind sleep then shutdown": (b'{"kind":"sleep","kind":"shutdown"}', SHUTS_DOWN),
    "kind shutdown then sleep": (b'{"kind":"shutdown","kind":"sleep","asleep":true}', QUIET),
    "kind shutdown then config": (b'{"kind":"shutdown","kind":"config"}', QUIET),
    "kind shutdown then null": (b'{"kind":"shutdown","kind":null}', SCANS),
    "kind config then sleep": (b'{"kind":"config","detect":false,"kind":"sleep"}', SCANS),
    # A "kind" of every JSON type; only a text names a command.
    "kind null": (kind_of_type(b"null"), SCANS),
    "kind true": (kind_of_type(b"true"), SCANS),
    "kind false": (kind_of_type(b"false"), SCANS),
    "kind 0": (kind_of_type(b"0"), SCANS),
    "kind -1": (kind_of_type(b"-1"), SCANS),
    "kind 1.5e3": (kind_of_type(b"1.5e3"), SCANS),
    "kind empty array": (kind_of_type(b"[]"), SCANS),
    "kind array of a text": (kind_of_type(b'["config"]'), SCANS),
    "kind empty object": (kind_of_type(b"{}"), SCANS),
    "kind object": (kind_of_type(b'{"kind":"config"}'), SCANS),
    "kind empty text": (kind_of_type(b'""'), SCANS),
    "kind with a capital": (kind_of_type(b'"Config"'), SCANS),
    "kind with a space": (kind_of_type(b'"config "'), SCANS),
    "kind config": (kind_of_type(b'"config"'), QUIET),
    "kind sleep": (kind_of_type(b'"sleep"'), QUIET),
    # A line must be one object.
    "null": (b"null", SCANS),
    "a text": (b'"shutdown"', SCANS),
    "a number": (b"42", SCANS),
    "an array of a command": (b'[{"kind":"shutdown"}]', SCANS),
    "two objects": (b'{"kind":"shutdown"}{"kind":"shutdown"}', SCANS),
    "whitespace around": (b' \t{"kind":"shutdown"}\t \r', SHUTS_DOWN),
    "form feed before": (b'\x0c{"kind":"shutdown"}', SCANS),
    "unclosed text": (b'{"kind":"shutdown', SCANS),
}


class LineHandlingTest(AgentTestCase):
    def test_each_line_is_handled_by_its_content(self):
        for name, (line, outcome) in LINE_CASES.items():
            self.assertNotIn(b"\n", line, name)
            with self.subTest(name, outcome=outcome):
                agent = self.start_agent()
                agent.expect_hello(self)
                agent.send(DETECT_ON + line + b"\n" + POKE)
                # Only the line itself can end an agent whose input stays open.
                if outcome not in (SHUTS_DOWN, ENDS_READING):
                    agent.close_input()
                self.assertEndsWith(agent, 0)
                diags = check_stream(self, agent.lines_after_hello())
                self.assertEqual(len(diags), DIAGS_AFTER[outcome])
                agent.kill()

    def test_resumed_session_texts_and_numbers_come_back_exactly(self):
        # A game that nothing on this machine runs: the resumed session misses one scan
        # and stays current.
        def resume(session='"s"', first_detected="5", identities='[{"pid":7,"created":1}]'):
            return (f'{{"gameId":"cs2","gameId":"witcher3","localSessionId":{session},'
                    f'"firstDetectedAt":{first_detected},"identities":{identities}}}')

        odd_text = 'a"b\\c/\u0000\u001f\u007f\b\f\n\r\té€😀\u2028'
        cases = [
            # (resume object as sent, localSessionId and firstDetectedAt in "diag")
            (resume(json.dumps(odd_text)), (odd_text, 5)),
            (resume(f'"{"s" * 3900}"'), ("s" * 3900, 5)),
            (resume('"t","localSessionId":"s"'), ("s", 5)),
            (resume(first_detected="18446744073709551615"), ("s", 18446744073709551615)),
            (resume(first_detected="18446744073709551616"), ("s", 0)),
            (resume(first_detected="1" + "0" * 400), ("s", 0)),
            (resume(first_detected="1e400"), ("s", 0)),
            (resume(first_detected="1e3"), ("s", 0)),
            (resume(first_detected="-1"), ("s", 0)),
            # Only the low 32 bits of a pid count: 2^32 + 7 is pid 7.
            (resume(identities='[{"pid":4294967303}]'), ("s", 5)),
            # 2^32 is pid 0, which names no process: no identity, no resume.
            (resume(identities='[{"pid":4294967296}]'), None),
            (resume(identities='[{"pid":-7},{"pid":7.0},{"pid":1e400}]'), None),
            (resume('"\\ud800"'), "ignored"),
        ]
        for resume_text, expected in cases:
            with self.subTest(resume=resume_text[:200]):
                line = f'{{"kind":"config","detect":true,"resume":{resume_text}}}\n'.encode()
                agent = self.start_agent()
                agent.expect_hello(self)
                agent.send(line)
                agent.close_input()
                self.assertEndsWith(agent, 0)
                diags = check_stream(self, agent.lines_after_hello())
                if expected == "ignored":
                    self.assertEqual(diags, [])
                    continue
                self.assertEqual(len(diags), 1)
                session = [diags[0][k] for k in ("gameId", "localSessionId", "firstDetectedAt")]
                if expected is None:
                    self.assertEqual(session, [None, None, None])
                else:
                    self.assertEqual(session, ["witcher3", *expected])
                    self.assertEqual(diags[0]["displayName"], "The Witcher 3")
                agent.kill()


class ProcessChurn:
    """Starts and kills fake games under catalogued names, on a thread of its own, until
    stopped; at most `alive` of them run at a time."""

    NAMES = ("terraria.exe", "valheim.exe", "stardew valley.exe")

    def __init__(self, test, alive):
        self._games = FakeGames.from_environment(test)
        self._alive = alive
        self._stop = threading.Event()
        self.started = 0
        self.error = None
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()
        # Runs before the games' own cleanup, which ends what is left by pid.
        test.addCleanup(self.stop)

    def _run(self):
        running = collections.deque()
        try:
            while not self._stop.is_set():
                name = self.NAMES[self.started % len(self.NAMES)]
                running.append(self._games.start(name))
                self.started += 1
                if len(running) > self._alive:
                    self._games.stop(running.popleft())
        except BaseException as error:  # reported by the test
            self.error = error

    def stop(self):
        self._stop.set()
        self._thread.join()


class ProcessChurnTest(AgentTestCase):
    def test_every_line_is_answered_while_games_come_and_go(self):
        if not os.environ.get("GAMEDETECT_FAKEGAME"):
            self.skipTest("GAMEDETECT_FAKEGAME is not set")
        # Starting a Windows program under Wine takes a good part of a second.
        least_started = 50 if UNDER_EMULATOR else 1000
        agent = self.start_agent()
        agent.expect_hello(self)
        # One game at a time, two while the next starts: games start, change and stop.
        churn = ProcessChurn(self, alive=1)
        block = 200
        sent = answered = 0
        deadline = time.monotonic() + BURST_TIMEOUT
        # Bursts of lines, each answered before the next, until enough games came and went.
        while churn.started < least_started and churn.error is None:
            self.assertLess(time.monotonic(), deadline, f"{churn.started} games started")
            agent.send(burst(block))
            sent += block
            while answered < sent:
                line = agent.read_line()
                self.assertIsNotNone(line, "the agent ended")
                answered += kind_mark("diag") in line
        # The input ends before the churn stops: stopping waits for a game that is starting,
        # which under Wine can take seconds, and a host silent for 5 s while a game plays
        # rightly gets a scan of the agent's own cadence, a "diag" that no line asked for.
        agent.close_input()
        churn.stop()
        self.assertIsNone(churn.error)
        self.assertEndsWith(agent, 0)
        diags = check_stream(self, agent.lines_after_hello())
        self.assertEqual(len(diags), sent)


if __name__ == "__main__":
    unittest.main()
