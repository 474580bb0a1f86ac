// One running agent: the wait for "hello", typed lines out, commands in with backpressure, and
// its end, over the three streams of an AgentProcess (a child process, or streams a test
// supplies). Restarting is the supervisor's job (agent.ts).

import { spawn } from "node:child_process";
import type { Readable, Writable } from "node:stream";

import { AgentNotRunningError, AgentStartError, GameDetectError, ProtocolError } from "./errors.js";
import { parseJson } from "./json.js";
import { type FramedLine, LineFramer } from "./lines.js";
import { type AgentMessage, decodeAgentMessage, type HelloMessage, type UnknownMessage } from "./messages.js";

/**
 * What the client needs of a started agent; a `ChildProcess` with piped standard streams is
 * one. "exit" is emitted once when it has ended; "error" with no pid means it never started.
 */
export interface AgentProcess {
  readonly stdin: Writable | null;
  readonly stdout: Readable | null;
  readonly stderr: Readable | null;
  readonly pid?: number | undefined;
  kill(signal?: NodeJS.Signals): boolean;
  on(event: "exit", listener: (code: number | null, signal: NodeJS.Signals | null) => void): this;
  on(event: "error", listener: (error: Error) => void): this;
}

/** How to run the agent program. */
export interface SpawnSpec {
  command: string;
  args: readonly string[];
  cwd?: string | undefined;
  env?: NodeJS.ProcessEnv | undefined;
}

/**
 * Starts the agent program: no shell (paths with spaces stay one argument) and no console
 * window on Windows. Node creates the pipes close-on-exec / non-inheritable, so no other child
 * of the host holds the write end of the agent's standard input.
 */
export function spawnAgent(spec: SpawnSpec): AgentProcess {
  return spawn(spec.command, [...spec.args], {
    stdio: ["pipe", "pipe", "pipe"],
    windowsHide: true,
    shell: false,
    cwd: spec.cwd,
    env: spec.env,
  });
}

/** How a connection reads the agent. */
export interface ConnectionSpec {
  /** Names the agent in messages. */
  label: string;
  maxLineBytes: number;
  helloTimeoutMs: number;
}

/** How a process ended: an exit code, or the signal that ended it. */
export interface ProcessEnd {
  code: number | null;
  signal: NodeJS.Signals | null;
}

/** What a connection reports after "hello"; called synchronously, in the order of the lines. */
export interface ConnectionHandlers {
  message(message: AgentMessage): void;
  unknown(message: UnknownMessage): void;
  protocolError(error: ProtocolError): void;
  /** The process has ended and every line it wrote has been handed out. */
  ended(end: ProcessEnd): void;
}

/** After the process exits, how long to wait for the rest of its output (a grandchild may hold the pipe). */
const kOutputGraceMs = 1000;
/** Standard error kept for messages about a failed start or a crash. */
const kStderrTailBytes = 4000;

interface PendingWrite {
  data: string;
  resolve: () => void;
  reject: (error: GameDetectError) => void;
}

/**
 * A started agent. `ready` resolves with the "hello" message, or rejects with AgentStartError
 * (the process is then killed and `ended` is not called). Only this object holds the write end
 * of the agent's standard input: the agent ends when it is closed or this process dies.
 */
export class AgentConnection {
  readonly ready: Promise<HelloMessage>;
  /** Resolves when the process has ended and its output has been read, whatever happened before. */
  readonly closed: Promise<ProcessEnd>;
  private readonly child: AgentProcess;
  private readonly framer: LineFramer;
  private hello: HelloMessage | undefined;
  private stderr = "";
  private readonly queue: PendingWrite[] = [];
  private waitingForDrain = false;
  private inputOpen = true;
  private inputEnded = false;
  private end: ProcessEnd | undefined;
  private outputDone = false;
  private graceTimer: NodeJS.Timeout | undefined;
  private helloTimer: NodeJS.Timeout | undefined;
  private settleReady!: { resolve: (hello: HelloMessage) => void; reject: (error: AgentStartError) => void };
  private readyFailed = false;
  private finished = false;
  private resolveClosed!: (end: ProcessEnd) => void;

