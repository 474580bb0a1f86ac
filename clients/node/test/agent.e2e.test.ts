// The client driving the real agent (native, or the .exe under Wine through `args`) with
// gamedetect-fakegame copies under catalogued names. Programs come from the environment
// (GAMEDETECT_AGENT, GAMEDETECT_EMULATOR, GAMEDETECT_FAKEGAME); without them these tests are
// skipped. Under Wine only the strongest cases run: it is slow to start.

import assert from "node:assert/strict";
import { type ChildProcess, spawn } from "node:child_process";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { PassThrough } from "node:stream";
import { describe, it, type TestContext } from "node:test";

import { type AgentProcess, type GameDetectAgent, parseSession, serializeSession, startAgent } from "../dist/esm/index.js";
import { isRescan } from "./fake-process.js";
import {
  agentOptions,
  endProcess,
  EventLog,
  FakeGames,
  packageDir,
  processGone,
  type Programs,
  programs,
  report,
  runBy,
  underWine,
  waitUntil,
} from "./helpers.js";

const p = programs();
const missing = !p
  ? "GAMEDETECT_AGENT is not set (run through CTest, or set GAMEDETECT_AGENT and GAMEDETECT_FAKEGAME)"
  : !p.fakegame
    ? "GAMEDETECT_FAKEGAME is needed"
    : false;
const wine = p !== undefined && underWine(p);
const nativeOnly = missing || (wine && "kept lean under Wine");
/** Deadlines for one detection step; Wine is slow to start programs. */
const kStepMs = wine ? 90_000 : 30_000;
const fastRestart = { initialDelayMs: 200, maxDelayMs: 2000 };

/** A started agent with a log of its events; shut down at the end of the test. */
async function begin(
  t: TestContext,
  extra: Parameters<typeof agentOptions>[1] = {},
): Promise<{ agent: GameDetectAgent; log: EventLog }> {
  const agent = await startAgent(agentOptions(p!, { restart: fastRestart, ...extra }));
  t.after(() => agent.shutdown());
  return { agent, log: new EventLog(agent) };
}

function fakeGames(t: TestContext): FakeGames {
  const games = new FakeGames(p!);
  t.after(() => games.close());
  return games;
}

