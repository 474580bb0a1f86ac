"""The protocol's JSON Schemas: each message schema accepts the documented lines and
rejects what the agent must never write; command schemas accept the documented commands.
No process is started."""

import json
import unittest

import protocol_schemas as schemas
from hostkit.protocol import HELLO
from protocol_schemas import COMMAND_ID, MESSAGE_ID, command_id, message_id

IDLE = ('{"displayName":null,"error":null,"firstDetectedAt":null,"gameId":null,"kind":"diag",'
        '"localSessionId":null,"scanAt":500,"scanMs":15,"sequence":0,"state":"idle","v":1}')
PLAYING = ('{"displayName":"VALORANT","error":null,"firstDetectedAt":500,"gameId":"valorant",'
           '"kind":"diag","localSessionId":"valorant-500","scanAt":530,"scanMs":12,"sequence":1,'
           '"state":"playing","v":1}')
START = ('{"displayName":"VALORANT","event":"start","firstDetectedAt":500,"gameId":"valorant",'
         '"kind":"activity","localSessionId":"valorant-500","sequence":1,"v":1}')
STOP = '{"event":"stop","kind":"activity","sequence":2,"v":1}'

U64_MAX = 2**64 - 1


def changed(line, **changes):
    """The message of `line` with keys set (a value of ... removes the key)."""
    message = json.loads(line)
    for key, value in changes.items():
        if value is ...:
            del message[key]
        else:
            message[key] = value
    return message


SIXTEEN = [{"created": 134112345678901237 + n, "pid": 4000 + n} for n in range(16)]

# Lines the agent writes, each valid.
VALID_MESSAGES = [
    ("hello", json.loads(HELLO)),
    ("idle diag", json.loads(IDLE)),
    ("playing diag", json.loads(PLAYING)),
    ("start", json.loads(START)),
    ("change", changed(START, event="change", sequence=3)),
    ("stop", json.loads(STOP)),
    ("catalogVersion at its top", changed(HELLO, catalogVersion=2**32 - 1)),
    ("numbers at their top", changed(PLAYING, firstDetectedAt=U64_MAX, scanAt=U64_MAX,
                                     scanMs=U64_MAX, sequence=U64_MAX)),
    ("resumed session from 1970", changed(PLAYING, firstDetectedAt=0, scanAt=0)),
    ("idle diag with identities", changed(IDLE, identities=[])),
    ("playing diag with identities", changed(PLAYING, identities=[
        {"created": 134112345678901237, "pid": 4321}, {"created": U64_MAX, "pid": 2**32 - 1}])),
    ("playing diag with sixteen identities", changed(PLAYING, identities=SIXTEEN)),
    ("start with identities", changed(START, identities=SIXTEEN[:1])),
    ("change with identities", changed(START, event="change", identities=SIXTEEN)),
]

