"""The tests' checks of single lines the agent (or a tool) writes: the compact form and the
"diag" line of a scan. agent_harness.py adds the schema check of every line.
"""

import json

from hostkit.protocol import DIAG_KEYS, DIAG_KEYS_WITH_IDENTITIES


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


def diag_errors(message, identities=False):
    """What is wrong with `message` as the "diag" line of a scan that did not fail: its
    kind, its keys ("identities" among them exactly when `identities`, the host having
    opted in), "error" and "v". Empty if nothing."""
    found = []
    if message.get("kind") != "diag":
        found.append(f"kind {message.get('kind')!r}, not 'diag'")
    if tuple(sorted(message)) != (DIAG_KEYS_WITH_IDENTITIES if identities else DIAG_KEYS):
        found.append(f"keys {sorted(message)}")
    elif (message["error"], message["v"]) != (None, 1):
        found.append(f"error and v {(message['error'], message['v'])!r}")
    return found