describe(`the real agent${wine ? " under Wine" : ""}`, { skip: missing }, () => {
  it("SIGKILL mid-session: restarted, same localSessionId and firstDetectedAt, no second start", async (t) => {
    const games = fakeGames(t);
    const cs2 = await games.start("cs2.exe");
    if (wine) assert.ok(cs2.created > BigInt(Number.MAX_SAFE_INTEGER), `a real FILETIME, beyond a double: ${cs2.created}`);
    const { agent, log } = await begin(t, { detect: true });
    const pump = () => agent.scanNow();
    const started = await log.wait("start", kStepMs, { pump });
    assert.equal(started.session.gameId, "cs2");
    assert.equal(started.session.displayName, "Counter-Strike 2");
    const saved = await log.savedWithIdentities();
    // Exactly the fake game's own identity, as the agent reports it.
    assert.deepEqual(saved.session!.identities, [{ pid: cs2.pid, created: cs2.created }]);
    assert.deepEqual(started.session.identities, saved.session!.identities);

    const first = agent.pid!;
    process.kill(first, "SIGKILL");
    const restart = await log.wait("restart", kStepMs);
    assert.equal(restart.previousPid, first);
    assert.equal(restart.signal, "SIGKILL");
    assert.equal(restart.resumed, true);
    assert.ok(processGone(first));
    const continued = await log.wait("current", kStepMs, { test: (e) => e.cause === "continued", pump });
    assert.equal(continued.current?.localSessionId, started.session.localSessionId);

    // The new agent's scans keep the handed-back session: its first "playing" carries it.
    const from = log.events.findIndex((e) => e.name === "restart");
    const playing = await log.wait("diag", kStepMs, { from, test: (d) => d.state === "playing", pump });
    assert.equal(playing.localSessionId, started.session.localSessionId);
    assert.equal(playing.firstDetectedAt, started.session.firstDetectedAt);
    // One scan more: a resume that did not match would have been replaced by now.
    const next = log.all("diag").length;
    await log.wait("diag", kStepMs, { from: log.events.length, pump });
    assert.ok(log.all("diag").length > next);
    assert.deepEqual(log.sessionEvents(), [`start ${started.session.localSessionId}`]);
    assert.deepEqual(agent.current, saved.session);
    assert.equal(log.all("error").length, 0, log.all("error").join("; "));

    const exit = await agent.shutdown();
    assert.deepEqual([exit.reason, exit.code], ["shutdown", 0]);
  });

  it("the agent ends when its host is killed", async (t) => {
    const host = spawn(
      process.execPath,
      [
        "--input-type=module",
        "-e",
        `import { startAgent } from ${JSON.stringify(join(packageDir, "dist", "esm", "index.js"))};
         const agent = await startAgent(${JSON.stringify(agentOptions(p!))});
         console.log(agent.pid);`,
      ],
      { stdio: ["ignore", "pipe", "inherit"] },
    );
    t.after(() => endProcess(host));
    let out = "";
    host.stdout.on("data", (chunk: Buffer) => (out += chunk));
    const agentPid = await waitUntil("the agent's pid", () => (out.includes("\n") ? Number(out) : undefined), kStepMs);
    t.after(() => {
      if (!processGone(agentPid)) process.kill(agentPid, "SIGKILL");
    });
    assert.equal(processGone(agentPid), false);
    // In a process group of its own: a terminal's Ctrl-C reaches the host alone.
    const stat = readFileSync(`/proc/${agentPid}/stat`, "utf8");
    assert.equal(Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[2]), agentPid, "the agent leads its own process group");
    process.kill(host.pid!, "SIGKILL");
    await waitUntil("the agent to end", () => (processGone(agentPid) ? true : undefined), kStepMs);
  });

  it("start, change between two games, stop", { skip: nativeOnly }, async (t) => {
    const games = fakeGames(t);
    const cs2 = await games.start("cs2.exe");
    const { agent, log } = await begin(t, { detect: true });
    const pump = () => agent.scanNow();
    const started = await log.wait("start", kStepMs, { pump });
    assert.equal(started.session.gameId, "cs2");

    // dota2 is confirmed while cs2 stays current; when cs2 is gone, the game changes.
    const dota2 = await games.start("dota2.exe");
    let from = log.events.length;
    await log.wait("diag", kStepMs, { from, pump });
    from = log.events.length;
    await log.wait("diag", kStepMs, { from, pump });
    await games.stop(cs2);
    const change = await log.wait("change", kStepMs, { pump });
    assert.equal(change.session.gameId, "dota2");
    assert.equal(change.session.displayName, "Dota 2");
    assert.equal(change.previous.localSessionId, started.session.localSessionId);
    assert.equal(agent.current?.gameId, "dota2");

    await games.stop(dota2);
    const stop = await log.wait("stop", kStepMs, { pump });
    assert.equal(stop.previous.localSessionId, change.session.localSessionId);
    assert.equal(stop.cause, "agent");
    assert.equal(agent.current, null);
    assert.deepEqual(log.sessionEvents(), [
      `start ${started.session.localSessionId}`,
      `change ${change.session.localSessionId}`,
      "stop",
    ]);
    assert.equal((await agent.shutdown()).code, 0);
  });

  it("asleep or with detection off, commands bring no scan; waking and switching on do", { skip: nativeOnly }, async (t) => {
    const { agent, log } = await begin(t, { detect: true });
    // The "config" sent at start brings one scan; no other line is in flight after it.
    await log.wait("diag", kStepMs);
    // The agent handles lines in order, one scan each while on and awake: count the "diag" lines
    // that follow a series of commands, then make sure no more come.
    async function diagsAfter(commands: () => Promise<void>, expected: number): Promise<void> {
      const before = log.all("diag").length;
      await commands();
      await waitUntil(`${expected} diag lines`, () => (log.all("diag").length >= before + expected ? true : undefined), kStepMs);
      // Lines still in the pipe would be answered within milliseconds; the next timed scan is 10 s away.
      await assert.rejects(log.wait("diag", 1500, { from: log.events.length }));
      assert.equal(log.all("diag").length, before + expected);
    }
    await diagsAfter(async () => {
      await agent.sleep();
      for (let i = 0; i < 3; i++) await agent.scanNow();
      await agent.wake(); // one scan at once
    }, 1);
    await diagsAfter(async () => {
      await agent.setDetection(false);
      for (let i = 0; i < 3; i++) await agent.scanNow();
      await agent.setDetection(true); // one scan at once
    }, 1);
    assert.equal((await agent.shutdown()).code, 0);
  });
});

/** What happens to a session whose identities were recorded, and what the host must see. */
interface SessionCase {
  name: string;
  /** host: the first host shuts down and a second one starts with the saved session. agent: the agent is killed. */
  restart: "host" | "agent";
  /** The game is ended and started again while no agent runs (its identities change). */
  newGameProcess: boolean;
  /** How many times the agent is killed (each restart killed again). */
  kills: number;
  /** The game is ended while no host runs, and not started again. */
  gameEnded?: boolean;
  expect: "continued" | "new session" | "gave up" | "ended";
}