# Objects the agent must never write, each with the part it breaks.
INVALID_MESSAGES = [
    ("hello, protocol 2", changed(HELLO, protocol=2)),
    ("hello, v 2", changed(HELLO, v=2)),
    ("hello, catalogVersion past 32 bits", changed(HELLO, catalogVersion=2**32)),
    ("hello, catalogVersion as text", changed(HELLO, catalogVersion="1")),
    ("hello, extra key", changed(HELLO, build="x")),
    ("hello, no catalogVersion", changed(HELLO, catalogVersion=...)),
    ("idle diag with a gameId", changed(IDLE, gameId="cs2")),
    ("idle diag with a firstDetectedAt", changed(IDLE, firstDetectedAt=500)),
    ("playing diag with a null localSessionId", changed(PLAYING, localSessionId=None)),
    ("playing diag with a null displayName", changed(PLAYING, displayName=None)),
    ("playing diag with an empty gameId", changed(PLAYING, gameId="")),
    ("playing diag with an empty displayName", changed(PLAYING, displayName="")),
    ("playing diag with an empty localSessionId", changed(PLAYING, localSessionId="")),
    ("diag without displayName", changed(IDLE, displayName=...)),
    ("diag with an error", changed(IDLE, error="scan failed")),
    ("diag with another state", changed(IDLE, state="paused")),
    ("diag with an extra key", changed(PLAYING, pid=4321)),
    ("diag, negative sequence", changed(IDLE, sequence=-1)),
    ("diag, sequence 2^64", changed(IDLE, sequence=2**64)),
    ("diag, fractional scanMs", changed(IDLE, scanMs=1.5)),
    ("diag, scanAt as text", changed(IDLE, scanAt="500")),
    ("diag, v 2", changed(IDLE, v=2)),
    ("start without localSessionId", changed(START, localSessionId=...)),
    ("start with a null gameId", changed(START, gameId=None)),
    ("start with firstDetectedAt 2^64", changed(START, firstDetectedAt=2**64)),
    ("start with an empty gameId", changed(START, gameId="")),
    ("start with an empty displayName", changed(START, displayName="")),
    ("change with an empty localSessionId", changed(START, event="change", localSessionId="")),
    ("start with sequence 0", changed(START, sequence=0)),
    ("stop with sequence 0", changed(STOP, sequence=0)),
    ("change without displayName", changed(START, event="change", displayName=...)),
    ("stop with a gameId", changed(STOP, gameId="cs2")),
    ("stop with a null displayName", changed(STOP, displayName=None)),
    ("stop without sequence", changed(STOP, sequence=...)),
    ("activity with another event", changed(STOP, event="pause")),
    ("activity with a state", changed(STOP, state="idle")),
    ("idle diag with an identity", changed(IDLE, identities=SIXTEEN[:1])),
    ("playing diag with no identity", changed(PLAYING, identities=[])),
    ("diag with seventeen identities",
     changed(PLAYING, identities=SIXTEEN + [{"created": 1, "pid": 1}])),
    ("diag with identities null", changed(PLAYING, identities=None)),
    ("identity without created", changed(PLAYING, identities=[{"pid": 4321}])),
    ("identity with created as text",
     changed(PLAYING, identities=[{"created": "134112345678901237", "pid": 4321}])),
    ("identity with pid 0", changed(PLAYING, identities=[{"created": 5, "pid": 0}])),
    ("identity with a pid past 32 bits", changed(PLAYING, identities=[{"created": 5,
                                                                       "pid": 2**32}])),
    ("identity with created 2^64", changed(PLAYING, identities=[{"created": 2**64, "pid": 7}])),
    ("identity with an extra key",
     changed(PLAYING, identities=[{"created": 5, "pid": 7, "name": "cs2.exe"}])),
    ("start with no identity", changed(START, identities=[])),
    ("start with seventeen identities",
     changed(START, identities=SIXTEEN + [{"created": 1, "pid": 1}])),
    ("stop with identities", changed(STOP, identities=[])),
    ("unknown kind", {"kind": "goodbye", "v": 1}),
    ("no kind", {"v": 1}),
]

def resume(**changes):
    """A "config" line with a valid resume, its keys set as in `changed` (... removes one)."""
    hint = {"gameId": "cs2", "localSessionId": "cs2-1", "firstDetectedAt": 1,
            "identities": [{"pid": 7, "created": 5}]}
    for key, value in changes.items():
        if value is ...:
            del hint[key]
        else:
            hint[key] = value
    return {"kind": "config", "detect": True, "resume": hint}


VALID_COMMANDS = [
    ("detection on", {"kind": "config", "detect": True}),
    ("detection off", {"kind": "config", "detect": False, "v": 1}),
    ("identities on", {"kind": "config", "detect": True, "identities": True}),
    ("identities off", {"kind": "config", "detect": True, "identities": False}),
    ("resume with identities on", resume() | {"identities": True}),
    ("minimal resume", resume()),
    ("resume", {"kind": "config", "detect": True, "resume": {
        "gameId": "cs2", "localSessionId": "cs2-1797310810852", "firstDetectedAt": 1797310810852,
        "identities": [{"pid": 4321, "created": 134112345678901237}, {"pid": 2**32 - 1,
                                                                      "created": U64_MAX}]}}),
    ("sleep", {"kind": "sleep", "asleep": True}),
    ("wake", {"kind": "sleep", "asleep": False}),
    ("shutdown", {"kind": "shutdown"}),
]

