// Decoding the agent's lines into typed messages, and encoding commands with exact digits.

import assert from "node:assert/strict";
import { describe, it } from "node:test";

import { CommandTooLongError } from "../dist/esm/errors.js";
import { parseJson } from "../dist/esm/json.js";
import { decodeAgentMessage, encodeCommand, kMaxCommandBytes } from "../dist/esm/messages.js";
import { activityMessage, diagMessage, gameSession, helloMessage, kHello, messageLine } from "../test/fixtures/agent-lines.mjs";

const decode = (line: string) => {
  const parsed = parseJson(line);
  assert.ok(parsed.ok);
  return decodeAgentMessage(parsed.value);
};

describe("decodeAgentMessage", () => {
  it("reads the agent's own lines", () => {
    assert.deepEqual(decode(kHello), {
      ok: true,
      known: true,
      message: { catalogVersion: 1, kind: "hello", protocol: 1, v: 1 },
    });
    const valorant = { gameId: "valorant", displayName: "VALORANT" };
    const diag = decode(
      messageLine(
        diagMessage({ session: gameSession(valorant, "valorant-500", 18446744073709551615n), sequence: 1, scanAt: 530, scanMs: 12 }),
      ),
    );
    assert.ok(diag.ok && diag.known && diag.message.kind === "diag");
    assert.equal(diag.message.firstDetectedAt, 18446744073709551615n);
    assert.equal(diag.message.scanAt, 530n);
    const start = decode(
      messageLine(
        activityMessage("start", 1, gameSession(valorant, "valorant-500", 500), [
          { pid: 4321, created: 134112345678901237n },
          { pid: 77, created: 134112345678901239n },
        ]),
      ),
    );
    assert.ok(start.ok && start.known && start.message.kind === "activity" && start.message.event === "start");
    assert.deepEqual(start.message.identities, [
      { pid: 4321, created: 134112345678901237n },
      { pid: 77, created: 134112345678901239n },
    ]);
    const stop = decode(messageLine(activityMessage("stop", 2)));
    assert.deepEqual(stop, { ok: true, known: true, message: { event: "stop", kind: "activity", sequence: 2n, v: 1 } });
  });

  it("ignores keys it does not know", () => {
    const hello = decode(messageLine({ ...helloMessage, future: [1] }));
    assert.ok(hello.ok && hello.known);
    assert.equal("future" in hello.message, false);
  });

  it("passes unknown kinds and unknown activity events on", () => {
    for (const line of [messageLine({ big: 18446744073709551616n, kind: "weather" }), messageLine({ event: "pause", kind: "activity", v: 1 })]) {
      const result = decode(line);
      assert.ok(result.ok && !result.known, line);
    }
  });

  // Lines the agent never writes, by hand: their exact text is what each case tests.
  const invalid: [string, RegExp][] = [
    ["[]", /not a JSON object/],
    ['{"v":1}', /no text "kind"/],
    ['{"kind":5}', /no text "kind"/],
    ['{"catalogVersion":-1,"kind":"hello","protocol":1,"v":1}', /"catalogVersion"/],
    ['{"catalogVersion":4294967296,"kind":"hello","protocol":1,"v":1}', /"catalogVersion"/],
    ['{"catalogVersion":1,"kind":"hello","protocol":1,"v":2}', /"v" is not one of 1/],
    ['{"event":"stop","kind":"activity","sequence":1.0,"v":1}', /"sequence"/],
    ['{"event":"stop","kind":"activity","sequence":18446744073709551616,"v":1}', /"sequence"/],
    ['{"displayName":null,"event":"start","firstDetectedAt":1,"gameId":"a","kind":"activity","localSessionId":"a-1","sequence":1,"v":1}', /"displayName" is null/],
    ['{"displayName":null,"error":null,"firstDetectedAt":null,"gameId":null,"kind":"diag","localSessionId":null,"scanAt":1,"scanMs":1,"sequence":0,"state":"busy","v":1}', /"state"/],
    ['{"kind":"diag","v":1}', /is missing/],
    // Integers only as integer literals, as the agent reads them.
    ['{"catalogVersion":1,"kind":"hello","protocol":1.0,"v":1}', /"protocol" is not one of 1/],
    ['{"catalogVersion":1,"kind":"hello","protocol":1,"v":1e0}', /"v" is not one of 1/],
    // A session that could be neither saved nor handed back.
    ['{"displayName":"x","error":null,"firstDetectedAt":1,"gameId":"cs2","identities":[],"kind":"diag","localSessionId":"","scanAt":1,"scanMs":1,"sequence":1,"state":"playing","v":1}', /"localSessionId" is empty/],
    ['{"displayName":"x","event":"start","firstDetectedAt":1,"gameId":"cs2","identities":[{"created":1.0,"pid":4}],"kind":"activity","localSessionId":"a-1","sequence":1,"v":1}', /"identities" has an entry without a usable pid and created/],
    ['{"displayName":"x","event":"start","firstDetectedAt":1,"gameId":"cs2","identities":[{"created":1,"pid":0}],"kind":"activity","localSessionId":"a-1","sequence":1,"v":1}', /"identities"/],
  ];
  for (const [line, reason] of invalid) {
    it(`refuses ${line.slice(0, 60)}`, () => {
      const result = decode(line);
      assert.ok(!result.ok);
      assert.match(result.reason, reason);
    });
  }
});

describe("encodeCommand", () => {
  it("writes created and firstDetectedAt with their exact digits", () => {
    const line = encodeCommand({
      kind: "config",
      detect: true,
      resume: {
        gameId: "cs2",
        localSessionId: "cs2-1797310810852",
        firstDetectedAt: 1797310810852n,
        identities: [{ pid: 4321, created: 133812345678901237n }],
      },
    });
    assert.equal(
      line,
      '{"kind":"config","detect":true,"resume":{"gameId":"cs2","localSessionId":"cs2-1797310810852",' +
        '"firstDetectedAt":1797310810852,"identities":[{"pid":4321,"created":133812345678901237}]}}',
    );
    assert.equal(encodeCommand({ kind: "sleep", asleep: false }), '{"kind":"sleep","asleep":false}');
    assert.equal(encodeCommand({ kind: "shutdown" }), '{"kind":"shutdown"}');
  });

  it("refuses a command over 4,096 bytes, counting UTF-8 bytes", () => {
    const withId = (localSessionId: string) =>
      encodeCommand({
        kind: "config",
        detect: true,
        resume: { gameId: "g", localSessionId, firstDetectedAt: 0n, identities: [{ pid: 1, created: 0n }] },
      });
    const overhead = Buffer.byteLength(withId(""));
    assert.equal(Buffer.byteLength(withId("a".repeat(kMaxCommandBytes - overhead))), kMaxCommandBytes);
    assert.throws(() => withId("a".repeat(kMaxCommandBytes - overhead + 1)), (error: unknown) => {
      assert.ok(error instanceof CommandTooLongError);
      assert.equal(error.code, "ECOMMANDTOOLONG");
      assert.equal(error.bytes, kMaxCommandBytes + 1);
      return true;
    });
    // Two bytes each in UTF-8: half as many characters fit.
    assert.throws(() => withId("\u00e9".repeat((kMaxCommandBytes - overhead) / 2 + 1)), CommandTooLongError);
  });
});
