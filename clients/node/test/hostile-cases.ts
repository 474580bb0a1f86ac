// A host's worst days, as one table: a fake agent on the `launch` streams that crashes, hangs,
// floods, closes its output, dies mid-hello; listeners that throw or call shutdown(). Each case
// runs in a host process of its own (hostile-host.ts), which must never crash and must exit
// by itself soon after shutdown(); hostile.test.ts checks its log.

import { monitorEventLoopDelay } from "node:perf_hooks";

import { type AgentProcess, type ExitEvent, type GameDetectAgent, startAgent } from "../dist/esm/index.js";
import { activityMessage, CS2, gameSession, messageLine } from "../test/fixtures/agent-lines.mjs";
import { type FakeBehaviour, FakeProcess, type Ids, isRescan, kHello, line } from "./fake-process.js";

const A: Ids = [{ pid: 4321, created: 134112345678901237n }];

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
        helloTimeoutMs: 100,
        restart: { initialDelayMs: 1, rapidFailureMs: 50, maxRapidFailures: 3 },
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
];