  constructor(
    child: AgentProcess,
    spec: ConnectionSpec,
    private readonly handlers: ConnectionHandlers,
  ) {
    this.framer = new LineFramer(spec.maxLineBytes);
    this.ready = new Promise((resolve, reject) => (this.settleReady = { resolve, reject }));
    // A rejection nobody awaits must not end the host; the supervisor always awaits `ready`.
    this.ready.catch(() => {});
    this.closed = new Promise((resolve) => (this.resolveClosed = resolve));
    this.child = child;
    this.helloTimer = setTimeout(() => {
      this.failStart(
        new AgentStartError("ENOHELLO", `${spec.label} wrote no "hello" within ${spec.helloTimeoutMs} ms`, this.stderr),
      );
    }, spec.helloTimeoutMs);

    this.child.on("error", (error: Error) => {
      if (this.hello === undefined) {
        this.failStart(new AgentStartError("ESPAWN", `cannot start ${spec.label}: ${error.message}`, "", { cause: error }));
      }
      // Without a pid the process never existed: no "exit" will come.
      if (this.child.pid === undefined) this.processEnded({ code: null, signal: null });
    });
    this.child.stdin!.on("error", (error) => this.failWrites(error));
    this.child.stdout!.on("data", (chunk: Buffer) => this.take(this.framer.push(chunk)));
    this.child.stdout!.on("end", () => {
      this.take(this.framer.end());
      this.outputDone = true;
      this.maybeFinish();
    });
    this.child.stderr?.on("data", (chunk: Buffer) => {
      this.stderr = (this.stderr + chunk.toString("utf8")).slice(-kStderrTailBytes);
    });
    this.child.on("exit", (code, signal) => this.processEnded({ code, signal }));
  }

  /** The agent's process id, or undefined when it could not be started. */
  get pid(): number | undefined {
    return this.child.pid;
  }

  /** The last lines the agent wrote to standard error. */
  get stderrTail(): string {
    return this.stderr;
  }

  /** True until the process has ended. */
  get alive(): boolean {
    return this.end === undefined;
  }

  /**
   * Writes one line (the line feed is added). Lines leave in order; when the pipe is full the
   * next write waits for it to drain, so a stalled agent holds memory of queued lines only.
   */
  write(line: string): Promise<void> {
    if (!this.inputOpen || this.end !== undefined) return Promise.reject(new AgentNotRunningError());
    return new Promise((resolve, reject) => {
      this.queue.push({ data: `${line}\n`, resolve, reject });
      this.pump();
    });
  }

  /** Closes the agent's standard input after the queued lines; the agent then ends with code 0. */
  closeInput(): void {
    if (!this.inputOpen) return;
    this.inputOpen = false;
    if (this.queue.length === 0 && !this.waitingForDrain) this.endInput();
  }

  private endInput(): void {
    if (this.inputEnded) return;
    this.inputEnded = true;
    this.child.stdin!.end();
  }

  /** Ends the process at once. */
  kill(): void {
    if (this.end === undefined) this.child.kill("SIGKILL");
  }

  private pump(): void {
    const stdin = this.child.stdin!;
    while (!this.waitingForDrain && this.queue.length > 0) {
      const item = this.queue.shift()!;
      const more = stdin.write(item.data, (error) => {
        if (error) item.reject(new AgentNotRunningError(`the agent's input is closed: ${error.message}`));
        else item.resolve();
      });
      if (!more) {
        this.waitingForDrain = true;
        stdin.once("drain", () => {
          this.waitingForDrain = false;
          this.pump();
        });
      }
    }
    if (!this.inputOpen && this.queue.length === 0 && !this.waitingForDrain) this.endInput();
  }

