// The client over streams the test supplies (no child process): the saved form follows the
// identities the agent reports, a restart hands back exactly those, a handed-back session is
// pending until the agent confirms it, a give-up can be retried; options and saved sessions
// are checked before anything starts.

import assert from "node:assert/strict";
import { after, describe, it } from "node:test";

import { type AgentOptions, type GameDetectAgent, parseSession, serializeSession, startAgent } from "../dist/esm/index.js";
import { fakeAgent, type Ids, isRescan, line } from "./fake-process.js";
import { EventLog, waitUntil } from "./helpers.js";

const agents = new Set<GameDetectAgent>();
after(async () => {
  await Promise.all([...agents].map((agent) => agent.shutdown()));
});
async function start(options: AgentOptions): Promise<GameDetectAgent> {
  const agent = await startAgent(options);
  agents.add(agent);
  return agent;
}

// FILETIMEs, far above 2^53: a double would round them.
const A: Ids = [{ pid: 4321, created: 134112345678901237n }];
const AB: Ids = [...A, { pid: 77, created: 134112345678901239n }];
const pids = (ids: readonly { pid: number }[] | undefined) => ids?.map((i) => i.pid).join(",") ?? "none";
const kOptIn = '{"kind":"config","detect":true,"identities":true}';

describe("the saved form of a session", () => {
  it("follows the identities the agent reports, with exact digits; opted in at start", async () => {
    const { options, fakes } = fakeAgent({ detect: true });
    const agent = await start(options);
    const log = new EventLog(agent);
    assert.equal(await fakes[0]!.written((l) => l.startsWith('{"kind":"config"')), kOptIn);
    fakes[0]!.say(line.playing("cs2-1", 10n, 1, A), line.start("cs2-1", 10n, 1, "start", A));
    fakes[0]!.say(line.playing("cs2-1", 10n, 1, A), line.playing("cs2-1", 10n, 1, AB), line.playing("cs2-1", 10n, 1, AB));
    fakes[0]!.say(line.idle(2), line.stop(2));
    await log.wait("stop", 5000);
    const saves = log.all("save");
    assert.deepEqual(saves.map((e) => pids(e.session?.identities)), ["4321", "4321,77", "none"]);
    assert.match(saves[1]!.serialized!, /"created":134112345678901239/);
    assert.deepEqual(parseSession(saves[1]!.serialized!), { ...saves[1]!.session });
    assert.deepEqual(log.sessionEvents(), ["start cs2-1", "stop"]);
    assert.equal(agent.current, null);
  });
});

describe("handing a session back", () => {
  it("a restart hands back exactly the last reported identities; current waits for the agent's first diag", async () => {
    const { options, fakes } = fakeAgent({ detect: true, restart: { initialDelayMs: 10 } });
    const agent = await start(options);
    const log = new EventLog(agent);
    fakes[0]!.say(line.start("cs2-1", 10n, 1, "start", A), line.playing("cs2-1", 10n, 1, AB));
    await log.wait("save", 5000, { test: (e) => e.session?.identities.length === 2 });
    let atRestart = "";
    agent.on("restart", () => (atRestart = `current ${agent.current?.localSessionId ?? "-"}, pending ${agent.pending?.localSessionId}`));
    fakes[0]!.kill();
    const restart = await log.wait("restart", 5000);
    assert.deepEqual([restart.previousPid, restart.pid, restart.resumed, restart.attempt], [101, 102, true, 1]);
    assert.equal(atRestart, "current -, pending cs2-1");
    assert.equal(
      await fakes[1]!.written((l) => l.includes("resume")),
      '{"kind":"config","detect":true,"identities":true,"resume":{"gameId":"cs2","localSessionId":"cs2-1","firstDetectedAt":10,' +
        '"identities":[{"pid":4321,"created":134112345678901237},{"pid":77,"created":134112345678901239}]}}',
    );
    // Reported once, the client asks for one more scan at once; the second report confirms it.
    fakes[1]!.answer(isRescan, line.playing("cs2-1", 10n, 0, AB));
    fakes[1]!.say(line.playing("cs2-1", 10n, 0, AB));
    const continued = await log.wait("current", 5000, { test: (e) => e.cause === "continued" });
    assert.equal(continued.current?.localSessionId, "cs2-1");
    assert.deepEqual(log.sessionEvents(), ["start cs2-1"]);
    assert.deepEqual(
      log.all("current").map((e) => e.cause),
      ["started", "lost", "continued"],
    );
    assert.deepEqual(
      log.all("state").map((e) => e.state),
      ["running", "restarting", "starting", "running"],
    );
  });

  // [case, saved identities, the "config" the agent gets, pending, errors]
  const cases: [string, Ids | undefined, string, string | null, string[]][] = [
    [
      "with identities: handed back as saved, pending",
      A,
      '{"kind":"config","detect":true,"identities":true,"resume":{"gameId":"cs2","localSessionId":"cs2-7","firstDetectedAt":7,' +
        '"identities":[{"pid":4321,"created":134112345678901237}]}}',
      "cs2-7",
      [],
    ],
    ["without identities: not handed back, said to a listener added after startAgent", undefined, kOptIn, null, ["EIDENTITIES"]],
  ];
  for (const [name, identities, config, pending, errors] of cases) {
    it(`startAgent({ resume }) ${name}`, async () => {
      const saved = parseSession(`{"gameId":"cs2","localSessionId":"cs2-7","firstDetectedAt":7}`);
      const { options, fakes } = fakeAgent({ detect: true, resume: identities ? { ...saved, identities } : saved });
      const agent = await start(options);
      const log = new EventLog(agent);
      assert.equal(agent.current, null);
      assert.equal(agent.pending?.localSessionId ?? null, pending);
      assert.deepEqual(await fakes[0]!.written((l) => l.startsWith('{"kind":"config"')), config);
      await new Promise((resolve) => setImmediate(resolve));
      assert.deepEqual(log.all("error").map((e) => e.code), errors);
    });
  }

  it("after a give-up, a retry with exit.session shows the continued game at once (no start, no stop)", async () => {
    const first = fakeAgent({ detect: true, restart: { initialDelayMs: 1, maxRapidFailures: 2 } });
    const agent = await start(first.options);
    const log = new EventLog(agent);
    first.fakes[0]!.say(line.start("cs2-1", 10n, 1, "start", A));
    await log.wait("save", 5000);
    first.fakes[0]!.kill();
    await waitUntil("the second start", () => first.fakes[1], 5000);
    first.fakes[1]!.kill();
    const exit = await log.wait("exit", 5000);
    assert.equal(exit.reason, "gave-up");
    assert.deepEqual(log.all("stop").map((e) => e.cause), ["agent-lost"]);
    assert.equal(exit.session?.localSessionId, "cs2-1");

    const second = fakeAgent({ detect: true });
    const retry = await start({ ...second.options, resume: exit.session! });
    const retried = new EventLog(retry);
    second.fakes[0]!.answer(isRescan, line.playing("cs2-1", 10n, 0, A));
    second.fakes[0]!.say(line.playing("cs2-1", 10n, 0, A));
    const current = await retried.wait("current", 5000);
    assert.deepEqual([current.cause, current.current?.localSessionId], ["continued", "cs2-1"]);
    assert.deepEqual(retried.sessionEvents(), []);
  });
});

