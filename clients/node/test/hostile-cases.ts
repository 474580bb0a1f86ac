// A host's worst days, as one table: a fake agent on the `launch` streams that crashes, hangs,
// floods, closes its output, dies mid-hello; listeners that throw or call shutdown(). Each case
// runs in a host process of its own (hostile-host.ts), which must never crash and must exit
// by itself soon after shutdown(); hostile.test.ts checks its log.

import { monitorEventLoopDelay } from "node:perf_hooks";
import { runInNewContext } from "node:vm";

import { type AgentProcess, type ExitEvent, type GameDetectAgent, parseSession, startAgent } from "../dist/esm/index.js";
import { activityMessage, CS2, gameSession, messageLine } from "../test/fixtures/agent-lines.mjs";
import { type FakeBehaviour, FakeProcess, type Ids, isRescan, kHello, line } from "./fake-process.js";

const A: Ids = [{ pid: 4321, created: 134112345678901237n }];
const AB: Ids = [...A, { pid: 77, created: 134112345678901239n }];
/** One identity more than the agent ever reports. */
const seventeen: Ids = Array.from({ length: 17 }, (_, i) => ({ pid: 1000 + i, created: 134112345678901237n + BigInt(i) }));
const saved = (localSessionId: string, identities: Ids = A, gameId = "cs2") => ({ gameId, localSessionId, firstDetectedAt: 10n, identities });
const settle = (ms = 20) => new Promise((resolve) => setTimeout(resolve, ms));

/**
 * Calls `act` and counts the turns of the event loop until `until` resolves; the longest
 * stretch between two turns is what a host's timers and I/O waited (a figure, never asserted).
 */
async function watchLoop(act: () => void, until: Promise<unknown>): Promise<{ turns: number; maxDelayMs: number }> {
  let turns = 0;
  let done = false;
  let last = performance.now();
  let longest = 0;
  const tick = () => {
    const now = performance.now();
    longest = Math.max(longest, now - last);
    last = now;
    if (done) return;
    turns++;
    setImmediate(tick);
  };
  setImmediate(tick);
  act();
  await until;
  done = true;
  tick();
  return { turns, maxDelayMs: Math.round(longest) };
}

/** A flood of junk written in one piece, then a good line: how the client reads it. */
function flood(name: string, junk: string): HostileCase {
  return {
    name: `a flood of ${name} in one write is read in slices that yield to the event loop`,
    async run(host) {
      let write = () => {};
      const { launch } = host.launch((fake) => {
        fake.say(kHello);
        write = () => fake.stdout.write(`${junk}${line.start("cs2-1", 10n, 1, "start", A)}\n`);
      });
      const agent = await startAgent({ command: "fake", launch });
      let dropped = 0;
      agent.on("error", (error) => (dropped += (error as unknown as { dropped: number }).dropped));
      const started = new Promise((resolve) => agent.once("start", resolve));
      await settle();
      const { turns, maxDelayMs } = await watchLoop(write, started);
      host.log(`dropped ${dropped}; the loop turned ${turns >= 10 ? "10 times or more" : `${turns} times`} meanwhile; event loop delay max ${maxDelayMs} ms`);
      await host.shutdown(agent);
    },
    expect: [/dropped [1-9]\d*;/, /the loop turned 10 times or more/],
  };
}

/** What a case gets in its host process. */
export interface Host {
  log(text: string): void;
  /** A launch whose n-th start (1, 2, ...) is given to `script`; `count()` says how many there were. */
  launch(
    script: (fake: FakeProcess, n: number) => void,
    behaviour?: FakeBehaviour,
  ): { launch: () => AgentProcess; count: () => number };
  /** Logs every event of the agent, one line each. */
  follow(agent: GameDetectAgent): void;
  /** Calls shutdown() and marks the moment: the host process reports how long it lived after it. */
  shutdown(agent: GameDetectAgent): Promise<ExitEvent>;
  /** Marks the moment from which the host's exit is timed (a start that was refused). */
  mark(): void;
}

