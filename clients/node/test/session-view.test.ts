// What the host is told about sessions: the reducer over the agent's own lines and the
// supervisor's moments, run over the shared session-rule table (test/session-rules.ts), whose
// every step gives the events it must, in a compact text form.

import assert from "node:assert/strict";
import { describe, it } from "node:test";

import { LineFramer } from "../dist/esm/lines.js";
import { parseJson } from "../dist/esm/json.js";
import { decodeAgentMessage } from "../dist/esm/messages.js";
import { parseSession, serializeSession } from "../dist/esm/session.js";
import { kNoSessions, reduceSession, type SessionEvent, type SessionInput, type SessionView, viewWithResume } from "../dist/esm/session-view.js";
import { type Ids, line } from "./fake-process.js";
import { loadSessionRules } from "./session-rules.js";

// FILETIMEs, far above 2^53.
const A: Ids = [{ pid: 4321, created: 134112345678901237n }];
const AB: Ids = [...A, { pid: 77, created: 134112345678901239n }];

const moments: Record<string, Exclude<SessionInput, { kind: "line" }>> = {
  "@lost": { kind: "lost" },
  "@handed-back": { kind: "handed-back", resumed: true },
  "@not-handed-back": { kind: "handed-back", resumed: false },
  "@gave-up": { kind: "gave-up" },
  "@shut-down": { kind: "shut-down" },
};

/**
 * A line as the client reads it (framed, parsed, checked): the reducer's input, or the word
 * for a line it is not given: "hello", "unknown KIND", "dropped CODE".
 */
function read(text: string): SessionInput | string {
  const framed = new LineFramer().push(Buffer.from(`${text}\n`, "utf8"));
  assert.equal(framed.length, 1);
  const item = framed[0]!;
  if (item.kind === "too-long") return "dropped ETOOLONG";
  if (item.kind !== "line") return "dropped EMALFORMED";
  const parsed = parseJson(item.text);
  if (!parsed.ok) return "dropped EMALFORMED";
  const decoded = decodeAgentMessage(parsed.value);
  if (!decoded.ok) return `dropped ${decoded.code}`;
  if (!decoded.known) return `unknown ${decoded.message.kind}`;
  if (decoded.message.kind === "hello") return "hello";
  return { kind: "line", message: decoded.message };
}

/** A line the reducer is given. */
function reading(text: string): SessionInput {
  const input = read(text);
  assert.ok(typeof input !== "string", `${input}: ${text}`);
  return input;
}

const id = (session: { localSessionId: string } | null) => session?.localSessionId ?? "-";

/** An event in a few words: enough to tell every difference that matters to a host. */
function render({ name, event }: SessionEvent): string {
  switch (name) {
    case "current":
      return `current ${event.cause} ${id(event.current)} (pending ${id(event.pending)})`;
    case "start":
      return `start ${id(event.session)}`;
    case "change":
      return `change ${id(event.previous)} > ${id(event.session)}`;
    case "stop":
      return `stop ${id(event.previous)} ${event.cause}`;
    case "save":
      return `save ${event.session ? `${id(event.session)} [${event.session.identities.map((i) => i.pid).join(",")}]` : "null"}`;
  }
}

const table = loadSessionRules();

describe("reduceSession", () => {
  for (const c of table.sessions) {
    it(c.name, () => {
      let view: SessionView = c.resume === null ? kNoSessions : viewWithResume(parseSession(c.resume));
      c.steps.forEach(([step, expected], index) => {
        const lineText = table.lines[step];
        const input = moments[step] ?? (lineText === undefined ? `(no line named ${step})` : read(lineText));
        if (typeof input === "string") {
          assert.deepEqual([input], expected, `step ${index + 1}: ${step}`);
          return;
        }
        const result = reduceSession(view, input);
        assert.deepEqual(result.events.map(render), expected, `step ${index + 1}: ${step}`);
        for (const { name, event } of result.events) {
          // A saved form is exactly what the next start reads back.
          if (name === "save" && event.session) assert.deepEqual(parseSession(event.serialized!), event.session);
        }
        view = result.view;
        // The invariants: something current was announced, and saved is what a restart hands back.
        if (view.current) assert.equal(view.pending, null);
        assert.equal(view.saved, view.current ?? view.pending ?? view.kept);
      });
      assert.equal(`${id(view.current)} / ${id(view.pending)} / ${id(view.saved)}`, c.end);
      assert.equal(view.saved ? serializeSession(view.saved) : null, c.saved);
    });
  }

  it("a continued session carries what the agent reported: display name and identities, exact", () => {
    let view = viewWithResume({ gameId: "cs2", localSessionId: "cs2-1", firstDetectedAt: 10n, identities: A });
    view = reduceSession(view, reading(line.playing("cs2-1", 10n, 0, A))).view;
    assert.deepEqual([view.current, view.pendingReports], [null, 1]);
    view = reduceSession(view, reading(line.playing("cs2-1", 10n, 0, AB))).view;
    assert.deepEqual(view.current, {
      gameId: "cs2",
      displayName: "Counter-Strike 2",
      localSessionId: "cs2-1",
      firstDetectedAt: 10n,
      identities: AB,
    });
    assert.ok(Object.isFrozen(view.current) && Object.isFrozen(view.current!.identities));
  });
});
