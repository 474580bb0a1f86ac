// An agent process made of streams the test holds: what the client writes is read back as
// lines, what the test says arrives as the agent's output. No child process.

import { EventEmitter } from "node:events";
import { PassThrough } from "node:stream";

import type { AgentOptions, AgentProcess } from "../dist/esm/index.js";
import { waitUntil } from "./helpers.js";

export const kHello = '{"catalogVersion":1,"kind":"hello","protocol":1,"v":1}';

export class FakeProcess extends EventEmitter {
  readonly stdin = new PassThrough();
  readonly stdout = new PassThrough();
  readonly stderr = new PassThrough();
  /** The lines the client wrote, in order. */
  readonly lines: string[] = [];
  #ended = false;

  constructor(readonly pid: number) {
    super();
    let text = "";
    this.stdin.on("data", (chunk: Buffer) => {
      text += chunk.toString("utf8");
      const parts = text.split("\n");
      text = parts.pop()!;
      this.lines.push(...parts);
    });
    // Like the agent: the end of its input ends it with code 0.
    this.stdin.on("end", () => this.end(0, null));
  }

  say(...lines: string[]): void {
    for (const line of lines) this.stdout.write(`${line}\n`);
  }

  kill(): boolean {
    this.end(null, "SIGKILL");
    return true;
  }

  end(code: number | null, signal: NodeJS.Signals | null): void {
    if (this.#ended) return;
    this.#ended = true;
    this.stdout.end();
    setImmediate(() => this.emit("exit", code, signal));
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

/** The agent's lines, as it writes them. */
export const line = {
  start: (id: string, first: bigint, seq: number, event = "start") =>
    `{"displayName":"Counter-Strike 2","event":"${event}","firstDetectedAt":${first},"gameId":"cs2","kind":"activity",` +
    `"localSessionId":"${id}","sequence":${seq},"v":1}`,
  stop: (seq: number) => `{"event":"stop","kind":"activity","sequence":${seq},"v":1}`,
  playing: (id: string, first: bigint, seq: number) =>
    `{"displayName":"Counter-Strike 2","error":null,"firstDetectedAt":${first},"gameId":"cs2","kind":"diag",` +
    `"localSessionId":"${id}","scanAt":${first},"scanMs":1,"sequence":${seq},"state":"playing","v":1}`,
};
