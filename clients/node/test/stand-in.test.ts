// The client against stand-in agents (small scripts) that misbehave: rejected starts, error
// events instead of crashes, restart and resume with exact digits, giving up, host death.

import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, describe, it, type TestContext } from "node:test";

import {
  AgentNotRunningError,
  AgentStartError,
  CommandTooLongError,
  type GameDetectAgent,
  ProtocolError,
  startAgent,
} from "../dist/esm/index.js";
import { endProcess, EventLog, packageDir, processGone, standInOptions, waitUntil } from "./helpers.js";

/** Every agent a test starts is shut down at the end, even when the test fails. */
const agents = new Set<GameDetectAgent>();
after(async () => {
  await Promise.all([...agents].map((agent) => agent.shutdown()));
});
async function start(...args: Parameters<typeof standInOptions>): Promise<GameDetectAgent> {
  const agent = await startAgent(standInOptions(...args));
  agents.add(agent);
  return agent;
}

/** The lines a "record" stand-in has logged so far. */
function readLines(file: string): string[] {
  try {
    return readFileSync(file, "utf8").trim().split("\n");
  } catch {
    return [];
  }
}

const fastRestart = { initialDelayMs: 50, maxDelayMs: 200, rapidFailureMs: 60_000, maxRapidFailures: 3 };

describe("a start that fails is rejected with a reason", () => {
  const cases: [string, Partial<Parameters<typeof standInOptions>[1]>, string, RegExp][] = [
    ["exit-early", {}, "EEARLYEXIT", /exited with code 3/],
    ["silent", { helloTimeoutMs: 500 }, "ENOHELLO", /no "hello" within 500 ms/],
    ["wrong-first", {}, "EBADHELLO", /first line is not "hello".*"kind":"diag"/],
  ];
  for (const [mode, extra, code, message] of cases) {
    it(mode, async () => {
      await assert.rejects(start(mode, extra), (error: unknown) => {
        assert.ok(error instanceof AgentStartError);
        assert.equal(error.code, code);
        assert.match(error.message, message);
        // Standard error is beside the message, never inside it.
        if (mode === "exit-early") assert.deepEqual([error.stderr.trim(), error.message.includes("catalog")], ["stand-in: cannot load the catalog", false]);
        return true;
      });
    });
  }

  it("a program that does not exist", async (t) => {
    await assert.rejects(
      startAgent({ command: join(packageDir, "no such dir", "gamedetect.exe") }),
      (error: unknown) => error instanceof AgentStartError && error.code === "ESPAWN",
    );
  });
});

describe("lines from the agent", () => {
  it("malformed, unknown, over-long and split lines: error events, passed-on kinds, then the good line", async (t) => {
    const agent = await start("malformed");
    const log = new EventLog(agent);
    await agent.setDetection(true);
    const started = await log.wait("start", 5000);
    assert.equal(started.session.localSessionId, "cs2-\u00e9t\u00e9");
    assert.equal(started.session.firstDetectedAt, 1000n);
    // Dropped lines are counted within a second: the first at once, the other seven (the second
    // "hello" last) in one event.
    const summary = await log.wait("error", 5000, { test: (e) => (e as ProtocolError).dropped > 1 });
    const errors = log.all("error").map((error) => {
      assert.ok(error instanceof ProtocolError, String(error));
      return `${error.code}x${error.dropped}`;
    });
    assert.deepEqual(errors, ["EMALFORMEDx1", "EINVALIDx7"]);
    assert.match(summary.message, /^7 more line\(s\) dropped within 1000 ms; the last: a second "hello" from the same agent was ignored/);
    const unknown = log.all("unknown");
    assert.equal(unknown.length, 1);
    assert.equal(unknown[0]!["big"], 18446744073709551615n);
    assert.equal(agent.state, "running");
    assert.equal((await agent.shutdown()).code, 0);
  });

  it('relative to the host: "stop" with nothing current is nothing, "change" with nothing current is a start', async (t) => {
    const agent = await start("rules");
    const log = new EventLog(agent);
    await agent.scanNow();
    const stop = await log.wait("stop", 5000);
    assert.deepEqual(log.sessionEvents(), ["start cs2-5", "stop"]);
    assert.equal(log.all("start")[0]!.sequence, 2n);
    assert.equal(stop.sequence, 3n);
    assert.equal(stop.cause, "agent");
    assert.equal(agent.current, null);
    await agent.shutdown();
  });

  it("errors without a listener are dropped, not thrown", async (t) => {
    const agent = await start("malformed");
    const log = new EventLog(agent);
    agent.removeAllListeners("error");
    await agent.setDetection(true);
    await log.wait("start", 5000);
    assert.equal((await agent.shutdown()).code, 0);
  });
});