export interface HostileCase {
  name: string;
  run(host: Host): Promise<void>;
  /** Every pattern must be in the host's log. */
  expect: RegExp[];
  /** None of these may be. */
  absent?: RegExp[];
  /** A listener throws on purpose: its process warning must be on standard error. */
  warns?: boolean;
}

const crashSoon = (fake: FakeProcess) => setTimeout(() => fake.end(1, null), 20);

/** A first start that says hello and crashes; the n-th (n >= 2) start is `then`. */
function crashThen(then: (fake: FakeProcess) => void, first = (fake: FakeProcess) => fake.say(kHello)) {
  return (fake: FakeProcess, n: number) => {
    if (n > 1) return then(fake);
    first(fake);
    crashSoon(fake);
  };
}

/** shutdown() from an "error" listener while a restart fails in the given way. */
function failedRestart(name: string, code: string, then: (fake: FakeProcess) => void): HostileCase {
  return {
    name: `shutdown() from an "error" listener when a restart fails with ${code} (${name})`,
    async run(host) {
      const { launch } = host.launch(crashThen(then));
      const agent = await startAgent({ command: "fake", launch, helloTimeoutMs: 200, restart: { initialDelayMs: 1 } });
      host.follow(agent);
      agent.on("error", () => void host.shutdown(agent));
    },
    expect: [new RegExp(`error ${code}`), /state stopping/, /exit shutdown/],
    absent: [/restart pid/],
  };
}

