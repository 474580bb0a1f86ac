// What the host is told about sessions: the reducer over the agent's own lines and the
// supervisor's moments, as one table of scripts with the events each step must give.

import assert from "node:assert/strict";
import { describe, it } from "node:test";

import { parseJson } from "../dist/esm/json.js";
import { decodeAgentMessage } from "../dist/esm/messages.js";
import { kNoSessions, reduceSession, type SessionEvent, type SessionInput, type SessionView, viewWithResume } from "../dist/esm/session-view.js";
import { type Ids, line } from "./fake-process.js";

// FILETIMEs, far above 2^53.
const A: Ids = [{ pid: 4321, created: 134112345678901237n }];
const AB: Ids = [...A, { pid: 77, created: 134112345678901239n }];
const C: Ids = [{ pid: 88, created: 134112345678901241n }];

/** A step: a line as the agent writes it, or a moment of the supervisor. */
type Step = string | Exclude<SessionInput, { kind: "line" }>;
const lost: Step = { kind: "lost" };
const handedBack: Step = { kind: "handed-back", resumed: true };
const notHandedBack: Step = { kind: "handed-back", resumed: false };
const gaveUp: Step = { kind: "gave-up" };
const shutDown: Step = { kind: "shut-down" };

function input(step: Step): SessionInput {
  if (typeof step !== "string") return step;
  const parsed = parseJson(step);
  assert.ok(parsed.ok);
  const decoded = decodeAgentMessage(parsed.value);
  assert.ok(decoded.ok && decoded.known && decoded.message.kind !== "hello", step);
  return { kind: "line", message: decoded.message };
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

interface Case {
  name: string;
  resume?: { identities: Ids; displayName?: string };
  /** Each step with the events it must give, in order. */
  steps: [Step, string[]][];
  /** current / pending / saved at the end. */
  end: string;
}

const cases: Case[] = [
  {
    name: "start, identities reported again, a process more, stop",
    steps: [
      [line.playing("cs2-1", 10n, 1, A), []],
      [line.start("cs2-1", 10n, 1, "start", A), ["start cs2-1", "current started cs2-1 (pending -)", "save cs2-1 [4321]"]],
      [line.playing("cs2-1", 10n, 1, A), []],
      [line.playing("cs2-1", 10n, 1, AB), ["save cs2-1 [4321,77]"]],
      [line.idle(2), []],
      [line.stop(2), ["stop cs2-1 agent", "current stopped - (pending -)", "save null"]],
    ],
    end: "- / - / -",
  },
  {
    name: "change between games; a change with nothing announced is a start; a stop with nothing announced is nothing",
    steps: [
      [line.stop(1), []],
      [line.start("cs2-1", 10n, 2, "change", A), ["start cs2-1", "current started cs2-1 (pending -)", "save cs2-1 [4321]"]],
      [line.start("dota2-2", 20n, 3, "change", C, "dota2"), ["change cs2-1 > dota2-2", "current changed dota2-2 (pending -)", "save dota2-2 [88]"]],
      [line.start("dota2-2", 20n, 3, "start", C, "dota2"), []],
    ],
    end: "dota2-2 / - / dota2-2",
  },
  {
    name: "agent crash, the session handed back and continued: lost, then continued; no second start",
    steps: [
      [line.start("cs2-1", 10n, 1, "start", A), ["start cs2-1", "current started cs2-1 (pending -)", "save cs2-1 [4321]"]],
      [lost, ["current lost - (pending cs2-1)"]],
      [handedBack, []],
      // Once is not enough: a scan that missed the game still reports it.
      [line.playing("cs2-1", 10n, 0, A), []],
      [line.playing("cs2-1", 10n, 0, AB), ["current continued cs2-1 (pending -)", "save cs2-1 [4321,77]"]],
      [line.stop(1), ["stop cs2-1 agent", "current stopped - (pending -)", "save null"]],
    ],
    end: "- / - / -",
  },
  {
    name: "agent crash, the game restarted meanwhile: the first diag ends the hand-back with its stop, the agent's change is a start",
    steps: [
      [line.start("cs2-1", 10n, 1, "start", A), ["start cs2-1", "current started cs2-1 (pending -)", "save cs2-1 [4321]"]],
      [lost, ["current lost - (pending cs2-1)"]],
      [handedBack, []],
      [line.playing("cs2-9", 90n, 1, C), ["stop cs2-1 agent", "current stopped - (pending -)", "save null"]],
      [line.start("cs2-9", 90n, 1, "change", C), ["start cs2-9", "current started cs2-9 (pending -)", "save cs2-9 [88]"]],
    ],
    end: "cs2-9 / - / cs2-9",
  },
  {
    name: "agent crash, the game gone meanwhile: idle ends the hand-back with its stop at once; the agent's stop is then nothing",
    steps: [
      [line.start("cs2-1", 10n, 1, "start", A), ["start cs2-1", "current started cs2-1 (pending -)", "save cs2-1 [4321]"]],
      [lost, ["current lost - (pending cs2-1)"]],
      [handedBack, []],
      [line.idle(1), ["stop cs2-1 agent", "current stopped - (pending -)", "save null"]],
      [line.stop(1), []],
    ],
    end: "- / - / -",
  },
  {
    name: "host restart, continued: pending until two diags report it, then continued without a start",
    resume: { identities: A },
    steps: [
      [handedBack, []],
      [line.playing("cs2-1", 10n, 0, A), []],
      [line.playing("cs2-1", 10n, 0, A), ["current continued cs2-1 (pending -)", "save cs2-1 [4321]"]],
      [line.stop(1), ["stop cs2-1 agent", "current stopped - (pending -)", "save null"]],
    ],
    end: "- / - / -",
  },
  {
    name: "host restart, the game ended meanwhile: reported once (a missed scan), then idle: never continued",
    resume: { identities: A, displayName: "Counter-Strike 2" },
    steps: [
      [handedBack, []],
      [line.playing("cs2-1", 10n, 0, A), []],
      [line.idle(1), ["current stopped - (pending -)", "save null"]],
      [line.stop(1), []],
    ],
    end: "- / - / -",
  },
  {
    name: "host restart, the game restarted meanwhile: no stop for a session this host never announced",
    resume: { identities: A, displayName: "Counter-Strike 2" },
    steps: [
      [handedBack, []],
      [line.playing("cs2-9", 90n, 1, C), ["current stopped - (pending -)", "save null"]],
      [line.stop(1), []],
      [line.start("cs2-9", 90n, 2, "start", C), ["start cs2-9", "current started cs2-9 (pending -)", "save cs2-9 [88]"]],
    ],
    end: "cs2-9 / - / cs2-9",
  },
  {
    name: "a session without identities cannot be handed back: a stop of cause not-resumed",
    steps: [
      [line.start("cs2-1", 10n, 1, "start", []), ["start cs2-1", "current started cs2-1 (pending -)", "save cs2-1 []"]],
      [lost, ["current lost - (pending cs2-1)"]],
      [notHandedBack, ["stop cs2-1 not-resumed", "current stopped - (pending -)", "save null"]],
    ],
    end: "- / - / -",
  },
  {
    name: "give-up: the announced session stops (agent-lost); the saved form stays for a retry",
    steps: [
      [line.start("cs2-1", 10n, 1, "start", A), ["start cs2-1", "current started cs2-1 (pending -)", "save cs2-1 [4321]"]],
      [lost, ["current lost - (pending cs2-1)"]],
      [gaveUp, ["stop cs2-1 agent-lost", "current lost - (pending -)"]],
    ],
    end: "- / - / cs2-1",
  },
  {
    name: "give-up while a hand-back after a host restart is pending: nothing was announced, nothing stops",
    resume: { identities: A },
    steps: [[gaveUp, ["current lost - (pending -)"]]],
    end: "- / - / cs2-1",
  },
  {
    name: "a session saved without a display name learns it when continued",
    resume: { identities: A },
    steps: [
      [line.playing("cs2-1", 10n, 0, A), []],
      [line.playing("cs2-1", 10n, 0, A), ["current continued cs2-1 (pending -)", "save cs2-1 [4321]"]],
    ],
    end: "cs2-1 / - / cs2-1",
  },
  {
    name: "a hand-back reported once by an agent that died: the next agent's first report is a first again",
    resume: { identities: A },
    steps: [
      [handedBack, []],
      [line.playing("cs2-1", 10n, 0, A), []],
      [lost, []],
      [handedBack, []],
      [line.playing("cs2-1", 10n, 0, A), []],
      [line.playing("cs2-1", 10n, 0, A), ["current continued cs2-1 (pending -)", "save cs2-1 [4321]"]],
    ],
    end: "cs2-1 / - / cs2-1",
  },
  {
    name: "shutdown(): nothing current or pending, nothing stops; the session is kept for the next start",
    steps: [
      [line.start("cs2-1", 10n, 1, "start", A), ["start cs2-1", "current started cs2-1 (pending -)", "save cs2-1 [4321]"]],
      [shutDown, ["current lost - (pending -)"]],
    ],
    end: "- / - / cs2-1",
  },
  {
    name: "a diag that no activity line follows stands in for it at the next diag; [] beside a session keeps its identities",
    steps: [
      [line.start("cs2-1", 10n, 1, "start", A), ["start cs2-1", "current started cs2-1 (pending -)", "save cs2-1 [4321]"]],
      [line.playing("cs2-1", 10n, 1, []), []],
      [line.playing("cs2-2", 20n, 2, C), []],
      [line.playing("cs2-2", 20n, 2, C), ["change cs2-1 > cs2-2", "current changed cs2-2 (pending -)", "save cs2-2 [88]"]],
      [line.idle(3), []],
      [line.idle(3), ["stop cs2-2 agent", "current stopped - (pending -)", "save null"]],
      [line.stop(3), []],
    ],
    end: "- / - / -",
  },
];

describe("reduceSession", () => {
  for (const c of cases) {
    it(c.name, () => {
      let view: SessionView = c.resume
        ? viewWithResume({ gameId: "cs2", localSessionId: "cs2-1", firstDetectedAt: 10n, ...c.resume })
        : kNoSessions;
      c.steps.forEach(([step, expected], index) => {
        const result = reduceSession(view, input(step));
        assert.deepEqual(result.events.map(render), expected, `step ${index + 1}: ${typeof step === "string" ? step : step.kind}`);
        view = result.view;
        // The invariants: something current was announced, and saved is what a restart hands back.
        if (view.current) assert.equal(view.pending, null);
        assert.equal(view.saved, view.current ?? view.pending ?? view.kept);
      });
      assert.equal(`${id(view.current)} / ${id(view.pending)} / ${id(view.saved)}`, c.end);
    });
  }

  it("a continued session carries what the agent reported: display name and identities, exact", () => {
    let view = viewWithResume({ gameId: "cs2", localSessionId: "cs2-1", firstDetectedAt: 10n, identities: A });
    view = reduceSession(view, input(line.playing("cs2-1", 10n, 0, A))).view;
    assert.deepEqual([view.current, view.pendingReports], [null, 1]);
    view = reduceSession(view, input(line.playing("cs2-1", 10n, 0, AB))).view;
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