const sessionCases: SessionCase[] = [
  { name: "the same game process runs across a host restart", restart: "host", newGameProcess: false, kills: 0, expect: "continued" },
  { name: "the game was restarted while no host ran", restart: "host", newGameProcess: true, kills: 0, expect: "new session" },
  // The agent still reports a handed-back session once when its game is gone (a scan may miss it).
  { name: "the game ended while no host ran", restart: "host", newGameProcess: false, gameEnded: true, kills: 0, expect: "ended" },
  { name: "agent and game killed together, the game back inside the backoff", restart: "agent", newGameProcess: true, kills: 1, expect: "new session" },
  { name: "the agent killed again and again", restart: "agent", newGameProcess: false, kills: 3, expect: "gave up" },
];

describe(`saved sessions${wine ? " under Wine" : ""}`, { skip: missing }, () => {
  for (const c of sessionCases) {
    it(`${c.name}: ${c.expect}`, async (t) => {
      const games = fakeGames(t);
      let cs2 = await games.start("cs2.exe");
      if (wine) assert.ok(cs2.created > BigInt(Number.MAX_SAFE_INTEGER), `a real FILETIME, beyond a double: ${cs2.created}`);
      // The backoff is long enough for a fake game to start inside it.
      const restart = { initialDelayMs: c.newGameProcess ? (wine ? 20_000 : 4000) : 200, maxRapidFailures: 3 };
      const first = await begin(t, { detect: true, restart });
      const started = await first.log.wait("start", kStepMs, { pump: () => first.agent.scanNow() });
      const saved = await first.log.savedWithIdentities();
      assert.deepEqual(saved.session!.identities, [{ pid: cs2.pid, created: cs2.created }]);
      const oldId = started.session.localSessionId;

      let { agent, log } = first;
      if (c.restart === "host") {
        const exit = await first.agent.shutdown();
        assert.deepEqual(exit.session, saved.session, "shutdown keeps the session for the next host");
        if (c.newGameProcess || c.gameEnded) await games.stop(cs2);
        if (c.newGameProcess) cs2 = await games.start("cs2.exe");
        ({ agent, log } = await begin(t, { detect: true, resume: parseSession(saved.serialized!) }));
        // Handed back, not yet confirmed: pending, not current.
        assert.deepEqual([agent.current, agent.pending?.localSessionId], [null, oldId]);
      } else {
        if (c.newGameProcess) await games.stop(cs2);
        for (let kill = 0; kill < c.kills; kill++) {
          const from = log.length;
          process.kill(agent.pid!, "SIGKILL");
          if (kill === 0 && c.newGameProcess) {
            cs2 = await games.start("cs2.exe");
            assert.equal(agent.state, "restarting", "the game came back inside the backoff");
          }
          if (kill < c.kills - 1) await log.wait("restart", kStepMs, { from });
        }
      }
      const from = log.length;
      const pump = () => agent.scanNow();
      let retried = "";
      const playingOld = () => log.events.slice(from).some((e) => e.name === "diag" && e.args[0].localSessionId === oldId);

      switch (c.expect) {
        case "continued": {
          const playing = await log.wait("diag", kStepMs, { from, test: (d) => d.state === "playing", pump });
          assert.equal(playing.localSessionId, oldId);
          assert.equal(playing.firstDetectedAt, started.session.firstDetectedAt);
          const continued = await log.wait("current", kStepMs, { from, test: (e) => e.cause === "continued" });
          assert.equal(continued.current?.localSessionId, oldId);
          // One scan more: a resume that did not match would have been replaced by now.
          await log.wait("diag", kStepMs, { from: log.length, pump });
          assert.deepEqual(log.sessionEvents(), []);
          assert.equal(agent.current?.localSessionId, oldId);
          break;
        }
        case "new session": {
          const next = await log.wait("start", kStepMs, { from, test: (e) => e.session.localSessionId !== oldId, pump });
          assert.notEqual(next.session.localSessionId, oldId);
          assert.equal(playingOld(), false, "no playing line with the old id");
          const after = log.events.slice(from).filter((e) => e.name === "start" || e.name === "stop");
          // A stop only for a session this host announced: the second host never did.
          assert.deepEqual(
            after.map((e) => e.name),
            c.restart === "agent" ? ["stop", "start"] : ["start"],
          );
          if (c.restart === "agent") {
            assert.equal(log.all("stop").at(-1)!.cause, "agent");
            assert.equal(log.all("restart").at(-1)!.resumed, true);
          }
          const causes = log.events.slice(from).filter((e) => e.name === "current").map((e) => e.args[0].cause);
          assert.deepEqual(causes.slice(-2), ["stopped", "started"]);
          assert.ok(!causes.includes("continued"), "never continued onto the new run");
          assert.deepEqual(next.session.identities, [{ pid: cs2.pid, created: cs2.created }]);
          break;
        }
        case "ended": {
          const ended = await log.wait("current", kStepMs, { from, test: (e) => e.cause === "stopped", pump });
          assert.deepEqual([ended.current, ended.pending], [null, null]);
          assert.ok(!log.all("current").some((e) => e.cause === "continued"), "never shown as continued");
          assert.deepEqual(log.sessionEvents(), [], "no stop for a session this host never announced");
          assert.equal(log.all("save").at(-1)!.serialized, null);
          break;
        }
        case "gave up": {
          const exit = await log.wait("exit", kStepMs, { from });
          assert.equal(exit.reason, "gave-up");
          assert.deepEqual(log.all("stop"), [{ previous: saved.session, sequence: null, cause: "agent-lost" }]);
          assert.equal(agent.current, null);
          assert.deepEqual(exit.session, saved.session);
          assert.equal(log.all("restart").length, c.kills - 1);
          assert.equal(log.all("current").at(-1)!.cause, "lost");
          // The documented retry: a new client with the session of "exit" continues it.
          const retry = await begin(t, { detect: true, resume: exit.session! });
          const continued = await retry.log.wait("current", kStepMs, { test: (e) => e.cause === "continued", pump: () => retry.agent.scanNow() });
          assert.equal(continued.current?.localSessionId, oldId);
          assert.deepEqual(retry.log.sessionEvents(), []);
          retried = `resume ${serializeSession(exit.session!)}\n${retry.log.render()}`;
          break;
        }
      }
      const handedIn = c.restart === "host" ? `resume ${saved.serialized}\n` : "";
      report(t, `events of the ${c.restart === "host" ? "second host" : "host"}:`, handedIn + log.render());
      if (retried) report(t, "events of the retry:", retried);
    });
  }
});