export const hostileCases: HostileCase[] = [
  {
    name: 'shutdown() from a "stop" listener at give-up',
    async run(host) {
      const { launch } = host.launch(crashThen((fake) => (fake.say(kHello), crashSoon(fake)), (fake) => fake.say(kHello, line.start("cs2-1", 10n, 1, "start", A))));
      const agent = await startAgent({ command: "fake", launch, restart: { initialDelayMs: 1, maxRapidFailures: 2 } });
      host.follow(agent);
      agent.on("stop", () => void host.shutdown(agent));
    },
    expect: [/start cs2-1/, /current lost - \(pending cs2-1\)/, /stop cs2-1 agent-lost/, /current lost - \(pending -\)/, /exit gave-up session=cs2-1/],
  },
  {
    name: 'shutdown() from a "stop" listener with restart: false',
    async run(host) {
      const { launch } = host.launch((fake) => (fake.say(kHello, line.start("cs2-1", 10n, 1, "start", A)), crashSoon(fake)));
      const agent = await startAgent({ command: "fake", launch, restart: false });
      host.follow(agent);
      agent.on("stop", () => void host.shutdown(agent));
    },
    expect: [/stop cs2-1 agent-lost/, /exit exited session=cs2-1/],
  },
  failedRestart("launch throws", "ESPAWN", () => {
    throw new Error("no such program");
  }),
  failedRestart("exits before hello", "EEARLYEXIT", (fake) => (fake.stderr.write("cannot load the catalog\n"), fake.end(3, null))),
  failedRestart("says nothing", "ENOHELLO", () => {}),
  {
    name: 'shutdown() from a "state" listener as the client starts restarting',
    async run(host) {
      const { launch } = host.launch(crashThen((fake) => fake.say(kHello)));
      const agent = await startAgent({ command: "fake", launch, restart: { initialDelayMs: 60_000 } });
      host.follow(agent);
      agent.on("state", ({ state }) => state === "restarting" && void host.shutdown(agent));
    },
    expect: [/state restarting/, /state stopping/, /exit shutdown/],
  },
  {
    name: "a resume whose created is a plain number is refused before anything starts",
    async run(host) {
      const { launch, count } = host.launch((fake) => fake.say(kHello));
      const resume = { gameId: "cs2", localSessionId: "cs2-1", firstDetectedAt: 10n, identities: [{ pid: 4321, created: 1341123456789 }] };
      await startAgent({ command: "fake", launch, resume: resume as never }).catch((error) => host.log(`rejected ${error.code}`));
      host.mark();
      host.log(`launched ${count()}`);
    },
    expect: [/rejected EINVALIDARG/, /launched 0/],
  },
  {
    name: "a launch that gives null streams",
    async run(host) {
      host.mark();
      const launch = () => ({ stdin: null, stdout: null, stderr: null, pid: 4242, kill: () => true, on() { return this; } });
      await startAgent({ command: "fake", launch: launch as never }).catch((error) => host.log(`rejected ${error.code}`));
    },
    expect: [/rejected ESPAWN/],
  },
  {
    name: "errors on the agent's output streams: a lost agent, restarted",
    async run(host) {
      const { launch } = host.launch(
        crashThen(
          (fake) => fake.say(kHello),
          (fake) => {
            fake.say(kHello);
            setTimeout(() => (fake.stderr.emit("error", new Error("EIO")), fake.stdout.emit("error", new Error("EIO"))), 20);
          },
        ),
      );
      const agent = await startAgent({ command: "fake", launch, restart: { initialDelayMs: 1 } });
      host.follow(agent);
      agent.on("restart", () => void host.shutdown(agent));
    },
    expect: [/restart pid=102 attempt=1 signal=/, /exit shutdown/],
  },
  {
    name: 'listeners that throw ("save", "current", async "start")',
    async run(host) {
      const { launch } = host.launch((fake) => fake.say(kHello, line.start("cs2-1", 10n, 1, "start", A)));
      const agent = await startAgent({ command: "fake", launch });
      agent.on("save", () => {
        throw new Error("ENOSPC: no space left on device");
      });
      agent.on("current", () => {
        throw new Error("the window is gone");
      });
      agent.on("start", async () => {
        throw new Error("async listener");
      });
      host.follow(agent);
      agent.on("start", () => void host.shutdown(agent));
    },
    expect: [/start cs2-1/, /save cs2-1/, /exit shutdown session=cs2-1/],
    warns: true,
  },
  {
    name: "a flood of 100,000 junk lines: a few counted error events, the event loop stays free",
    async run(host) {
      const delay = monitorEventLoopDelay({ resolution: 10 });
      delay.enable();
      let dropped = 0;
      let events = 0;
      const { launch } = host.launch((fake) => {
        fake.say(kHello);
        let sent = 0;
        const chunk = "not json\n".repeat(1000);
        const more = () => {
          if (sent === 100) return fake.say(line.start("cs2-1", 10n, 1, "start", A));
          fake.stdout.write(chunk);
          sent++;
          setImmediate(more);
        };
        setImmediate(more);
      });
      const agent = await startAgent({ command: "fake", launch });
      agent.on("error", (error) => {
        events++;
        dropped += (error as unknown as { dropped: number }).dropped;
      });
      await new Promise((resolve) => agent.once("start", resolve));
      await host.shutdown(agent);
      delay.disable();
      host.log(`dropped ${dropped} in ${events} error events; event loop delay max ${Math.round(delay.max / 1e6)} ms`);
    },
    expect: [/dropped 100000 in [1-9] error events/],
  },
  {
    name: "give-up counts failed starts whatever the hello deadline",
    async run(host) {
      const { launch, count } = host.launch(crashThen(() => {}));
      const agent = await startAgent({
        command: "fake",
        launch,
        // The first run (hello, then a crash 20 ms later) must itself count as rapid, so the window
        // leaves room for a busy machine; the hello deadline still lies beyond it.
        helloTimeoutMs: 600,
        restart: { initialDelayMs: 1, rapidFailureMs: 500, maxRapidFailures: 3 },
      });
      host.follow(agent);
      const exit = await new Promise((resolve) => agent.once("exit", resolve));
      host.log(`launched ${count()}`);
      void exit;
      await host.shutdown(agent);
    },
    expect: [/error ENOHELLO/, /exit gave-up/, /launched 3/],
  },
  {
    name: "an agent that ignores the end of its input and the kill",
    async run(host) {
      const { launch } = host.launch((fake) => fake.say(kHello), { onInputEnd: "ignore", onKill: "ignore" });
      const agent = await startAgent({ command: "fake", launch, shutdownTimeoutMs: 200 });
      host.follow(agent);
      await host.shutdown(agent);
    },
    expect: [/exit shutdown .*killed at the shutdown deadline/],
  },
  {
    name: "a real agent process whose own child keeps its output pipe open",
    async run(host) {
      // The agent starts a child that inherits its standard output and outlives it by far.
      const agentScript = `
        const { spawn } = require("node:child_process");
        const child = spawn(process.execPath, ["-e", "setTimeout(() => {}, 30000)"], { stdio: ["ignore", "inherit", "inherit"] });
        process.stdout.write('${kHello}\\n{"kind":"grandchild","pid":' + child.pid + '}\\n');
        process.stdin.resume().on("end", () => process.exit(0));`;
      const agent = await startAgent({ command: process.execPath, args: ["-e", agentScript] });
      host.follow(agent);
      const pid = await new Promise<unknown>((resolve) => agent.once("unknown", (message) => resolve(message["pid"])));
      host.log(`grandchild ${String(pid)}`);
      await host.shutdown(agent);
    },
    expect: [/grandchild \d+/, /exit shutdown .*exited with code 0/],
  },
  {
    name: "an agent that closes its output and lives on: killed and restarted",
    async run(host) {
      const { launch } = host.launch((fake, n) => {
        fake.say(kHello);
        if (n === 1) setTimeout(() => fake.stdout.end(), 20);
      });
      const agent = await startAgent({ command: "fake", launch, restart: { initialDelayMs: 1 } });
      host.follow(agent);
      agent.on("restart", () => void host.shutdown(agent));
    },
    expect: [/error ECLOSED/, /restart pid=102 attempt=1 signal=SIGKILL/, /exit shutdown/],
  },
  {
    name: 'lines in the same read as "hello" are read once the restart is settled',
    async run(host) {
      const { launch } = host.launch(
        crashThen(
          (fake) => {
            fake.answer(isRescan, line.playing("cs2-1", 10n, 0, A));
            fake.stdout.write(`${kHello}\n${line.playing("cs2-1", 10n, 0, A)}\n`);
          },
          (fake) => fake.say(kHello, line.start("cs2-1", 10n, 1, "start", A)),
        ),
      );
      const agent = await startAgent({ command: "fake", launch, restart: { initialDelayMs: 1 } });
      host.follow(agent);
      agent.on("current", ({ cause }) => cause === "continued" && void host.shutdown(agent));
    },
    expect: [/state running\nrestart pid=102 attempt=1 signal=- resumed=true\ncurrent continued cs2-1/, /exit shutdown session=cs2-1/],
    absent: [/stop /, /start cs2-1[^]*start cs2-1/],
  },
  {
    name: "a handed-back session is pending, not current, until the agent's first diag",
    async run(host) {
      const { launch } = host.launch(
        crashThen(
          (fake) => {
            fake.answer(isRescan, line.playing("cs2-1", 10n, 0, A));
            fake.say(kHello);
            setTimeout(() => fake.say(line.playing("cs2-1", 10n, 0, A)), 30);
          },
          (fake) => fake.say(kHello, line.start("cs2-1", 10n, 1, "start", A)),
        ),
      );
      const agent = await startAgent({ command: "fake", launch, restart: { initialDelayMs: 1 } });
      host.follow(agent);
      agent.on("restart", () => host.log(`at restart: current ${agent.current?.localSessionId ?? "-"}, pending ${agent.pending?.localSessionId ?? "-"}`));
      agent.on("current", ({ cause }) => cause === "continued" && void host.shutdown(agent));
    },
    expect: [/at restart: current -, pending cs2-1\ncurrent continued cs2-1 \(pending -\)/],
  },
  {
    name: "a crash partway through hello is an early exit, with the signal and standard error",
    async run(host) {
      const { launch } = host.launch((fake) => {
        fake.stderr.write("segmentation fault\n");
        fake.stdout.write(kHello.slice(0, kHello.indexOf('"kind"') + 3)); // {"catalogVersion":1,"ki
        fake.end(null, "SIGSEGV");
      });
      host.mark();
      await startAgent({ command: "fake", launch }).catch((error) =>
        host.log(`rejected ${error.code} signal=${error.signal} stderr=${error.stderr.trim()}`),
      );
    },
    expect: [/rejected EEARLYEXIT signal=SIGSEGV stderr=segmentation fault/],
  },
  {
    name: "a session with an empty gameId or localSessionId is dropped, never current, never saved",
    async run(host) {
      const { launch } = host.launch((fake) =>
        fake.say(kHello, line.start("", 10n, 1, "start", A), messageLine(activityMessage("start", 1, gameSession({ ...CS2, gameId: "" }, "cs2-1", 10n), A))),
      );
      const agent = await startAgent({ command: "fake", launch });
      host.follow(agent);
      await new Promise((resolve) => agent.once("error", resolve));
      host.log(`current ${agent.current}`);
      await host.shutdown(agent);
    },
    expect: [/error EINVALID .*"localSessionId" is empty/, /current null/],
    absent: [/save/, /start /],
  },
  {
    name: "a resume without identities: the EIDENTITIES error reaches a listener added after startAgent",
    async run(host) {
      const { launch } = host.launch((fake) => fake.say(kHello));
      const agent = await startAgent({ command: "fake", launch, resume: { gameId: "cs2", localSessionId: "cs2-1", firstDetectedAt: 10n } });
      host.follow(agent);
      await new Promise((resolve) => setTimeout(resolve, 20));
      host.log(`pending ${agent.pending}`);
      await host.shutdown(agent);
    },
    expect: [/error EIDENTITIES/, /pending null/],
  },
  {
    name: "the attempt of a restart after a long run is 1",
    async run(host) {
      const { launch } = host.launch(crashThen((fake) => fake.say(kHello)));
      const agent = await startAgent({ command: "fake", launch, restart: { initialDelayMs: 1, rapidFailureMs: 0 } });
      host.follow(agent);
      agent.on("restart", () => void host.shutdown(agent));
    },
    expect: [/restart pid=102 attempt=1 /],
  },

  // ---- A hand-back is confirmed only by two reports of one agent.
  {
    name: "a hand-back reported once by an agent that then dies is not confirmed by the next agent's first report",
    async run(host) {
      let third: FakeProcess | undefined;
      const { launch } = host.launch((fake, n) => {
        if (n === 1) return fake.say(kHello, line.start("cs2-1", 10n, 1, "start", A)), crashSoon(fake);
        fake.say(kHello);
        if (n === 2) return void setTimeout(() => (fake.say(line.playing("cs2-1", 10n, 0, A)), crashSoon(fake)), 20);
        third = fake;
        // The game is gone: reported once (a missed scan), then idle.
        fake.answer(isRescan, line.idle(1), line.stop(1));
        setTimeout(() => fake.say(line.playing("cs2-1", 10n, 0, A)), 20);
      });
      const agent = await startAgent({ command: "fake", launch, restart: { initialDelayMs: 1 } });
      host.follow(agent);
      agent.on("current", ({ cause }) => {
        if (cause !== "continued" && cause !== "stopped") return;
        host.log(`rescans asked of agent 3: ${third?.lines.filter(isRescan).length}`);
        void host.shutdown(agent);
      });
    },
    expect: [/restart pid=103/, /current stopped - \(pending -\)/, /rescans asked of agent 3: 1/],
    absent: [/current continued/],
  },
  // ---- shutdown() wins over every pending start.
  {
    name: 'shutdown() from a "state" listener on "starting" leaves no agent behind',
    async run(host) {
      const { launch, count } = host.launch(crashThen((fake) => fake.say(kHello)));
      const agent = await startAgent({ command: "fake", launch, restart: { initialDelayMs: 1 } });
      host.follow(agent);
      agent.on("state", ({ state }) => state === "starting" && void host.shutdown(agent));
      agent.on("exit", () => setImmediate(() => host.log(`launched ${count()}`)));
    },
    expect: [/state starting\nstate stopping/, /exit shutdown/, /launched 1$/m],
  },
  // ---- Anything a listener throws becomes a warning.
  {
    name: "listeners that throw null, a Symbol, an object without a prototype, or reject from another realm",
    async run(host) {
      let warnings = 0;
      process.on("warning", (warning) => warning.name === "GameDetectListenerWarning" && warnings++);
      const { launch } = host.launch((fake) => fake.say(kHello, line.start("cs2-1", 10n, 1, "start", A)));
      const agent = await startAgent({ command: "fake", launch });
      for (const thrown of [null, undefined, Symbol("odd"), Object.create(null), 42]) {
        agent.on("start", () => {
          throw thrown;
        });
      }
      agent.on("start", async () => {
        throw Object.create(null);
      });
      // A promise of another realm: instanceof Promise is false for it.
      agent.on("start", () => runInNewContext("Promise.reject(Object.create(null))"));
      agent.on("start", () => ({ then: (_: unknown, reject: (e: unknown) => void) => reject(Symbol("thenable")) }));
      host.follow(agent);
      await new Promise((resolve) => agent.once("exit", resolve).on("start", () => void host.shutdown(agent)));
      await settle(50);
      host.log(`warnings ${warnings}`);
    },
    expect: [/start cs2-1/, /exit shutdown/, /warnings 8/],
    warns: true,
  },
  // ---- Strings the agent would drop are refused before anything starts.
  {
    name: "texts the agent cannot read (lone surrogates) are refused by parseSession and startAgent, and dropped from the agent's lines",
    async run(host) {
      const { launch, count } = host.launch((fake) =>
        fake.say(kHello, messageLine(activityMessage("start", 1, gameSession(CS2, "cs2-\ud83d", 10n), A))),
      );
      for (const [gameId, localSessionId] of [["cs2", "cs2-\ud83d"], ["\udc00cs2", "cs2-1"], ["cs2", "\ud83d\ud83d-1"]]) {
        const text = `{"gameId":${JSON.stringify(gameId)},"localSessionId":${JSON.stringify(localSessionId)},"firstDetectedAt":10,"identities":[{"pid":4321,"created":1}]}`;
        try {
          parseSession(text);
          host.log(`parseSession accepted ${text}`);
        } catch (error) {
          host.log(`parseSession ${(error as { code: string }).code}`);
        }
        await startAgent({ command: "fake", launch, resume: saved(localSessionId!, A, gameId) }).then(
          (agent) => (host.log("startAgent accepted"), agent.shutdown()),
          (error) => host.log(`startAgent ${error.code}`),
        );
      }
      host.log(`launched ${count()}`);
      const agent = await startAgent({ command: "fake", launch });
      host.follow(agent);
      await new Promise((resolve) => agent.once("error", resolve));
      await host.shutdown(agent);
    },
    expect: [/^(parseSession EINVALIDARG\nstartAgent EINVALIDARG\n){3}launched 0\n/, /error EINVALID .*"localSessionId"/],
    absent: [/accepted/, /start cs2/],
  },
  // ---- Floods are read in slices.
  flood("1 MB of empty lines", "\n".repeat(1 << 20)),
  flood("500,000 lines of x", "x\n".repeat(500_000)),
  flood('100,000 {"kind":7}', '{"kind":7}\n'.repeat(100_000)),
  // ---- Commands resolve once written; the queue is bounded; shutdown() rejects what was never written.
  {
    name: "commands to an agent that never reads: resolved only once written, bounded, ENOTRUNNING after shutdown()",
    async run(host) {
      const { launch } = host.launch((fake) => fake.say(kHello), { deaf: true });
      const agent = await startAgent({ command: "fake", launch, shutdownTimeoutMs: 200 });
      const outcomes = new Map<string, number>();
      const count = (what: string) => outcomes.set(what, (outcomes.get(what) ?? 0) + 1);
      const all = Array.from({ length: 5000 }, () => agent.scanNow().then(() => count("written"), (error) => count(error.code)));
      const show = () => ["written", "EQUEUEFULL", "ENOTRUNNING"].map((k) => `${k} ${outcomes.get(k) ?? 0}`).join(", ");
      await settle();
      host.log(`before shutdown: ${show()}`);
      await host.shutdown(agent);
      await Promise.all(all);
      host.log(`after shutdown: ${show()}`);
    },
    expect: [/before shutdown: written \d+, EQUEUEFULL [1-9]\d*, ENOTRUNNING 0\n/, /after shutdown: written \d+, EQUEUEFULL [1-9]\d*, ENOTRUNNING [1-9]\d*\n/],
    absent: [/written [1-9]\d{3}/],
  },
  {
    name: "100,000 commands to an agent that never reads: memory and shutdown stay bounded",
    async run(host) {
      const { launch } = host.launch((fake) => fake.say(kHello), { deaf: true });
      const agent = await startAgent({ command: "fake", launch, shutdownTimeoutMs: 500 });
      global.gc?.();
      const before = process.memoryUsage();
      const codes = new Set<string>();
      let settled = 0;
      for (let i = 0; i < 100_000; i++) {
        agent.scanNow().then(
          () => settled++,
          (error) => (settled++, codes.add(error.code)),
        );
      }
      // The refused ones settle at once; what is left is the queue itself.
      await settle();
      global.gc?.();
      const after = process.memoryUsage();
      const mb = (bytes: number) => (bytes / 2 ** 20).toFixed(1);
      host.log(`100,000 commands, ${100_000 - settled} of them waiting: heap +${mb(after.heapUsed - before.heapUsed)} MB, rss +${mb(after.rss - before.rss)} MB (figures)`);
      const started = performance.now();
      await host.shutdown(agent);
      host.log(`shutdown took ${Math.round(performance.now() - started)} ms (a figure; the deadline is 500 ms)`);
      await settle();
      host.log(`settled ${settled}; outcomes ${[...codes].sort().join(" ")}`);
    },
    expect: [/settled 100000; outcomes ENOTRUNNING EQUEUEFULL/],
  },
  // ---- Settled choices.
  {
    name: "every start has its stop: a session announced before a restart that the agent reports idle ends with a stop at once",
    async run(host) {
      const { launch } = host.launch(
        crashThen(
          (fake) => fake.say(kHello, line.idle(1)),
          (fake) => fake.say(kHello, line.start("cs2-1", 10n, 1, "start", A)),
        ),
      );
      const agent = await startAgent({ command: "fake", launch, restart: { initialDelayMs: 1 } });
      host.follow(agent);
      agent.on("current", ({ cause }) => cause === "stopped" && setTimeout(() => void host.shutdown(agent), 20));
    },
    expect: [/start cs2-1/, /stop cs2-1 agent\ncurrent stopped - \(pending -\)\nsave -/],
  },
  {
    name: "identities: more than 16 refused, [] beside a playing report and null read as not reported",
    async run(host) {
      const { launch } = host.launch(
        crashThen(
          (fake) => {
            fake.answer(isRescan, messageLine({ ...JSON_diag("cs2-1"), identities: null }));
            fake.say(kHello, messageLine({ ...JSON_diag("cs2-1"), identities: null }));
          },
          (fake) =>
            fake.say(
              kHello,
              line.start("cs2-0", 10n, 1, "start", seventeen),
              line.start("cs2-1", 10n, 1, "start", A),
              line.playing("cs2-1", 10n, 1, []),
            ),
        ),
      );
      await startAgent({ command: "fake", launch, resume: saved("cs2-1", seventeen) }).catch((error) => host.log(`resume of 17: ${error.code}`));
      const agent = await startAgent({ command: "fake", launch, restart: { initialDelayMs: 1 } });
      host.follow(agent);
      agent.on("current", ({ cause, current }) => {
        if (cause !== "continued") return;
        host.log(`continued with ${current?.identities.map((i) => i.pid).join(",")}`);
        void host.shutdown(agent);
      });
    },
    expect: [/resume of 17: EINVALIDARG/, /error EINVALID .*"identities"/, /start cs2-1/, /continued with 4321/],
    absent: [/start cs2-0/, /save -\n/],
  },
  {
    name: '20,000 alternating identity reports bring a few "save" events, the last one with the last report',
    async run(host) {
      const { launch } = host.launch((fake) => {
        fake.say(kHello, line.start("cs2-1", 10n, 1, "start", A));
        let sent = 0;
        const more = () => {
          for (let i = 0; i < 1000; i++, sent++) fake.say(line.playing("cs2-1", 10n, 1, sent % 2 ? AB : A));
          if (sent < 20_000) setImmediate(more);
          else fake.say(line.playing("cs2-1", 10n, 1, AB));
        };
        setTimeout(more, 10);
      });
      const agent = await startAgent({ command: "fake", launch });
      const saves: string[] = [];
      agent.on("save", ({ session }) => saves.push(session?.identities.map((i) => i.pid).join(",") ?? "-"));
      let diags = 0;
      await new Promise<void>((resolve) => agent.on("diag", () => ++diags === 20_001 && resolve()));
      await settle(1200);
      await host.shutdown(agent);
      host.log(`saves ${saves.length < 20 ? "fewer than 20" : saves.length}, the last ${saves.at(-1)}`);
    },
    expect: [/saves fewer than 20, the last 4321,77/],
  },
  {
    name: "after shutdown() nothing is current or pending, as after a give-up; the session comes with exit",
    async run(host) {
      const { launch } = host.launch((fake) => fake.say(kHello, line.start("cs2-1", 10n, 1, "start", A)));
      const agent = await startAgent({ command: "fake", launch });
      host.follow(agent);
      await new Promise((resolve) => agent.once("start", resolve));
      const exit = await host.shutdown(agent);
      host.log(`after shutdown: current ${agent.current?.localSessionId ?? "-"}, pending ${agent.pending?.localSessionId ?? "-"}, exit.session ${exit.session?.localSessionId}`);
    },
    expect: [/current lost - \(pending -\)\nstate exited/, /after shutdown: current -, pending -, exit.session cs2-1/],
  },
  {
    name: 'a resume refused with EIDENTITIES brings a "save" of null',
    async run(host) {
      const { launch } = host.launch((fake) => fake.say(kHello));
      const agent = await startAgent({ command: "fake", launch, resume: { gameId: "cs2", localSessionId: "cs2-1", firstDetectedAt: 10n } });
      host.follow(agent);
      await settle();
      await host.shutdown(agent);
    },
    expect: [/error EIDENTITIES/, /save -/],
  },
  {
    name: 'a "diag" naming another session (or idle) with no "activity" line is followed by the next "diag"',
    async run(host) {
      const { launch } = host.launch((fake) =>
        fake.say(
          kHello,
          line.start("cs2-1", 10n, 1, "start", A),
          line.playing("cs2-2", 20n, 2, AB),
          line.playing("cs2-2", 20n, 2, AB),
          line.idle(3),
          line.idle(3),
        ),
      );
      const agent = await startAgent({ command: "fake", launch });
      host.follow(agent);
      agent.on("stop", () => void host.shutdown(agent));
    },
    expect: [/start cs2-1[^]*change cs2-2\ncurrent changed cs2-2[^]*stop cs2-2 agent\ncurrent stopped -/],
  },
];

/** A "playing" diag of cs2 as a message, to change one key. */
function JSON_diag(localSessionId: string): Record<string, unknown> {
  return { displayName: "Counter-Strike 2", error: null, firstDetectedAt: 10n, gameId: "cs2", kind: "diag", localSessionId, scanAt: 10n, scanMs: 1n, sequence: 0n, state: "playing", v: 1 };
}
