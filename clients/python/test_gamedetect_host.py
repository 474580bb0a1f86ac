"""Tests of gamedetect_host: its declarations against the C header's layout, its errors, and a
session carried across an agent crash and a host restart by the real agent and a fake game.

CTest sets GAMEDETECT_HOST_LIBRARY (the shared library), GAMEDETECT_ABI_LAYOUT (a program that
prints the header's layout), GAMEDETECT_AGENT, GAMEDETECT_FAKEGAME and GAMEDETECT_VERSION; the
fake games come from tests/support's hostkit (on PYTHONPATH).
"""

import ctypes
import json
import os
import selectors
import signal
import subprocess
import threading
import time
import unittest

import gamedetect_host as gd
from hostkit.fake_games import FakeGames

STEP_S = 30.0  # deadline of one detection step
SCAN_PUMP_S = 0.5  # a scan asked for this often while waiting


def agent_pids(parent, agent_path):
    """The processes started from `agent_path` whose parent is `parent`."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat", "rb") as stat:
                fields = stat.read().rsplit(b")", 1)[1].split()
            exe = os.readlink(f"/proc/{entry}/exe")
        except OSError:
            continue
        if int(fields[1]) == parent and os.path.realpath(exe) == os.path.realpath(agent_path):
            found.append(int(entry))
    return found


class Events:
    """Every event a host gave, and waits for the next one that fits, asking for scans."""

    def __init__(self, test, host):
        self.test = test
        self.host = host
        self.all = []

    def wait(self, kind, fits=lambda event: True):
        deadline = time.monotonic() + STEP_S
        next_scan = 0.0
        while time.monotonic() < deadline:
            if time.monotonic() >= next_scan and not self.host.ended:
                try:
                    self.host.scan_now()
                except gd.HostError:
                    pass  # between two agents, or after the exit: nothing to ask
                next_scan = time.monotonic() + SCAN_PUMP_S
            event = self.host.next_event(0.1)
            if event is None:
                if self.host.ended:
                    break
                continue
            self.all.append(event)
            if isinstance(event, kind) and fits(event):
                return event
        self.test.fail(f"no {kind.__name__} within {STEP_S} s; events: "
                       + "\n".join(map(repr, self.all)))

    def of(self, kind):
        return [event for event in self.all if isinstance(event, kind)]

    def reports_before(self, event, since=None):
        """The "diag" events after `since` (or from the start) and before `event`. A line's own
        "diag" comes after the events it brings, so a hand-back confirmed by a second report
        has the first report's "diag" before it."""
        first = 0 if since is None else self.all.index(since) + 1
        return [e for e in self.all[first:self.all.index(event)] if isinstance(e, gd.DiagEvent)]


class LayoutTest(unittest.TestCase):
    """The ctypes structures must lie in memory as the header's: a field out of place reads
    another field's bytes without any error."""

    def test_every_structure_matches_the_header(self):
        printed = subprocess.run([os.environ["GAMEDETECT_ABI_LAYOUT"]], capture_output=True,
                                 check=True, timeout=30).stdout
        header = json.loads(printed)
        ours = {"gd_error": gd._Error, "gd_host_options": gd._Options, "gd_string": gd._String,
                "gd_identity": gd._Identity, "gd_session": gd._Session, "gd_event": gd._Event}
        self.assertEqual(set(header), set(ours))
        for name, structure in ours.items():
            with self.subTest(name):
                layout = {"sizeof": ctypes.sizeof(structure)}
                for field, field_type in structure._fields_:
                    offset = getattr(structure, field).offset
                    if issubclass(field_type, ctypes.Structure) and name == "gd_host_options":
                        # The restart policy is nested here and flat in the C# declaration.
                        for inner, _ in field_type._fields_:
                            layout[inner] = offset + getattr(field_type, inner).offset
                    else:
                        layout[field] = offset
                self.assertEqual(layout, header[name])