describe("examples/now-playing.mjs", { skip: nativeOnly }, () => {
  it("prints the game and keeps its session across a killed agent", async (t) => {
    const games = fakeGames(t);
    const host = spawn(process.execPath, [join(packageDir, "examples", "now-playing.mjs"), p!.agent], {
      stdio: ["pipe", "pipe", "inherit"],
    });
    t.after(() => endProcess(host));
    let out = "";
    host.stdout.on("data", (chunk: Buffer) => (out += chunk));
    const line = (pattern: RegExp) => waitUntil(`a line like ${pattern}`, () => pattern.exec(out) ?? undefined, kStepMs);

    const agentPid = Number((await line(/agent started \(pid (\d+)\)/))[1]);
    const cs2 = await games.start("cs2.exe");
    const since = (await line(/Playing Counter-Strike 2 since (\d\d:\d\d)\n/))[1];
    await line(/The agent reports 1 process\(es\) of Counter-Strike 2\n/);
    process.kill(agentPid, "SIGKILL");
    await line(new RegExp(`agent ${agentPid} was ended by SIGKILL; restarted as \\d+, session handed back\\nStill playing Counter-Strike 2 since ${since}\\n`));
    await games.stop(cs2);
    await line(/Stopped playing Counter-Strike 2\n/);
    host.stdin.end();
    assert.equal(await waitUntil("the example to exit", () => host.exitCode ?? undefined, kStepMs), 0);
    assert.match(out, /agent gone \(shutdown\): the agent exited with code 0\n$/);
    assert.equal(out.match(/Playing/g)?.length, 1, out);
    report(t, "example output:", out);
  });
});

/**
 * Starts the real agent for `launch`, passing on only the command lines `pass` lets through
 * (n counts the starts from 1), so a test can hold a line back from one agent. Every agent
 * started is in `started`.
 */