# Commands the agent does not act on as a host would mean them.
INVALID_COMMANDS = [
    ("detect as a number", {"kind": "config", "detect": 1}),
    ("identities as a number", {"kind": "config", "detect": True, "identities": 1}),
    ("identities as text", {"kind": "config", "detect": True, "identities": "true"}),
    ("resume without identities", resume(identities=...)),
    ("resume with pid 0", resume(identities=[{"pid": 0, "created": 5}])),
    ("resume with created as text",
     resume(identities=[{"pid": 7, "created": "134112345678901237"}])),
    ("resume with an empty localSessionId", resume(localSessionId="")),
    # The agent keeps only a pid's low 32 bits: 2^32 is pid 0, and skipped.
    ("resume with a pid past 32 bits", resume(identities=[{"pid": 2**32, "created": 5}])),
    # The agent takes 0 (1970) for a firstDetectedAt it does not find.
    ("resume without firstDetectedAt", resume(firstDetectedAt=...)),
    ("resume with a misspelt key", resume(firstDetectedAt=..., firstDetectedat=1)),
    ("identity with a misspelt key",
     resume(identities=[{"pid": 7, "created": 5, "Created": 5}])),
    ("resume null", {"kind": "config", "detect": True, "resume": None}),
    ("asleep as text", {"kind": "sleep", "asleep": "true"}),
    ("kind with a capital", {"kind": "Sleep", "asleep": True}),
]


class MessageSchemaTest(unittest.TestCase):
    def test_accepts_what_the_agent_writes(self):
        for name, message in VALID_MESSAGES:
            with self.subTest(name):
                self.assertEqual(schemas.message_errors(message), [])
                self.assertEqual(schemas.errors(MESSAGE_ID, message), [])

    def test_rejects_what_the_agent_never_writes(self):
        for name, message in INVALID_MESSAGES:
            with self.subTest(name):
                # By the schema of its kind, and by the schema that picks one by "kind".
                self.assertNotEqual(schemas.message_errors(message), [])
                self.assertNotEqual(schemas.errors(MESSAGE_ID, message), [])

    def test_line_check_names_the_line_and_the_rule(self):
        with self.assertRaisesRegex(AssertionError, r"(?s)breaks its schema.*gameId"):
            schemas.check_output_line(json.dumps(changed(IDLE, gameId="cs2")).encode())
        with self.assertRaisesRegex(AssertionError, "not JSON"):
            schemas.check_output_line(b'{"kind":"diag"')
        schemas.check_output_line(HELLO)

    def test_examples_in_the_schemas_are_valid(self):
        for kind in schemas.MESSAGE_KINDS:
            for example in schemas.validator(message_id(kind)).schema["examples"]:
                with self.subTest(kind, example=example):
                    self.assertEqual(schemas.errors(message_id(kind), example), [])
        for kind in schemas.COMMAND_KINDS:
            for example in schemas.validator(command_id(kind)).schema["examples"]:
                with self.subTest(kind, example=example):
                    self.assertEqual(schemas.errors(COMMAND_ID, example), [])


class CommandSchemaTest(unittest.TestCase):
    def test_accepts_the_documented_commands(self):
        for name, command in VALID_COMMANDS:
            with self.subTest(name):
                self.assertEqual(schemas.errors(command_id(command["kind"]), command), [])
                self.assertEqual(schemas.errors(COMMAND_ID, command), [])

    def test_rejects_what_the_agent_does_not_act_on(self):
        for name, command in INVALID_COMMANDS:
            with self.subTest(name):
                self.assertNotEqual(schemas.errors(COMMAND_ID, command), [])


if __name__ == "__main__":
    unittest.main()
