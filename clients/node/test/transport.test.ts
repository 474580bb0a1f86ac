// The client over streams the test supplies (no child process): the saved form of a session,
// identities recorded while it is current and handed back exactly, and an honest give-up.

import assert from "node:assert/strict";
import { after, describe, it } from "node:test";

import { type GameDetectAgent, parseSession, type SaveEvent, startAgent } from "../dist/esm/index.js";
import { fakeAgent, line } from "./fake-process.js";
import { EventLog, waitUntil } from "./helpers.js";

const agents = new Set<GameDetectAgent>();
after(async () => {
  await Promise.all([...agents].map((agent) => agent.shutdown()));
});
async function start(options: Parameters<typeof startAgent>[0]): Promise<GameDetectAgent> {
  const agent = await startAgent(options);
  agents.add(agent);
  return agent;
}

// FILETIMEs, far above 2^53: a double would round them.
const A = [{ pid: 4321, created: 134112345678901237n }];
const B = [{ pid: 4321, created: 134112345678901237n }, { pid: 77, created: 134112345678901239n }];
const C = [{ pid: 88, created: 134112345678901241n }];

/** An identities callback that answers from a list, one answer per lookup (the last one repeats). */
function lookups(...answers: (typeof A)[]) {
  const asked: string[] = [];
  return {
    asked,
    identities: (gameId: string) => {
      asked.push(gameId);
      return answers[Math.min(asked.length, answers.length) - 1]!;
    },
  };
}

const savedIdentities = (e: SaveEvent) => e.session?.identities?.map((i) => `${i.pid}:${i.created}`) ?? null;

describe("the saved form of a session", () => {
  it("start, identities recorded, refreshed, stop: one save event each, exact digits", async () => {
    const lookup = lookups(A, A, B);
    const { options, fakes } = fakeAgent({ identities: lookup.identities, identitiesRefreshMs: 50, detect: true });
    const agent = await start(options);
    const log = new EventLog(agent);
    fakes[0]!.say(line.start("cs2-1000", 1000n, 1));
    // The second lookup finds the same processes: no event; the third finds one more.
    await waitUntil("the refresh", () => (lookup.asked.length >= 3 ? true : undefined), 5000);
    await log.wait("save", 5000, { test: (e) => e.session?.identities?.length === 2 });
    assert.equal(agent.current?.identities?.[0]!.created, 134112345678901237n);
    fakes[0]!.say(line.stop(2));
    await log.wait("stop", 5000);
    const saves = log.all("save");
    assert.deepEqual(saves.map(savedIdentities), [
      null,
      ["4321:134112345678901237"],
      ["4321:134112345678901237", "77:134112345678901239"],
      null,
    ]);
    assert.equal(saves[0]!.session?.identities, undefined);
    assert.deepEqual(parseSession(saves[2]!.serialized!), { ...saves[2]!.session, displayName: "Counter-Strike 2" });
    assert.match(saves[2]!.serialized!, /"created":134112345678901239/);
    assert.equal(saves[3]!.serialized, null);
    assert.equal(agent.current, null);
    // Refreshes end with the session.
    const asked = lookup.asked.length;
    await new Promise((resolve) => setTimeout(resolve, 200));
    assert.equal(lookup.asked.length, asked);
  });
});