function gatedLaunch(p: Programs, pass: (line: string, n: number) => boolean): { launch: () => AgentProcess; started: ChildProcess[] } {
  const started: ChildProcess[] = [];
  const launch = () => {
    const run = runBy(p, p.agent);
    const child = spawn(run.command, run.args, { stdio: ["pipe", "pipe", "pipe"] });
    started.push(child);
    const n = started.length;
    const stdin = new PassThrough();
    let text = "";
    stdin.on("data", (chunk: Buffer) => {
      const lines = (text + chunk.toString("utf8")).split("\n");
      text = lines.pop()!;
      for (const line of lines) if (pass(line, n)) child.stdin!.write(`${line}\n`);
    });
    stdin.on("end", () => child.stdin!.end());
    child.stdin!.on("error", () => {});
    const agentProcess = {
      stdin,
      stdout: child.stdout,
      stderr: child.stderr,
      get pid() {
        return child.pid;
      },
      kill: (signal?: NodeJS.Signals) => child.kill(signal),
      on(event: string, listener: (...args: never[]) => void) {
        child.on(event, listener as (...args: unknown[]) => void);
        return agentProcess;
      },
    };
    return agentProcess as unknown as AgentProcess;
  };
  return { launch, started };
}

describe(`round two against the real agent${wine ? " under Wine" : ""}`, { skip: nativeOnly }, () => {
  it("the game killed with the agent between the two reports of a hand-back: never continued, stopped", async (t) => {
    const games = fakeGames(t);
    const cs2 = await games.start("cs2.exe");
    // The second agent never gets the confirming scan: it is killed, with the game, after its first report.
    const { launch, started } = gatedLaunch(p!, (line, n) => !(n === 2 && isRescan(line)));
    t.after(() => Promise.all(started.map(endProcess)));
    // The game has ended (and been reaped) well before the third agent's first scan.
    const { agent, log } = await begin(t, { detect: true, launch, restart: { ...fastRestart, initialDelayMs: 1000 } });
    const pump = () => agent.scanNow();
    const first = await log.wait("start", kStepMs, { pump });
    const oldId = first.session.localSessionId;
    await log.savedWithIdentities();

    // At the second agent's first report of the handed-back session (one, not yet two), the
    // game and that agent are killed at once, from the listener: a test that polls could let
    // the agent's own next scan, 5 s later, confirm the session first on a busy machine.
    let atFirstReport = "";
    agent.on("diag", (diag) => {
      if (atFirstReport || diag.localSessionId !== oldId || agent.pid !== started[1]?.pid) return;
      atFirstReport = `current ${agent.current?.localSessionId ?? "-"}, pending ${agent.pending?.localSessionId ?? "-"}`;
      process.kill(cs2.pid, "SIGKILL");
      process.kill(agent.pid!, "SIGKILL");
    });
    process.kill(agent.pid!, "SIGKILL");
    const restarted = await log.wait("restart", kStepMs);
    assert.equal(restarted.resumed, true);
    const from = log.length;
    await log.wait("restart", kStepMs, { from });
    assert.equal(atFirstReport, `current -, pending ${oldId}`);
    await games.stop(cs2);

    // The third agent still reports the session once (a missed scan); the scan asked for next says idle.
    const stopped = await log.wait("current", kStepMs, { from, test: (e) => e.cause === "stopped", pump });
    assert.deepEqual([stopped.current, stopped.pending], [null, null]);
    assert.ok(!log.all("current").some((e) => e.cause === "continued"), `never shown as continued\n${log.render()}`);
    assert.deepEqual(log.sessionEvents(), [`start ${oldId}`, "stop"], "the announced session has its stop");
    assert.equal(log.all("stop")[0]!.cause, "agent");
    assert.equal(started.length, 3);
    report(t, "events:", log.render());
  });

  it('shutdown() from a "state" listener on "starting": no agent is started, none is left', async (t) => {
    const { launch, started } = gatedLaunch(p!, () => true);
    t.after(() => Promise.all(started.map(endProcess)));
    const agent = await startAgent(agentOptions(p!, { launch, restart: fastRestart }));
    t.after(() => agent.shutdown());
    const log = new EventLog(agent);
    const exited = new Promise<unknown>((resolve) => agent.once("exit", resolve));
    agent.on("state", ({ state }) => state === "starting" && void agent.shutdown());
    const first = agent.pid!;
    process.kill(first, "SIGKILL");
    const exit = (await exited) as { reason: string; message: string };
    assert.deepEqual([exit.reason, exit.message], ["shutdown", "the agent was not running"]);
    assert.equal(started.length, 1, "no agent was started after shutdown()");
    await waitUntil("the killed agent to be gone", () => (processGone(first) ? true : undefined), kStepMs);
    assert.equal(agent.pid, undefined);
    assert.deepEqual(log.all("state").map((e) => e.state), ["running", "restarting", "starting", "stopping", "exited"]);
  });
});
