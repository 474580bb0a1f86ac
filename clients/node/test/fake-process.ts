// An agent process made of streams the test holds: what the client writes is read back as
// lines, what the test says arrives as the agent's output. No child process.

import { EventEmitter } from "node:events";
import { PassThrough } from "node:stream";

import type { AgentOptions, AgentProcess } from "../dist/esm/index.js";
import { activityMessage, CS2, diagMessage, DOTA2, gameSession, kHello, messageLine } from "../test/fixtures/agent-lines.mjs";
import { waitUntil } from "./helpers.js";

export { kHello };
/** A "config" without "resume": what the client sends to ask for a scan now. */
export const isRescan = (line: string) => line.startsWith('{"kind":"config"') && !line.includes('"resume"');

/** How a fake agent answers the end of its input and a kill: like the agent, or not at all (a hung process). */
export interface FakeBehaviour {
  onInputEnd?: "exit" | "ignore";
  onKill?: "exit" | "ignore";
  /** An agent that never reads its input: the pipe fills and the client's writes wait. */
  deaf?: boolean;
}

export class FakeProcess extends EventEmitter {
  readonly stdin = new PassThrough();
  readonly stdout = new PassThrough();
  readonly stderr = new PassThrough();
  /** The lines the client wrote, in order. */
  readonly lines: string[] = [];
  #ended = false;

  constructor(
    readonly pid: number,
    readonly behaviour: FakeBehaviour = {},
  ) {
    super();
    let text = "";
    if (behaviour.deaf) return;
    this.stdin.on("data", (chunk: Buffer) => {
      text += chunk.toString("utf8");
      const parts = text.split("\n");
      text = parts.pop()!;
      this.lines.push(...parts);
    });
    // Like the agent: the end of its input ends it with code 0.
    this.stdin.on("end", () => {
      if (behaviour.onInputEnd !== "ignore") this.end(0, null);
    });
  }

  say(...lines: string[]): void {
    for (const line of lines) this.stdout.write(`${line}\n`);
  }

  kill(): boolean {
    if (this.behaviour.onKill !== "ignore") this.end(null, "SIGKILL");
    return true;
  }

  end(code: number | null, signal: NodeJS.Signals | null): void {
    if (this.#ended) return;
    this.#ended = true;
    this.stdout.end();
    setImmediate(() => this.emit("exit", code, signal));
  }

  /** Answers every line the client writes that passes `test` with `lines`. */
  answer(test: (line: string) => boolean, ...lines: string[]): void {
    let seen = this.lines.length;
    this.stdin.on("data", () => {
      for (; seen < this.lines.length; seen++) if (test(this.lines[seen]!)) this.say(...lines);
    });
  }

  /** Resolves with the first written line that passes `test`. */
  written(test: (line: string) => boolean, what = "a line"): Promise<string> {
    return waitUntil(`${what} from the client`, () => this.lines.find(test), 5000);
  }
}

/** Options whose every start is a new FakeProcess (pids 101, 102, ...); `fakes` lists them in order. */
export function fakeAgent(extra: Partial<AgentOptions> = {}): { options: AgentOptions; fakes: FakeProcess[] } {
  const fakes: FakeProcess[] = [];
  const options: AgentOptions = {
    command: "fake-agent",
    launch: () => {
      const fake = new FakeProcess(101 + fakes.length);
      fakes.push(fake);
      fake.say(kHello);
      return fake as unknown as AgentProcess;
    },
    ...extra,
  };
  return { options, fakes };
}

/** Identities as the agent reports them. */
export type Ids = readonly { pid: number; created: bigint }[];
const games = { cs2: CS2, dota2: DOTA2 } as const;

/** The agent's lines, as it writes them (opted in to identities when they are given). */
export const line = {
  start: (id: string, first: bigint, seq: number, event: "start" | "change" = "start", identities?: Ids, gameId: keyof typeof games = "cs2") =>
    messageLine(activityMessage(event, seq, gameSession(games[gameId], id, first), identities)),
  stop: (seq: number) => messageLine(activityMessage("stop", seq)),
  playing: (id: string, first: bigint, seq: number, identities?: Ids, gameId: keyof typeof games = "cs2") =>
    messageLine(diagMessage({ session: gameSession(games[gameId], id, first), sequence: seq, scanAt: first, identities })),
  idle: (seq: number) => messageLine(diagMessage({ sequence: seq, scanAt: 1, identities: [] })),
};
