"""The agent's start-up, line protocol and ending, driven over real pipes.

A line shows that it was delivered when it is a "shutdown": the agent then ends
with exit code 0 while its input is still open. A line that must not end the
agent is followed by many more lines (Agent.prove_still_reading), which the
agent only takes in while it runs.
"""

import os
import re
import unittest

from agent_harness import MEMORY_BOUND_KIB, SANITIZED, START_TIMEOUT, AgentTestCase
from hostkit.protocol import (DETECT_ON, HELLO, MAX_LINE_BYTES, SHUTDOWN, diag_message, ended,
                              line_pattern, padded_line)

# The "diag" line of an agent's first scan: every game is still tentative then, whatever runs.
FIRST_DIAG = line_pattern(diag_message(sequence=0), any_integer=("scanAt", "scanMs"))


class ProtocolTestCase(AgentTestCase):
    def assertFirstDiags(self, agent, count):
        """After the agent ended: `count` lines after "hello", each a first scan's "diag"."""
        lines = agent.lines_after_hello()
        self.assertEqual(len(lines), count, lines)
        for line in lines:
            self.assertIsNotNone(FIRST_DIAG.fullmatch(line), line)


class StartAndEndTest(ProtocolTestCase):
    def test_hello_comes_first_without_any_input(self):
        agent = self.start_agent()
        agent.expect_hello(self)
        agent.close_input()
        self.assertEndsWith(agent, 0)
        # Exactly these bytes, on both builds: no CR before the LF.
        self.assertEqual(agent.output(), HELLO)
        self.assertEqual(agent.stderr(), b"")

    def test_end_of_input_ends_with_zero_after_earlier_lines(self):
        agent = self.start_agent()
        agent.expect_hello(self)
        agent.send(b'\n{"kind":"sleep","asleep":true}\n{"kind":"config"}\nnot json\n')
        agent.close_input()
        self.assertEndsWith(agent, 0)
        self.assertEqual(agent.lines_after_hello(), [])

    def test_shutdown_ends_at_once_and_later_lines_are_not_handled(self):
        for line_end in (b"\n", b"\r\n"):
            with self.subTest(line_end=line_end):
                agent = self.start_agent()
                agent.expect_hello(self)
                # Input stays open: only the shutdown line can end the agent.
                agent.send(b'{"v":1,"kind":"shutdown"}' + line_end + DETECT_ON)
                self.assertEndsWith(agent, 0)
                self.assertEqual(agent.lines_after_hello(), [])

    def test_ignored_lines_do_not_end_the_agent(self):
        agent = self.start_agent()
        agent.expect_hello(self)
        agent.send(b'\n{"kind":"Shutdown"}\n{"kind":"shutdown"}{}\n\xef\xbb\xbf' + SHUTDOWN)
        agent.prove_still_reading()
        agent.send(SHUTDOWN)
        self.assertEndsWith(agent, 0)

    def test_last_line_without_line_feed_is_handled(self):
        # "config" switches detection on, and its scan's "diag" line comes out before the
        # agent ends.
        for last, diags in ((SHUTDOWN, 0), (DETECT_ON, 1)):
            with self.subTest(last=last):
                agent = self.start_agent()
                agent.expect_hello(self)
                agent.send(ended(last, b""))
                agent.close_input()
                self.assertEndsWith(agent, 0)
                self.assertFirstDiags(agent, diags)


class LineLengthTest(ProtocolTestCase):
    def test_longest_line_is_delivered(self):
        for line_end in (b"\n", b"\r\n"):
            with self.subTest(line_end=line_end):
                agent = self.start_agent()
                agent.expect_hello(self)
                agent.send(padded_line("shutdown", MAX_LINE_BYTES) + line_end)
                self.assertEndsWith(agent, 0)

    def test_one_byte_longer_is_dropped_and_the_next_line_delivered(self):
        for line_end in (b"\n", b"\r\n"):
            with self.subTest(line_end=line_end):
                agent = self.start_agent()
                agent.expect_hello(self)
                agent.send(padded_line("shutdown", MAX_LINE_BYTES + 1) + line_end)
                agent.prove_still_reading()
                agent.send(ended(SHUTDOWN, line_end))
                self.assertEndsWith(agent, 0)

    def test_config_line_at_the_limit_is_acted_on_and_one_byte_more_is_not(self):
        # The CR of a CR LF ending is not counted in the limit.
        for size, diags in ((MAX_LINE_BYTES, 1), (MAX_LINE_BYTES + 1, 0)):
            with self.subTest(size=size):
                agent = self.start_agent()
                agent.expect_hello(self)
                agent.send(padded_line("config", size, b',"detect":true') + b"\r\n")
                agent.close_input()
                self.assertEndsWith(agent, 0)
                self.assertFirstDiags(agent, diags)


