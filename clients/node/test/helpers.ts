// Shared by the tests: waiting with deadlines, the programs under test from the environment,
// and fake games under catalogued names that are always ended by their pid.

import { spawn, type ChildProcess } from "node:child_process";
import { copyFileSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { TestContext } from "node:test";
import { fileURLToPath } from "node:url";

import { parseJson, stringifyJson } from "../dist/esm/json.js";
import type { AgentEvents, AgentOptions, GameDetectAgent } from "../dist/esm/index.js";

/** The package folder (tests run from build-test/). */
export const packageDir = fileURLToPath(new URL("..", import.meta.url));
export const standIn = join(packageDir, "test", "fixtures", "stand-in-agent.mjs");

/** Options for a stand-in agent in the given mode. */
export function standInOptions(mode: string, extra: Partial<AgentOptions> = {}): AgentOptions {
  return { command: process.execPath, args: [standIn, mode], helloTimeoutMs: 5000, ...extra };
}

/** Resolves when `check` returns a value other than undefined; calls `pump` meanwhile; rejects at the deadline. */
export async function waitUntil<T>(
  what: string,
  check: () => T | undefined,
  timeoutMs: number,
  pump?: () => unknown,
  pumpEveryMs = 700,
): Promise<T> {
  const deadline = Date.now() + timeoutMs;
  let nextPump = 0;
  for (;;) {
    const value = check();
    if (value !== undefined) return value;
    if (Date.now() > deadline) throw new Error(`timed out after ${timeoutMs} ms waiting for ${what}`);
    if (pump && Date.now() >= nextPump) {
      nextPump = Date.now() + pumpEveryMs;
      await Promise.resolve(pump()).catch(() => {});
    }
    await new Promise((resolve) => setTimeout(resolve, 25));
  }
}

type Recorded = { [K in keyof AgentEvents]: { name: K; args: AgentEvents[K] } }[keyof AgentEvents];

/** Every event an agent emits, in order. */
export class EventLog {
  readonly events: Recorded[] = [];

  constructor(agent: GameDetectAgent) {
    for (const name of ["current", "state", "start", "change", "stop", "save", "diag", "unknown", "restart", "exit", "error"] as const) {
      agent.on(name, (...args: unknown[]) => this.events.push({ name, args } as Recorded));
    }
  }

  all<K extends keyof AgentEvents>(name: K): AgentEvents[K][0][] {
    return this.events.filter((e) => e.name === name).map((e) => e.args[0]) as AgentEvents[K][0][];
  }

  /** Resolves with the first event of `name` after index `from` that passes `test`. */
  wait<K extends keyof AgentEvents>(
    name: K,
    timeoutMs: number,
    options: { from?: number; test?: (value: AgentEvents[K][0]) => boolean; pump?: () => unknown } = {},
  ): Promise<AgentEvents[K][0]> {
    return waitUntil(
      `"${name}" event`,
      () => {
        for (const e of this.events.slice(options.from ?? 0)) {
          if (e.name === name && (!options.test || options.test(e.args[0] as AgentEvents[K][0]))) {
            return e.args[0] as AgentEvents[K][0];
          }
        }
        return undefined;
      },
      timeoutMs,
      options.pump,
    );
  }

  get length(): number {
    return this.events.length;
  }

  /** The first saved form that carries identities (the "save" events' sessions). */
  savedWithIdentities(): Promise<AgentEvents["save"][0]> {
    return this.wait("save", 90_000, { from: 0, test: (e) => (e.session?.identities.length ?? 0) > 0 });
  }

  /** The log as text, one event a line (a "diag" as its state and session id), for a test's diagnostics. */
  render(): string {
    return this.events
      .map((e) => {
        const value = e.args[0] as unknown;
        if (e.name === "diag") {
          const diag = value as AgentEvents["diag"][0];
          return `diag ${diag.state}${diag.localSessionId ? ` ${diag.localSessionId}` : ""}`;
        }
        if (e.name === "save") return `save ${(value as AgentEvents["save"][0]).serialized}`;
        if (e.name === "state") return `state ${(value as AgentEvents["state"][0]).state}`;
        if (e.name === "current") {
          const { cause, current, pending } = value as AgentEvents["current"][0];
          return `current ${cause} ${current?.localSessionId ?? "-"} (pending ${pending?.localSessionId ?? "-"})`;
        }
        if (value instanceof Error) return `error ${(value as Error & { code: string }).code} ${value.message}`;
        return `${e.name} ${stringifyJson(value as Parameters<typeof stringifyJson>[0])}`;
      })
      .join("\n");
  }

  /** Names of the session events, for assertions. */
  sessionEvents(): string[] {
    return this.events
      .filter((e) => e.name === "start" || e.name === "change" || e.name === "stop")
      .map((e) => {
        if (e.name === "stop") return "stop";
        const session = (e.args[0] as { session: { localSessionId: string } }).session;
        return `${e.name} ${session.localSessionId}`;
      });
  }
}

/** The programs under test, from the environment CTest sets, or a reason to skip. */
export interface Programs {
  agent: string;
  emulator: string;
  fakegame: string | undefined;
}

export function programs(): Programs | undefined {
  const agent = process.env["GAMEDETECT_AGENT"];
  if (!agent) return undefined;
  return {
    agent,
    emulator: process.env["GAMEDETECT_EMULATOR"] ?? "",
    fakegame: process.env["GAMEDETECT_FAKEGAME"] || undefined,
  };
}

export const underWine = (p: Programs) => p.emulator !== "";

/** A program and its arguments, run by the emulator when there is one. */
export function runBy(p: Programs, program: string, args: string[] = []): { command: string; args: string[] } {
  return p.emulator ? { command: p.emulator, args: [program, ...args] } : { command: program, args };
}

export function agentOptions(p: Programs, extra: Partial<AgentOptions> = {}): AgentOptions {
  const run = runBy(p, p.agent);
  return {
    ...run,
    // Wine starts slowly, and more so on a busy machine.
    helloTimeoutMs: underWine(p) ? 60_000 : 10_000,
    shutdownTimeoutMs: underWine(p) ? 20_000 : 5_000,
    ...extra,
  };
}

/** One running fake game. */
export interface FakeGame {
  name: string;
  /** Its identity as the scanner of the program under test reports it. */
  pid: number;
  created: bigint;
  process: ChildProcess;
}

/** Fake games under catalogued names; close() ends every one by its pid. */
export class FakeGames {
  private readonly dir = mkdtempSync(join(tmpdir(), "gamedetect-node-"));
  private readonly running = new Set<FakeGame>();

  constructor(private readonly p: Programs) {}

  /** Starts a copy of gamedetect-fakegame named `name` and reads its identity line. */
  async start(name: string): Promise<FakeGame> {
    const path = join(this.dir, name);
    copyFileSync(this.p.fakegame!, path);
    // The lifetime only bounds a game that the test failed to end.
    const run = runBy(this.p, path, ["900"]);
    const child = spawn(run.command, run.args, { stdio: ["pipe", "pipe", "ignore"] });
    let text = "";
    child.stdout!.on("data", (chunk: Buffer) => (text += chunk.toString("utf8")));
    const game: FakeGame = { name, pid: 0, created: 0n, process: child };
    this.running.add(game);
    const line = await waitUntil(`${name} to report itself`, () => (text.includes("\n") ? text.split("\n")[0] : undefined), 60_000);
    const parsed = parseJson(line);
    if (!parsed.ok) throw new Error(`fake game wrote ${line}`);
    const { pid, created } = parsed.value as { pid: bigint; created: bigint };
    game.pid = Number(pid);
    game.created = created;
    return game;
  }

  /** Ends one game and waits until it is gone. */
  async stop(game: FakeGame): Promise<void> {
    this.running.delete(game);
    await endProcess(game.process);
  }

  async close(): Promise<void> {
    await Promise.all([...this.running].map((game) => this.stop(game)));
    rmSync(this.dir, { recursive: true, force: true });
  }
}

/** Kills a child by its pid and waits (with a deadline) for its exit. */
export async function endProcess(child: ChildProcess): Promise<void> {
  if (child.exitCode !== null || child.signalCode !== null) return;
  const exited = new Promise((resolve) => child.once("exit", resolve));
  if (child.pid !== undefined) {
    try {
      process.kill(child.pid, "SIGKILL");
    } catch {
      // already gone
    }
  }
  await Promise.race([exited, new Promise((resolve) => setTimeout(resolve, 10_000))]);
}

/** True when no process with this pid runs any more (a zombie counts as gone). */
export function processGone(pid: number): boolean {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
    return stat.slice(stat.lastIndexOf(")") + 2).startsWith("Z");
  } catch {
    return true;
  }
}

/** A titled block of text in the test's report, one diagnostic per line so that it reads as written. */
export function report(t: TestContext, title: string, text: string): void {
  t.diagnostic(title);
  for (const line of text.trimEnd().split("\n")) t.diagnostic(`  ${line}`);
}
