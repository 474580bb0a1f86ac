"""The protocol as a host speaks it: the lines a host sends, the agent's first line, the keys
of its messages and the one helper that writes a message as the agent would. Starts nothing,
checks nothing and needs nothing beyond the standard library; the tests keep their checks of
the agent's lines on top of it.

The agent's first line, the keys of each message and the limits are read from the protocol's
JSON Schemas in docs/schema, so that a change of the protocol is made there (and in the agent),
never restated here.
"""

import functools
import json
import os
import re

# The protocol's JSON Schemas, one file per kind: docs/schema/<kind>.schema.json.
SCHEMA_DIR = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                           "..", "docs", "schema"))


@functools.cache
def schema(kind):
    """The JSON Schema of one kind of line ("hello", "diag", "config", ...), decoded."""
    with open(os.path.join(SCHEMA_DIR, f"{kind}.schema.json"), encoding="utf-8") as schema_file:
        return json.load(schema_file)


def message_line(message):
    """`message` (a dict) as the agent writes it: one line in the compact form, keys in byte
    order, no spaces, non-ASCII and "/" as they are, control characters as short escapes or
    lowercase \\u00xx. Every fixture line of a message is made here."""
    text = json.dumps(message, sort_keys=True, ensure_ascii=False, separators=(",", ":"))
    return text.encode() + b"\n"


# A plain decimal integer as the agent writes one: no sign, no leading zero, below 10^19 (so
# within 64 bits).
INTEGER_PATTERN = rb"(?:0|[1-9][0-9]{0,18})"


def line_pattern(message, any_integer=()):
    """A regular expression that matches exactly message_line(message), except that the keys
    in `any_integer` may hold any integer (the agent's clock readings, say)."""
    placeholders = {key: f"@{key}@" for key in any_integer}
    line = message_line(message | placeholders)
    pattern = re.escape(line)
    for placeholder in placeholders.values():
        pattern = pattern.replace(re.escape(json.dumps(placeholder).encode()), INTEGER_PATTERN)
    return re.compile(pattern)


def _line_limit():
    # The schemas state the limit in words ("One line of at most 4,096 bytes"), once for
    # each command that carries it; a test holds them to one value.
    found = re.search(r"One line of at most ([0-9,]+) bytes", schema("config")["description"])
    assert found, "the config schema no longer states the line limit"
    return int(found[1].replace(",", ""))


# The agent's first line, byte for byte: the hello schema's example, which is what the agent
# writes with the embedded catalog.
HELLO = message_line(schema("hello")["examples"][0])

# The longest line the agent passes on, terminator not counted.
MAX_LINE_BYTES = _line_limit()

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

# The keys of each message, in the agent's (byte) order, as the schemas require them.
_DIAG = schema("diag")
_ACTIVITY = schema("activity")
DIAG_KEYS = tuple(sorted(_DIAG["required"]))
# An "activity" "start" or "change": the keys every "activity" has and the session's.
ACTIVITY_KEYS = tuple(sorted(_ACTIVITY["required"] + _ACTIVITY["else"]["required"]))
STOP_KEYS = tuple(sorted(_ACTIVITY["then"]["propertyNames"]["enum"]))
# The same while the host has opted in to identities ("stop" never carries them): every key
# the schema lists.
DIAG_KEYS_WITH_IDENTITIES = tuple(sorted(_DIAG["properties"]))
ACTIVITY_KEYS_WITH_IDENTITIES = tuple(sorted(_ACTIVITY["properties"]))
# The most identities one line reports.
MAX_REPORTED_IDENTITIES = _DIAG["properties"]["identities"]["maxItems"]
# The keys of a session, in "diag" and in "start" and "change" lines; all null when idle.
SESSION_KEYS = tuple(sorted(_ACTIVITY["else"]["required"]))


def diag_message(session=None, sequence=0, scan_at=0, scan_ms=0, identities=None):
    """The "diag" message of a scan: "playing" with `session` (a dict of the SESSION_KEYS,
    such as CS2 with "localSessionId" and "firstDetectedAt"), else "idle" with the session's
    keys null; "identities" only when given (a list of {"created", "pid"} dicts)."""
    message = dict.fromkeys(SESSION_KEYS) | (session or {}) | {
        "error": None, "kind": "diag", "scanAt": scan_at, "scanMs": scan_ms,
        "sequence": sequence, "state": "playing" if session else "idle", "v": 1}
    if identities is not None:
        message["identities"] = identities
    return message


def activity_message(event, sequence, session=None, identities=None):
    """The "activity" message of `event`: "start" and "change" with `session` (as for
    diag_message) and "identities" when given, "stop" with neither."""
    message = {"event": event, "kind": "activity", "sequence": sequence, "v": 1}
    if event != "stop":
        message |= session
        if identities is not None:
            message["identities"] = identities
    return message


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