describe("commands", () => {
  it("a command over 4,096 bytes is refused and nothing is sent", async (t) => {
    const dir = mkdtempSync(join(tmpdir(), "gamedetect-node-"));
    t.after(() => rmSync(dir, { recursive: true, force: true }));
    const logFile = join(dir, "commands.log");
    const agent = await start("record", {
      env: { ...process.env, STAND_IN_LOG: logFile },
      resume: { gameId: "g", localSessionId: "x".repeat(5000), firstDetectedAt: 1n, identities: [{ pid: 1, created: 2n }] },
    });
    const log = new EventLog(agent);
    await waitUntil("the refusal", () => log.all("error")[0], 5000);
    assert.match(log.all("error")[0]!.message, /not handed back: command of \d+ bytes is longer than the 4096/);
    assert.equal(agent.pending, null);
    assert.throws(() => {
      throw new CommandTooLongError(4097, 4096);
    }, /4097 bytes is longer than the 4096/);
    await agent.shutdown();
  });

  it("writes wait for a full pipe to drain and arrive in order", async (t) => {
    const agent = await start("deaf");
    let done = 0;
    // 2,000 lines of ~30 bytes: more than a pipe holds while the agent reads nothing.
    const writes = Array.from({ length: 4000 }, (_, i) =>
      (i % 2 ? agent.sleep() : agent.wake()).then(() => {
        assert.equal(done, i, "writes resolve in order");
        done++;
      }),
    );
    await new Promise((resolve) => setTimeout(resolve, 300));
    assert.ok(done < writes.length, `all ${done} writes done while the agent read nothing`);
    await Promise.all(writes);
    assert.equal((await agent.shutdown()).code, 0);
  });

  it("commands after shutdown are refused", async (t) => {
    const agent = await start("record", { env: { ...process.env, STAND_IN_LOG: "/dev/null" } });
    await agent.shutdown();
    await assert.rejects(agent.setDetection(true), AgentNotRunningError);
    assert.equal(agent.pid, undefined);
  });
});

