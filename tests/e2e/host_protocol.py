"""The protocol as the end-to-end tests speak it: the lines a host sends, the agent's line
form and the keys of its messages, and checks of single lines. Starts nothing and needs
nothing beyond the standard library; agent_harness.py adds the schema check of every line.
"""

import json

# The agent's first line, byte for byte.
HELLO = b'{"catalogVersion":1,"kind":"hello","protocol":1,"v":1}\n'

# The longest line the agent passes on, terminator not counted.
MAX_LINE_BYTES = 4096

# Commands, each a whole line.
DETECT_ON = b'{"kind":"config","detect":true}\n'
SLEEP = b'{"kind":"sleep","asleep":true}\n'
WAKE = b'{"kind":"sleep","asleep":false}\n'
SHUTDOWN = b'{"kind":"shutdown"}\n'
# An empty line is ignored, but like every line the agent receives it brings a scan.
POKE = b"\n"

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
# The keys of a session, in "diag" and in "start" and "change" lines; all null when idle.
SESSION_KEYS = ("displayName", "firstDetectedAt", "gameId", "localSessionId")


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


def resume_line(game_id, session_id, first_detected_at, identities):
    """A "config" line that switches detection on and hands back a session."""
    resume = {
        "gameId": game_id,
        "localSessionId": session_id,
        "firstDetectedAt": first_detected_at,
        "identities": [{"pid": pid, "created": created} for pid, created in identities],
    }
    return json.dumps({"kind": "config", "detect": True, "resume": resume}).encode() + b"\n"


def compact(message):
    """The agent's line form of `message`: keys in byte order, no spaces, non-ASCII and "/"
    as they are, control characters as short escapes or lowercase \\u00xx."""
    text = json.dumps(message, sort_keys=True, ensure_ascii=False, separators=(",", ":"))
    return text.encode() + b"\n"


def compact_message(line, where=""):
    """The message of `line`, one line written by the agent or a tool. Fails (AssertionError,
    `where` appended to the text) unless the line is whole and in the compact form."""
    if line is None or not line.endswith(b"\n"):
        raise AssertionError(f"no whole line but {line!r}{where}")
    try:
        message = json.loads(line)
    except ValueError:
        raise AssertionError(f"not JSON: {line!r}{where}") from None
    if line != compact(message):
        raise AssertionError(f"not in the compact form: {line!r} != {compact(message)!r}{where}")
    return message


def diag_errors(message):
    """What is wrong with `message` as the "diag" line of a scan that did not fail: its
    kind, its keys, "error" and "v". Empty if nothing."""
    found = []
    if message.get("kind") != "diag":
        found.append(f"kind {message.get('kind')!r}, not 'diag'")
    if tuple(sorted(message)) != DIAG_KEYS:
        found.append(f"keys {sorted(message)}")
    elif (message["error"], message["v"]) != (None, 1):
        found.append(f"error and v {(message['error'], message['v'])!r}")
    return found
