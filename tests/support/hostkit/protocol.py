"""The protocol as a host speaks it: the lines a host sends, the agent's first line and the
keys of its messages. Starts nothing, checks nothing and needs nothing beyond the standard
library; the tests keep their checks of the agent's lines on top of it.
"""

import json

# The agent's first line, byte for byte.
HELLO = b'{"catalogVersion":1,"kind":"hello","protocol":1,"v":1}\n'

# The longest line the agent passes on, terminator not counted.
MAX_LINE_BYTES = 4096

# Commands, each a whole line.
DETECT_ON = b'{"kind":"config","detect":true}\n'
# Detection on, and "identities" in every "diag" and in "start" and "change".
IDENTITIES_ON = b'{"kind":"config","detect":true,"identities":true}\n'
SLEEP = b'{"kind":"sleep","asleep":true}\n'
WAKE = b'{"kind":"sleep","asleep":false}\n'
SHUTDOWN = b'{"kind":"shutdown"}\n'
# An empty line is ignored, but like every line the agent receives it brings a scan.
POKE = b"\n"
# A malformed line: ignored as a command, yet it brings one scan too.
NOT_A_COMMAND = b"x\n"

# Catalogued games as the agent names them.
CS2 = {"gameId": "cs2", "displayName": "Counter-Strike 2"}
DOTA2 = {"gameId": "dota2", "displayName": "Dota 2"}
VALORANT = {"gameId": "valorant", "displayName": "VALORANT"}

# The keys of each message, in the agent's (byte) order.
DIAG_KEYS = ("displayName", "error", "firstDetectedAt", "gameId", "kind", "localSessionId",
             "scanAt", "scanMs", "sequence", "state", "v")
ACTIVITY_KEYS = ("displayName", "event", "firstDetectedAt", "gameId", "kind",
                 "localSessionId", "sequence", "v")
STOP_KEYS = ("event", "kind", "sequence", "v")
# The same while the host has opted in to identities ("stop" never carries them).
DIAG_KEYS_WITH_IDENTITIES = tuple(sorted(DIAG_KEYS + ("identities",)))
ACTIVITY_KEYS_WITH_IDENTITIES = tuple(sorted(ACTIVITY_KEYS + ("identities",)))
# The most identities one line reports.
MAX_REPORTED_IDENTITIES = 16
# The keys of a session, in "diag" and in "start" and "change" lines; all null when idle.
SESSION_KEYS = ("displayName", "firstDetectedAt", "gameId", "localSessionId")


def kind_mark(kind):
    """The bytes that stand in every line the agent writes of this "kind": enough to tell its
    lines apart without decoding them."""
    return b'"kind":"' + kind.encode() + b'"'


def ended(line, end):
    """`line` with `end` in place of its line feed: b"" for none, b"\\r\\n" for CR LF."""
    assert line.endswith(b"\n"), line
    return line[:-1] + end


def padded_line(command_kind, size, members=b""):
    """A JSON command object of exactly `size` bytes, padded with a text key; no line feed.

    members: more members for the object, each with its leading comma.
    """
    head = b'{"kind":"' + command_kind.encode() + b'"' + members + b',"pad":"'
    tail = b'"}'
    pad = size - len(head) - len(tail)
    assert pad >= 0, size
    return head + b"x" * pad + tail


def resume_command(game_id, session_id, first_detected_at, identities):
    """A "config" command, as an object, that switches detection on and hands back a session.

    identities: (pid, created) pairs.
    """
    resume = {
        "gameId": game_id,
        "localSessionId": session_id,
        "firstDetectedAt": first_detected_at,
        "identities": [{"pid": pid, "created": created} for pid, created in identities],
    }
    return {"kind": "config", "detect": True, "resume": resume}


def resume_line(game_id, session_id, first_detected_at, identities):
    """resume_command as a line, in json.dumps's default form (with spaces)."""
    command = resume_command(game_id, session_id, first_detected_at, identities)
    return json.dumps(command).encode() + b"\n"


def resume_from_report(message):
    """The line that hands back the session of `message`, a "diag" ("playing") or an
    "activity" "start" or "change" written with identities: detection and identities on,
    and the session's keys and identities exactly as reported, in the agent's compact form.
    Python's integers keep "created" exact."""
    resume = {key: message[key] for key in ("firstDetectedAt", "gameId", "identities",
                                            "localSessionId")}
    command = {"detect": True, "identities": True, "kind": "config", "resume": resume}
    return json.dumps(command, separators=(",", ":"), ensure_ascii=False).encode() + b"\n"