  private failWrites(error: Error): void {
    this.inputOpen = false;
    for (const item of this.queue.splice(0)) {
      item.reject(new AgentNotRunningError(`the agent's input is closed: ${error.message}`));
    }
  }

  private take(lines: FramedLine[]): void {
    for (const item of lines) {
      if (this.readyFailed) return;
      if (item.kind !== "line") {
        this.lineError(framingError(item));
        continue;
      }
      const parsed = parseJson(item.text);
      if (!parsed.ok) {
        this.lineError(new ProtocolError("EMALFORMED", `line is not JSON (${parsed.error})`, item.text));
        continue;
      }
      const decoded = decodeAgentMessage(parsed.value);
      if (!decoded.ok) {
        const code = decoded.reason === "not a JSON object" || decoded.reason === 'no text "kind"' ? "EMALFORMED" : "EINVALID";
        this.lineError(new ProtocolError(code, `line dropped: ${decoded.reason}`, item.text));
        continue;
      }
      if (this.hello === undefined) {
        if (decoded.known && decoded.message.kind === "hello") {
          this.hello = decoded.message;
          clearTimeout(this.helloTimer);
          this.settleReady.resolve(decoded.message);
        } else {
          this.failStart(new AgentStartError("EBADHELLO", `the first line is not "hello": ${item.text.slice(0, 200)}`));
        }
        continue;
      }
      if (decoded.known) this.handlers.message(decoded.message);
      else this.handlers.unknown(decoded.message);
    }
  }

  private lineError(error: ProtocolError): void {
    if (this.hello === undefined) {
      this.failStart(new AgentStartError("EBADHELLO", `the first line is not "hello": ${error.message}`));
    } else {
      this.handlers.protocolError(error);
    }
  }

  private failStart(error: AgentStartError): void {
    if (this.hello !== undefined || this.readyFailed) return;
    this.readyFailed = true;
    clearTimeout(this.helloTimer);
    this.kill();
    this.closeInput();
    this.settleReady.reject(error);
  }

  private processEnded(end: ProcessEnd): void {
    if (this.end !== undefined) return;
    this.end = end;
    this.inputOpen = false;
    this.failWrites(new Error("the agent has ended"));
    // Lines still in the pipe may hold "hello" (an agent that says hello and exits at once):
    // an early exit is decided once the output is read, in maybeFinish().
    if (!this.outputDone) {
      this.graceTimer = setTimeout(() => {
        this.outputDone = true;
        this.maybeFinish();
      }, kOutputGraceMs);
    }
    this.maybeFinish();
  }

  private earlyExit(): void {
    const end = this.end!;
    const how = end.signal ? `was ended by ${end.signal}` : `exited with code ${end.code}`;
    this.failStart(new AgentStartError("EEARLYEXIT", `the agent ${how} before writing "hello"`, this.stderr));
  }

  private maybeFinish(): void {
    if (this.finished || this.end === undefined || !this.outputDone) return;
    this.finished = true;
    clearTimeout(this.graceTimer);
    clearTimeout(this.helloTimer);
    if (this.hello === undefined && !this.readyFailed) this.earlyExit();
    // Stop reading: a grandchild that still holds the pipe must not keep the host alive.
    this.child.stdout!.destroy();
    this.child.stderr?.destroy();
    this.child.stdin!.destroy();
    this.resolveClosed(this.end);
    if (!this.readyFailed) this.handlers.ended(this.end);
  }
}

function framingError(item: Exclude<FramedLine, { kind: "line" }>): ProtocolError {
  switch (item.kind) {
    case "too-long":
      return new ProtocolError("ETOOLONG", `line of ${item.bytes} bytes dropped (too long)`, item.head);
    case "invalid-utf8":
      return new ProtocolError("EMALFORMED", `line of ${item.bytes} bytes dropped (not UTF-8)`);
    case "truncated":
      return new ProtocolError("ETRUNCATED", `output ended in the middle of a line of ${item.bytes} bytes`, item.head);
  }
}