describe("checked before anything starts", () => {
  const resume = { gameId: "cs2", localSessionId: "cs2-1", firstDetectedAt: 10n, identities: A };
  // [option, value]: each is refused with EINVALIDARG and nothing is launched.
  const bad: [string, Partial<AgentOptions> | Record<string, unknown>][] = [
    ["helloTimeoutMs -1", { helloTimeoutMs: -1 }],
    ["helloTimeoutMs 0", { helloTimeoutMs: 0 }],
    ["shutdownTimeoutMs NaN", { shutdownTimeoutMs: Number.NaN }],
    ["maxLineBytes NaN", { maxLineBytes: Number.NaN }],
    ["maxLineBytes 10", { maxLineBytes: 10 }],
    ["restart.maxRapidFailures 0", { restart: { maxRapidFailures: 0 } }],
    ["restart.initialDelayMs Infinity", { restart: { initialDelayMs: Number.POSITIVE_INFINITY } }],
    ["restart null", { restart: null }],
    ["detect 'yes'", { detect: "yes" }],
    ["resume created a number", { resume: { ...resume, identities: [{ pid: 4321, created: 1341123456789 }] } }],
    ["resume created a string", { resume: { ...resume, identities: [{ pid: 4321, created: "134112345678901237" }] } }],
    ["resume pid 0", { resume: { ...resume, identities: [{ pid: 0, created: 1n }] } }],
    ["resume pid -1", { resume: { ...resume, identities: [{ pid: -1, created: 1n }] } }],
    ["resume firstDetectedAt -1n", { resume: { ...resume, firstDetectedAt: -1n } }],
    ["resume gameId empty", { resume: { ...resume, gameId: "" } }],
  ];
  for (const [name, extra] of bad) {
    it(name, async () => {
      const { options, fakes } = fakeAgent(extra as Partial<AgentOptions>);
      await assert.rejects(startAgent(options), (error: { code?: string }) => error.code === "EINVALIDARG");
      assert.equal(fakes.length, 0, "nothing was launched");
    });
  }

  it("a command with a value that is not true or false is refused", async () => {
    const { options } = fakeAgent();
    const agent = await start(options);
    await assert.rejects(agent.setDetection("yes" as never), (error: { code?: string }) => error.code === "EINVALIDARG");
  });
});

describe("parseSession", () => {
  const previousVersion =
    '{"gameId":"cs2","displayName":"Counter-Strike 2","localSessionId":"cs2-1","firstDetectedAt":1797310810852,' +
    '"identities":[{"pid":4321,"created":134112345678901237}]}';
  // [case, text, what parseSession gives: the identities' pids, or the error's code]
  const cases: [string, string, string][] = [
    ["a file of the previous version", previousVersion, "4321"],
    ["one saved before identities were recorded", '{"gameId":"cs2","localSessionId":"cs2-1","firstDetectedAt":5}', "none"],
    ["with a byte order mark", `\uFEFF${previousVersion}`, "4321"],
    ["pid 4321.0", previousVersion.replace('"pid":4321', '"pid":4321.0'), "EINVALIDARG"],
    ["pid 5e3", previousVersion.replace('"pid":4321', '"pid":5e3'), "EINVALIDARG"],
    ["firstDetectedAt 5e3", previousVersion.replace("1797310810852", "5e3"), "EINVALIDARG"],
    ["created 1.0", previousVersion.replace("134112345678901237", "1.0"), "EINVALIDARG"],
    ["an empty gameId", previousVersion.replace('"cs2"', '""'), "EINVALIDARG"],
  ];
  for (const [name, text, expected] of cases) {
    it(name, () => {
      let got: string;
      try {
        got = pids(parseSession(text).identities);
      } catch (error) {
        got = (error as { code: string }).code;
      }
      assert.equal(got, expected);
    });
  }

  it("serializeSession writes what parseSession reads, and refuses what it would refuse", () => {
    const session = parseSession(previousVersion);
    assert.equal(serializeSession(session), previousVersion);
    assert.throws(() => serializeSession({ ...session, localSessionId: "" }), (error: { code?: string }) => error.code === "EINVALIDARG");
  });
});