class BoundedMemoryTest(AgentTestCase):
    def assertPeakMemoryBounded(self, agent, rss_after_hello):
        if SANITIZED:
            # Shadow memory and the quarantine of freed blocks say nothing about
            # the agent's own use; the native and Wine runs check the bound.
            return
        # Bound the growth since "hello": under Wine the process holds Wine's own memory,
        # and natively the queued lines of a flood may fill the line channel's 8 MiB
        # budget on top of the agent's own start-up memory.
        peak, _ = agent.memory_kib()
        self.assertLess(peak - rss_after_hello, MEMORY_BOUND_KIB,
                        f"peak {peak} KiB, {rss_after_hello} KiB after hello")

    def test_memory_stays_bounded_during_an_endless_line(self):
        agent = self.start_agent()
        agent.expect_hello(self)
        _, rss_after_hello = agent.memory_kib()
        # Valid UTF-8 of every sequence length; pipe chunks split sequences.
        unit = "xé€😀".encode()
        block = unit * (1024 * 1024 // len(unit) + 1)
        total = 256 * 1024 * 1024
        sent = 0
        while sent < total:
            self.assertTrue(agent.send(block, timeout=START_TIMEOUT), "the agent closed its input")
            sent += len(block)
        self.assertPeakMemoryBounded(agent, rss_after_hello)
        # The line was dropped, not taken for the end of reading.
        agent.send(b"\n" + SHUTDOWN)
        self.assertEndsWith(agent, 0)

    def test_memory_stays_bounded_during_a_flood_of_lines(self):
        # Empty lines arrive far faster than the main loop handles them; the
        # reader waits for room instead of queueing them all.
        agent = self.start_agent()
        agent.expect_hello(self)
        _, rss_after_hello = agent.memory_kib()
        block = b"\n" * (1024 * 1024)
        for _ in range(2):
            self.assertTrue(agent.send(block, timeout=START_TIMEOUT), "the agent closed its input")
        self.assertPeakMemoryBounded(agent, rss_after_hello)
        # Every line is still handled, in order, before the shutdown behind them.
        agent.send(SHUTDOWN)
        self.assertEndsWith(agent, 0, timeout=START_TIMEOUT)


class InputBytesTest(AgentTestCase):
    def test_invalid_utf8_ends_reading_with_zero(self):
        cases = {
            "invalid byte": b"\xff",
            "overlong form": b"\xc0\xaf",
            "surrogate": b"\xed\xa0\x80",
            "sequence cut by a line feed": b"\xe2\x82",
            "past the length limit": b"x" * (MAX_LINE_BYTES + 100) + b"\xfe",
        }
        for name, bad in cases.items():
            with self.subTest(name):
                agent = self.start_agent()
                agent.expect_hello(self)
                # Input stays open and no shutdown comes: only the end of reading
                # can end the agent. The line after the bad bytes is never seen.
                agent.send(b'{"kind":"sleep"}\n' + bad + b"\n" + DETECT_ON)
                self.assertEndsWith(agent, 0)
                self.assertEqual(agent.lines_after_hello(), [])

    def test_sequence_cut_by_the_end_of_input(self):
        agent = self.start_agent()
        agent.expect_hello(self)
        agent.send(b'{"kind":"sleep"}\n' + ended(SHUTDOWN, b"\xe2\x82"))
        agent.close_input()
        self.assertEndsWith(agent, 0)

    def test_ctrl_z_and_nul_are_data(self):
        # In text mode on Windows 0x1A would end the input.
        agent = self.start_agent()
        agent.expect_hello(self)
        agent.send(b"\x1a\n\x00\n\x1a")
        agent.prove_still_reading()
        agent.send(b"\n" + SHUTDOWN)
        self.assertEndsWith(agent, 0)


class ClosedOutputTest(AgentTestCase):
    def test_failed_hello_does_not_end_the_agent(self):
        # The host's reading end is closed before the agent starts.
        agent = self.start_agent(stdout_closed=True)
        self.assertTrue(agent.send(SHUTDOWN, timeout=START_TIMEOUT))
        self.assertEndsWith(agent, 0, timeout=START_TIMEOUT)

    def test_output_closed_after_hello(self):
        agent = self.start_agent()
        agent.expect_hello(self)
        agent.close_output()
        agent.send(DETECT_ON + b'{"kind":"sleep"}\n\n')
        agent.close_input()
        self.assertEndsWith(agent, 0)


class BrokenCatalogTest(AgentTestCase):
    def test_unloadable_catalog_ends_with_101_before_hello(self):
        program = os.environ.get("GAMEDETECT_BROKEN_CATALOG_AGENT")
        if not program:
            self.skipTest("GAMEDETECT_BROKEN_CATALOG_AGENT is not set")
        agent = self.start_agent(program=program)
        self.assertEndsWith(agent, 101, timeout=START_TIMEOUT)
        self.assertEqual(agent.output(), b"")
        # One line: the report, with the reader's message quoted and escaped.
        self.assertRegex(
            agent.stderr(),
            re.compile(rb'\Agomulu katalog: "(?:[^"\\\n]|\\["\\])* at line 4 column \d+"\n\Z'),
        )


if __name__ == "__main__":
    unittest.main()