class CallerErrorsTest(unittest.TestCase):
    """What the caller gets wrong comes back as a HostError with its status; nothing starts."""

    def test_refusals(self):
        agent = os.environ["GAMEDETECT_AGENT"]
        cases = [
            ("a missing agent", dict(agent_path="/nonexistent/gamedetect"), gd.Status.ERR_NO_AGENT),
            ("an empty agent path", dict(agent_path=""), gd.Status.ERR_INVALID_ARGUMENT),
            ("saved bytes that are no session",
             dict(agent_path=agent, saved_session=b"{not json"), gd.Status.ERR_INVALID_ARGUMENT),
            ("a saved session that is text, not bytes",
             dict(agent_path=agent, saved_session="{}"), gd.Status.ERR_INVALID_ARGUMENT),
            ("a negative timeout", dict(agent_path=agent, hello_timeout=-1),
             gd.Status.ERR_INVALID_ARGUMENT),
            # ctypes would cut the path at the NUL and start another program.
            ("a NUL in the path", dict(agent_path=agent + "\0.bak"),
             gd.Status.ERR_INVALID_ARGUMENT),
            ("an argument that is no text", dict(agent_path=agent, args=[1]),
             gd.Status.ERR_INVALID_ARGUMENT),
        ]
        for name, options, status in cases:
            with self.subTest(name):
                with self.assertRaises(gd.HostError) as raised:
                    gd.Host(**options)
                self.assertEqual(raised.exception.status, status)
                self.assertTrue(raised.exception.message)

    def test_version_and_commands_after_close(self):
        self.assertEqual(gd.version(), os.environ["GAMEDETECT_VERSION"])
        host = gd.Host(os.environ["GAMEDETECT_AGENT"])
        host.close()
        host.close()  # twice is nothing
        self.assertIsNone(host.next_event(0))
        self.assertTrue(host.ended)
        for command in (host.scan_now, host.sleep, lambda: host.set_detection(True)):
            with self.assertRaises(gd.HostError) as raised:
                command()
            self.assertEqual(raised.exception.status, gd.Status.ERR_ENDED)

    def test_the_wait_handle_is_ready_while_an_event_waits(self):
        with gd.Host(os.environ["GAMEDETECT_AGENT"]) as host, selectors.DefaultSelector() as loop:
            loop.register(host.fileno(), selectors.EVENT_READ)
            self.assertTrue(loop.select(STEP_S), "no event announced")
            self.assertIsInstance(host.next_event(0), gd.StateEvent)

    def test_close_from_another_thread_ends_a_waiting_loop(self):
        host = gd.Host(os.environ["GAMEDETECT_AGENT"])
        seen = []
        loop = threading.Thread(target=lambda: seen.extend(host.events()))
        loop.start()
        host.close()
        loop.join(STEP_S)
        self.assertFalse(loop.is_alive(), "events() still waits after close()")


class SessionAcrossCrashAndRestartTest(unittest.TestCase):
    """The promise of the library: one game session stays one session, with one start, through
    a killed agent and a host that ends and starts again with the saved bytes."""

    def test_agent_killed_then_host_restarted(self):
        agent = os.environ["GAMEDETECT_AGENT"]
        game = FakeGames.from_environment(self).start("cs2.exe")

        with gd.Host(agent, detect=True, initial_delay=0.2) as host:
            events = Events(self, host)
            started = events.wait(gd.StartEvent)
            self.assertEqual((started.session.game_id, started.session.display_name),
                             ("cs2", "Counter-Strike 2"))
            saved = events.wait(gd.SaveEvent, lambda e: e.session and e.session.identities)
            self.assertEqual(saved.session.identities, (gd.Identity(game.pid, game.created),))

            # The agent dies: a new one gets the session back and confirms it by two reports.
            running = [e for e in events.of(gd.StateEvent) if e.state == gd.AgentState.RUNNING]
            first = running[-1].pid
            self.assertEqual(agent_pids(os.getpid(), agent), [first])
            os.kill(first, signal.SIGKILL)
            restart = events.wait(gd.RestartEvent)
            self.assertEqual((restart.previous_pid, restart.signal, restart.resumed),
                             (first, signal.SIGKILL, True))
            continued = events.wait(gd.CurrentEvent, lambda e: e.cause == gd.CurrentCause.CONTINUED)
            self.assertEqual(continued.session.local_session_id, started.session.local_session_id)
            self.assertEqual(continued.session.first_detected_at, started.session.first_detected_at)
            self.assertTrue(events.reports_before(continued, since=restart),
                            "continued at the first report")
            kept = (events.of(gd.SaveEvent) or [saved])[-1].saved
            host.shutdown()
            ended = events.wait(gd.ExitEvent)
            self.assertEqual(ended.reason, gd.ExitReason.SHUTDOWN)
            self.assertEqual(ended.session.local_session_id, started.session.local_session_id)
            self.assertEqual(len(events.of(gd.StartEvent)), 1, events.all)
            self.assertEqual(events.of(gd.StopEvent), [], "a shutdown is not the game's end")
            self.assertIsNone(host.next_event(STEP_S))
            self.assertTrue(host.ended)
            self.assertEqual(agent_pids(os.getpid(), agent), [])

        # A new host with the saved bytes: the same session, continued, never started again.
        with gd.Host(agent, detect=True, saved_session=kept) as host:
            events = Events(self, host)
            continued = events.wait(gd.CurrentEvent, lambda e: e.cause == gd.CurrentCause.CONTINUED)
            self.assertEqual(continued.session.local_session_id, started.session.local_session_id)
            self.assertEqual(continued.session.identities, (gd.Identity(game.pid, game.created),))
            self.assertTrue(events.reports_before(continued), "continued at the first report")
            self.assertEqual(events.of(gd.StartEvent), [])


if __name__ == "__main__":
    unittest.main()