describe("supervision", () => {
  it("a killed agent is restarted and the session handed back with created's exact digits", async (t) => {
    const dir = mkdtempSync(join(tmpdir(), "gamedetect-node-"));
    t.after(() => rmSync(dir, { recursive: true, force: true }));
    const logFile = join(dir, "commands.log");
    const agent = await start("record", {
      env: { ...process.env, STAND_IN_LOG: logFile },
      detect: true,
      restart: fastRestart,
    });
    const log = new EventLog(agent);
    const started = await log.wait("start", 5000);
    const saved = await log.savedWithIdentities();
    const first = agent.pid!;
    process.kill(first, "SIGKILL");
    const restart = await log.wait("restart", 10_000);
    assert.equal(restart.previousPid, first);
    assert.equal(restart.signal, "SIGKILL");
    assert.equal(restart.resumed, true);
    assert.notEqual(agent.pid, first);
    const lines = () => readLines(logFile);
    await waitUntil("the resume to arrive", () => (lines().length >= 2 ? true : undefined), 5000);
    assert.equal(
      lines()[1],
      '{"kind":"config","detect":true,"identities":true,"resume":{"gameId":"cs2","localSessionId":"cs2-1000","firstDetectedAt":1000,' +
        '"identities":[{"pid":4321,"created":133812345678901237},{"pid":77,"created":134112345678901239}]}}',
    );
    await log.wait("current", 5000, { test: (e) => e.cause === "continued" });
    // Reported once, the session is confirmed by one more scan, asked for at once.
    assert.deepEqual(lines().slice(2), ['{"kind":"config","detect":true,"identities":true}']);
    assert.deepEqual(log.sessionEvents(), ["start cs2-1000"]);
    assert.equal(agent.current?.localSessionId, started.session.localSessionId);
    assert.deepEqual(agent.current, saved.session);
    assert.equal((await agent.shutdown()).code, 0);
  });

  it("sleep and detection are applied again after a restart", async (t) => {
    const dir = mkdtempSync(join(tmpdir(), "gamedetect-node-"));
    t.after(() => rmSync(dir, { recursive: true, force: true }));
    const logFile = join(dir, "commands.log");
    const agent = await start("record", { env: { ...process.env, STAND_IN_LOG: logFile }, restart: fastRestart });
    const log = new EventLog(agent);
    await agent.sleep();
    await agent.setDetection(false);
    const lines = () => readLines(logFile);
    await waitUntil("the commands to arrive", () => (lines().length === 3 ? true : undefined), 5000);
    process.kill(agent.pid!, "SIGKILL");
    await log.wait("restart", 10_000);
    await waitUntil("the state sent again", () => (lines().length === 5 ? true : undefined), 5000);
    assert.deepEqual(lines(), [
      '{"kind":"config","detect":false,"identities":true}',
      '{"kind":"sleep","asleep":true}',
      '{"kind":"config","detect":false,"identities":true}',
      '{"kind":"sleep","asleep":true}',
      '{"kind":"config","detect":false,"identities":true}',
    ]);
    await agent.shutdown();
  });

  it("a session the agent reported without identities is not handed back: a stop of cause not-resumed", async (t) => {
    const agent = await start("record", {
      env: { ...process.env, STAND_IN_LOG: "/dev/null", STAND_IN_NO_IDENTITIES: "1" },
      detect: true,
      restart: fastRestart,
    });
    const log = new EventLog(agent);
    const started = await log.wait("start", 5000);
    process.kill(agent.pid!, "SIGKILL");
    const stop = await log.wait("stop", 10_000);
    assert.deepEqual(stop, { previous: started.session, sequence: null, cause: "not-resumed" });
    assert.equal(log.all("restart")[0]!.resumed, false);
    // The new agent opens its own session, which the host sees as a new start.
    await log.wait("start", 5000, { test: (e) => e !== started });
    await agent.shutdown();
  });

  it("repeated rapid crashes: restarts with growing delays, then exit with the reason", async (t) => {
    const agent = await start("crash", { restart: fastRestart });
    const log = new EventLog(agent);
    const exit = await log.wait("exit", 10_000);
    assert.equal(exit.reason, "gave-up");
    assert.equal(exit.code, 1);
    assert.match(exit.message, /gave up after 3 failures in a row, each within 60000 ms of its own start; the last time the agent exited with code 1/);
    assert.equal(log.all("restart").length, 2);
    assert.equal(agent.state, "exited");
    assert.equal(agent.pid, undefined);
    await assert.rejects(agent.wake(), AgentNotRunningError);
    assert.deepEqual(await agent.shutdown(), exit);
  });

  it("restart: false reports the exit and does not restart", async (t) => {
    const agent = await start("crash", { restart: false });
    const log = new EventLog(agent);
    const exit = await log.wait("exit", 5000);
    assert.equal(exit.reason, "exited");
    assert.equal(log.all("restart").length, 0);
  });
});

describe("lifetime", () => {
  /** Runs a small host script that imports the package; resolves with the child. */
  function host(t: TestContext, body: string) {
    const prelude =
      `import { startAgent } from ${JSON.stringify(join(packageDir, "dist", "esm", "index.js"))};\n` +
      `const standIn = { command: process.execPath, args: [${JSON.stringify(join(packageDir, "test", "fixtures", "stand-in-agent.mjs"))}, "record"],` +
      ` env: { ...process.env, STAND_IN_LOG: "/dev/null" } };\n`;
    const child = spawn(process.execPath, ["--input-type=module", "-e", prelude + body], { stdio: ["ignore", "pipe", "inherit"] });
    t.after(() => endProcess(child));
    let out = "";
    child.stdout.on("data", (chunk: Buffer) => (out += chunk));
    return { child, output: () => out };
  }

  it("shutdown() releases every process and timer: the host exits by itself", async (t) => {
    // The agent is killed and shutdown() comes while a restart is still 60 s away.
    const { child, output } = host(t, `
      const agent = await startAgent({ ...standIn, detect: true, restart: { initialDelayMs: 60000 } });
      await new Promise((resolve) => agent.once("start", resolve));
      process.kill(agent.pid, "SIGKILL");
      while (agent.state !== "restarting") await new Promise((resolve) => setTimeout(resolve, 10));
      console.log((await agent.shutdown()).reason);`);
    const code = await waitUntil("the host to exit by itself", () => child.exitCode ?? undefined, 10_000);
    assert.equal(code, 0);
    assert.equal(output(), "shutdown\n");
  });

  it("the agent ends when the host process is killed (its standard input closes)", async (t) => {
    const { child, output } = host(t, `const agent = await startAgent(standIn); console.log(agent.pid);`);
    const agentPid = await waitUntil("the agent's pid", () => (output().includes("\n") ? Number(output()) : undefined), 10_000);
    assert.equal(processGone(agentPid), false);
    process.kill(child.pid!, "SIGKILL");
    await waitUntil("the agent to end", () => (processGone(agentPid) ? true : undefined), 10_000);
  });
});
