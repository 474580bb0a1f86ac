// The life of one running agent: the wait for "hello", its lines handed on, its end, over the
// three streams of an AgentProcess (a child process, or streams a test supplies). Reading and
// writing lines is the transport's (transport.ts); restarting is the supervisor's (agent.ts).

import { spawn } from "node:child_process";
import type { Readable, Writable } from "node:stream";

import { AgentNotRunningError, AgentStartError, type ProcessEnd, ProtocolError, type ProtocolFailure } from "./errors.js";
import type { AgentMessage, HelloMessage, UnknownMessage } from "./messages.js";
import { LineTransport, type ReadLine } from "./transport.js";

export type { ProcessEnd } from "./errors.js";

/**
 * What the client needs of a started agent; a `ChildProcess` with piped standard streams is
 * one. "exit" is emitted once when it has ended; "error" with no pid means it never started.
 * A launch that gives no stdin or stdout is a failed start.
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
 * Starts the agent program: no shell (paths with spaces stay one argument), no console window
 * on Windows, and on POSIX in a process group of its own, so that a terminal's Ctrl-C reaches
 * the host alone and the host shuts the agent down. Node creates the pipes close-on-exec /
 * non-inheritable, so no other child of the host holds the write end of the agent's input.
 */
export function spawnAgent(spec: SpawnSpec): AgentProcess {
  return spawn(spec.command, [...spec.args], {
    stdio: ["pipe", "pipe", "pipe"],
    windowsHide: true,
    shell: false,
    // On Windows "detached" would give the agent a console of its own: POSIX only.
    detached: process.platform !== "win32",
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

/** What a connection reports once opened; called synchronously, in the order of the lines. */
export interface ConnectionHandlers {
  message(message: AgentMessage): void;
  unknown(message: UnknownMessage): void;
  protocolError(error: ProtocolError): void;
  /** The process has ended and every line it wrote has been handed out. */
  ended(end: ProcessEnd): void;
}

/**
 * Where a connection is; every change goes through `enter`:
 *
 *   starting      waiting for "hello"
 *   running       "hello" read; lines are held until open(), then handed out
 *   output-ended  the agent closed its output; it must exit soon or it is killed
 *   exited        the process ended; the rest of its output is read (with a grace time)
 *   failed        the start failed; the process was killed and its end is awaited
 *   closed        all done: streams released, `closed` resolved (and `ready` rejected if it failed)
 */
type Phase = "starting" | "running" | "output-ended" | "exited" | "failed" | "closed";

/** After the process exits, how long to wait for the rest of its output (a grandchild may hold the pipe). */
const kOutputGraceMs = 1000;
/** After a kill, how long to wait for "exit" before the process is given up on. */
const kKillWaitMs = 2000;
/** Standard error kept for messages about a failed start or a crash. */
const kStderrTailBytes = 4000;
/** Dropped lines are reported once per window: the first at once, the rest counted. */
const kDropWindowMs = 1000;

type Held =
  | { kind: "message"; message: AgentMessage }
  | { kind: "unknown"; message: UnknownMessage }
  | { kind: "error"; error: ProtocolError };

interface Dropped {
  code: ProtocolFailure;
  message: string;
  line: string;
}

/**
 * A started agent. `ready` resolves with the "hello" message, or rejects with AgentStartError
 * once the process is gone (it is killed if need be). Lines after "hello" are held until
 * open(). Only this object holds the write end of the agent's standard input: the agent ends
 * when it is closed or this process dies. `closed` resolves in bounded time whatever the
 * process does.
 */
export class AgentConnection {
  readonly ready: Promise<HelloMessage>;
  /** Resolves when the process has ended and its output has been read, whatever happened before. */
  readonly closed: Promise<ProcessEnd>;
  private phase: Phase = "starting";
  private readonly child: AgentProcess;
  private transport: LineTransport | undefined;
  private hello: HelloMessage | undefined;
  private startError: AgentStartError | undefined;
  private end: ProcessEnd | undefined;
  private handlers: ConnectionHandlers | undefined;
  private readonly held: Held[] = [];
  private stderr = "";
  private timer: NodeJS.Timeout | undefined;
  private dropTimer: NodeJS.Timeout | undefined;
  private droppedSince: Dropped | undefined;
  private droppedCount = 0;
  private settleReady!: { resolve: (hello: HelloMessage) => void; reject: (error: AgentStartError) => void };
  private resolveClosed!: (end: ProcessEnd) => void;

  constructor(
    child: AgentProcess,
    spec: ConnectionSpec,
  ) {
    this.ready = new Promise((resolve, reject) => (this.settleReady = { resolve, reject }));
    // A rejection nobody awaits must not end the host; the supervisor always awaits `ready`.
    this.ready.catch(() => {});
    this.closed = new Promise((resolve) => (this.resolveClosed = resolve));
    this.child = child;

    if (child === null || typeof child !== "object" || typeof child.on !== "function" || typeof child.kill !== "function") {
      this.startError = new AgentStartError("ESPAWN", `cannot start ${spec.label}: launch gave no process`);
      this.phase = "failed";
      this.finish({ code: null, signal: null });
      return;
    }
    child.on("error", (error: Error) => {
      if (this.phase === "starting") {
        this.fail(new AgentStartError("ESPAWN", `cannot start ${spec.label}: ${error.message}`, "", { cause: error }));
      }
      // Without a pid the process never existed: no "exit" will come.
      if (child.pid === undefined) this.processExited({ code: null, signal: null });
    });
    child.on("exit", (code, signal) => this.processExited({ code, signal }));
    if (!isReadable(child.stdout) || !isWritable(child.stdin)) {
      this.fail(new AgentStartError("ESPAWN", `cannot start ${spec.label}: launch gave no stdin or stdout`));
      return;
    }
    this.transport = new LineTransport(child.stdin, child.stdout, spec.maxLineBytes, {
      line: (line) => this.take(line),
      ended: () => this.outputEnded(),
    });
    if (isReadable(child.stderr)) {
      child.stderr.on("data", (chunk: Buffer) => {
        this.stderr = (this.stderr + chunk.toString("utf8")).slice(-kStderrTailBytes);
      });
      child.stderr.on("error", () => {});
    }
    this.timer = setTimeout(() => {
      this.fail(new AgentStartError("ENOHELLO", `${spec.label} wrote no "hello" within ${spec.helloTimeoutMs} ms`, this.stderr));
    }, spec.helloTimeoutMs);
  }

  /** The agent's process id, or undefined when it could not be started. */
  get pid(): number | undefined {
    return this.child?.pid;
  }

  /** The last lines the agent wrote to standard error. */
  get stderrTail(): string {
    return this.stderr;
  }

  /** True until the process has ended. */
  get alive(): boolean {
    return this.end === undefined && this.phase !== "closed";
  }

  /** Starts handing out the lines after "hello" (those held so far first), then the end. */
  open(handlers: ConnectionHandlers): void {
    if (this.handlers) return;
    this.handlers = handlers;
    for (const item of this.held.splice(0)) this.deliver(item);
    if (this.phase === "closed" && this.end) handlers.ended(this.end);
  }

  /** True while a write() would be refused for a full queue (see LineTransport.write). */
  get full(): boolean {
    return this.transport?.full ?? false;
  }

  /**
   * Writes one line (the line feed is added); resolves once the pipe has taken it. Rejects with
   * AgentNotRunningError when the agent has ended or ends before the line is written, and with
   * CommandQueueFullError when too many lines wait already.
   */
  write(line: string): Promise<void> {
    if (!this.transport || this.end !== undefined || this.phase === "closed" || this.phase === "failed") {
      return Promise.reject(new AgentNotRunningError());
    }
    return this.transport.write(line);
  }

  /** Closes the agent's standard input after the queued lines; the agent then ends with code 0. */
  closeInput(): void {
    this.transport?.closeInput();
  }

  /** Ends the process at once; `closed` resolves within a bounded time even if it ignores the kill. */
  kill(): void {
    if (this.end !== undefined || this.phase === "closed") return;
    try {
      this.child.kill("SIGKILL");
    } catch {
      // A launcher's process may refuse; the deadline below still ends the wait.
    }
    if (this.phase !== "exited") {
      clearTimeout(this.timer);
      this.timer = setTimeout(() => this.finish(this.end ?? { code: null, signal: "SIGKILL" }), kKillWaitMs);
    }
  }

  // ---- phases

  private enter(phase: Phase, waitMs?: number, then?: () => void): void {
    this.phase = phase;
    clearTimeout(this.timer);
    this.timer = waitMs !== undefined && then ? setTimeout(then, waitMs) : undefined;
  }

  /** The start failed: kill the process; `ready` rejects once it is gone. */
  private fail(error: AgentStartError): void {
    if (this.phase !== "starting" && this.phase !== "output-ended" && this.phase !== "exited") return;
    if (this.hello !== undefined) return;
    this.startError = error;
    const exited = this.end;
    this.enter("failed");
    this.closeInput();
    if (exited) this.finish(exited);
    else this.kill();
  }

  /** The transport has read the output to its end. */
  private outputEnded(): void {
    if (this.phase === "starting" || this.phase === "running") {
      // An agent that is ending closes its output just before its exit; one that lives on is lost.
      this.enter("output-ended", kOutputGraceMs, () => {
        if (this.hello !== undefined) {
          this.report({ code: "ECLOSED", message: "the agent closed its output but kept running; it was killed", line: "" });
        }
        this.kill();
      });
    } else if (this.phase === "exited") {
      this.finish(this.end!);
    }
  }

  private processExited(end: ProcessEnd): void {
    if (this.end !== undefined || this.phase === "closed") return;
    this.end = end;
    this.transport?.failWrites("the agent has ended");
    switch (this.phase) {
      case "starting":
      case "running":
        // Lines still in the pipe may hold "hello" (an agent that says hello and exits at once).
        this.enter("exited", kOutputGraceMs, () => this.finish(end));
        return;
      case "output-ended":
      case "failed":
        this.finish(end);
        return;
    }
  }

  /** The one way out: release everything, then settle `ready` / `closed` and report the end. */
  private finish(end: ProcessEnd): void {
    if (this.phase === "closed") return;
    const failed = this.phase === "failed" || this.hello === undefined;
    this.enter("closed");
    this.end ??= end;
    clearTimeout(this.dropTimer);
    // Stop reading: a grandchild that still holds a pipe must not keep the host alive.
    this.transport?.stop("the agent has ended");
    try {
      if (isReadable(this.child?.stderr) && typeof this.child.stderr.destroy === "function") this.child.stderr.destroy();
    } catch {
      // already gone
    }
    if (failed) {
      this.settleReady.reject(this.startFailure(end));
      this.resolveClosed(end);
      return;
    }
    this.flushDropped();
    this.resolveClosed(end);
    if (this.handlers) this.handlers.ended(end);
  }

  private startFailure(end: ProcessEnd): AgentStartError {
    const error = this.startError;
    const options = { end, ...(error?.cause !== undefined ? { cause: error.cause } : {}) };
    if (error) return new AgentStartError(error.code, error.message, error.stderr || this.stderr, options);
    const how = end.signal ? `was ended by ${end.signal}` : end.code !== null ? `exited with code ${end.code}` : "ended";
    return new AgentStartError("EEARLYEXIT", `the agent ${how} before writing "hello"`, this.stderr, options);
  }

  // ---- lines

  private take(line: ReadLine): void {
    if (this.phase === "failed" || this.phase === "closed") return;
    if (line.kind === "dropped") {
      // A cut line before "hello" is the agent dying: reported with its end, once it is known.
      if (this.hello === undefined && line.framing === "truncated") return;
      this.dropped(line);
      return;
    }
    if (this.hello === undefined) {
      if (line.kind === "message" && line.message.kind === "hello") {
        this.hello = line.message;
        if (this.phase === "starting") this.enter("running");
        this.settleReady.resolve(line.message);
      } else {
        this.fail(new AgentStartError("EBADHELLO", `the first line is not "hello": ${line.text.slice(0, 200)}`, this.stderr));
      }
      return;
    }
    if (line.kind === "message" && line.message.kind === "hello") {
      this.dropped({ code: "EINVALID", message: 'a second "hello" from the same agent was ignored', line: line.text });
      return;
    }
    this.deliver(line.kind === "message" ? { kind: "message", message: line.message } : { kind: "unknown", message: line.message });
  }

  private dropped(what: Dropped): void {
    if (this.hello === undefined) {
      const line = what.line ? `: ${what.line.slice(0, 200)}` : "";
      this.fail(new AgentStartError("EBADHELLO", `the first line is not "hello": ${what.message}${line}`, this.stderr));
      return;
    }
    this.report(what);
  }

  /** The first dropped line of a window is reported at once; the rest as one count at its end. */
  private report(what: Dropped): void {
    if (this.dropTimer === undefined) {
      this.deliver({ kind: "error", error: new ProtocolError(what.code, what.message, what.line) });
      this.dropTimer = setTimeout(() => this.flushDropped(), kDropWindowMs);
      return;
    }
    this.droppedSince = what;
    this.droppedCount++;
  }

  private flushDropped(): void {
    clearTimeout(this.dropTimer);
    this.dropTimer = undefined;
    const last = this.droppedSince;
    if (!last) return;
    const count = this.droppedCount;
    this.droppedSince = undefined;
    this.droppedCount = 0;
    const message = `${count} more line(s) dropped within ${kDropWindowMs} ms; the last: ${last.message}`;
    this.deliver({ kind: "error", error: new ProtocolError(last.code, message, last.line, count) });
    // The window goes on while lines keep being dropped.
    if (this.phase !== "closed") this.dropTimer = setTimeout(() => this.flushDropped(), kDropWindowMs);
  }

  private deliver(item: Held): void {
    const handlers = this.handlers;
    if (!handlers) {
      this.held.push(item);
      return;
    }
    if (item.kind === "message") handlers.message(item.message);
    else if (item.kind === "unknown") handlers.unknown(item.message);
    else handlers.protocolError(item.error);
  }
}

function isReadable(stream: unknown): stream is Readable {
  return stream !== null && typeof stream === "object" && typeof (stream as Readable).on === "function";
}

function isWritable(stream: unknown): stream is Writable {
  return isReadable(stream) && typeof (stream as unknown as Writable).write === "function";
}