describe("handing a session back", () => {
  it("a restart hands back exactly the recorded identities, never a fresh lookup; confirmed, they are refreshed", async () => {
    const lookup = lookups(A, C);
    const { options, fakes } = fakeAgent({ identities: lookup.identities, detect: true, restart: { initialDelayMs: 10 } });
    const agent = await start(options);
    const log = new EventLog(agent);
    fakes[0]!.say(line.start("cs2-1000", 1000n, 1));
    await log.wait("save", 5000, { test: (e) => e.session?.identities !== undefined });
    fakes[0]!.kill();
    const restart = await log.wait("restart", 5000);
    assert.deepEqual([restart.previousPid, restart.pid, restart.resumed], [101, 102, true]);
    assert.equal(
      await fakes[1]!.written((l) => l.includes("resume")),
      '{"kind":"config","detect":true,"resume":{"gameId":"cs2","localSessionId":"cs2-1000","firstDetectedAt":1000,' +
        '"identities":[{"pid":4321,"created":134112345678901237}]}}',
    );
    assert.equal(lookup.asked.length, 1);
    // The agent confirms the session: its processes are looked up again (the game moved to C).
    fakes[1]!.say(line.playing("cs2-1000", 1000n, 0));
    const refreshed = await log.wait("save", 5000, { test: (e) => e.session?.identities?.[0]?.pid === 88 });
    assert.equal(refreshed.session?.localSessionId, "cs2-1000");
    assert.deepEqual(log.sessionEvents(), ["start cs2-1000"]);
  });

  // [case, saved identities, the "config" the agent gets, agent.current]
  const cases: [string, typeof A | undefined, string, string | null][] = [
    [
      "with recorded identities: handed back as saved",
      A,
      '{"kind":"config","detect":true,"resume":{"gameId":"cs2","localSessionId":"cs2-7","firstDetectedAt":7,' +
        '"identities":[{"pid":4321,"created":134112345678901237}]}}',
      "cs2-7",
    ],
    ["without identities: not resumed", undefined, '{"kind":"config","detect":true}', null],
  ];
  for (const [name, identities, config, current] of cases) {
    it(`startAgent({ resume }) ${name}`, async () => {
      const lookup = lookups(C);
      const { options, fakes } = fakeAgent({
        identities: lookup.identities,
        detect: true,
        resume: parseSession(`{"gameId":"cs2","localSessionId":"cs2-7","firstDetectedAt":7}`),
      });
      if (identities) options.resume = { ...options.resume!, identities };
      const agent = await start(options);
      const log = new EventLog(agent);
      assert.equal(agent.current?.localSessionId ?? null, current);
      assert.deepEqual(await fakes[0]!.written((l) => l.startsWith('{"kind":"config"')), config);
      await new Promise((resolve) => setImmediate(resolve));
      assert.deepEqual(log.all("error").map((e) => e.code), identities ? [] : ["EIDENTITIES"]);
      assert.equal(lookup.asked.length, 0, "no lookup by game at start");
    });
  }
});

describe("giving up", () => {
  it("ends the session with a stop (agent-lost), current null, and the saved form in exit", async () => {
    const lookup = lookups(A);
    const { options, fakes } = fakeAgent({
      identities: lookup.identities,
      detect: true,
      restart: { initialDelayMs: 1, maxRapidFailures: 3 },
    });
    const agent = await start(options);
    const log = new EventLog(agent);
    fakes[0]!.say(line.start("cs2-1000", 1000n, 1));
    const saved = await log.wait("save", 5000, { test: (e) => e.session?.identities !== undefined });
    for (let i = 0; i < 3; i++) {
      await waitUntil(`start ${i + 1}`, () => fakes[i], 5000);
      fakes[i]!.kill();
    }
    const exit = await log.wait("exit", 5000);
    assert.equal(exit.reason, "gave-up");
    assert.match(exit.message, /gave up after 3 failures in a row, each within 60000 ms of its own start; the last time the agent was ended by SIGKILL/);
    assert.deepEqual(exit.session, saved.session);
    const stop = log.all("stop");
    assert.deepEqual(stop, [{ previous: saved.session, sequence: null, cause: "agent-lost" }]);
    assert.equal(agent.current, null);
    assert.equal(agent.state, "exited");
    // The saved form stays: the host can start again with it.
    assert.equal(log.all("save").at(-1), saved);
    assert.deepEqual(
      log.events.filter((e) => e.name !== "save" && e.name !== "diag").map((e) => e.name),
      ["start", "restart", "restart", "stop", "exit"],
    );
  });
});
