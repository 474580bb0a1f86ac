// The supervised agent: starts it, opts in to the identities it reports, turns its lines into
// session events (session-view.ts), restarts it with backoff when it dies and hands the
// session back with exactly the identities the agent last reported, so that a crash does not
// split a session and a new run of the game is never merged into an old one.

import { EventEmitter } from "node:events";
import { PassThrough } from "node:stream";

import { type AgentProcess, AgentConnection, type ProcessEnd, spawnAgent } from "./connection.js";
import {
  AgentNotRunningError,
  AgentStartError,
  CommandQueueFullError,
  CommandTooLongError,
  IdentityLookupError,
  InvalidArgumentError,
} from "./errors.js";
import { type AgentEvents, type AgentState, describeThrown, type ExitEvent, type SaveEvent, type Session, TypedEmitter } from "./events.js";
import { type AgentMessage, encodeCommand, type HelloMessage, type HostCommand } from "./messages.js";
import { type AgentOptions, resolveOptions, type ResolvedOptions } from "./options.js";
import { decideRestart, type RestartPolicy } from "./policy.js";
import { kMaxQueuedCommands } from "./transport.js";
import { reduceSession, type SessionInput, type SessionView, viewWithResume } from "./session-view.js";

export type { AgentOptions } from "./options.js";
export type { AgentState } from "./events.js";

/** Every change of `state` goes through #enter and this table (drawn in events.ts at AgentState). */
const kTransitions: { readonly [S in AgentState]: readonly AgentState[] } = {
  starting: ["running", "restarting", "stopping", "exited"],
  running: ["restarting", "stopping", "exited"],
  restarting: ["starting", "stopping", "exited"],
  stopping: ["exited"],
  exited: [],
};

/** "save" events that only bring new identities of the same session come at most this often. */
const kSaveIntervalMs = 1000;

type Queued = { [K in keyof AgentEvents]: { name: K; args: AgentEvents[K] } }[keyof AgentEvents];

/**
 * Starts the agent and resolves once it has said "hello" and the initial state (detection, a
 * session handed back) has been sent. Rejects with InvalidArgumentError for unusable options
 * (before anything is started), and with AgentStartError if the program cannot be started,
 * exits first, writes something else first or says nothing within the deadline; by then it
 * has ended. Events that happened before it resolved (a session not handed back, the first
 * lines) are emitted just after, so listeners added at once get them.
 */
export async function startAgent(options: AgentOptions): Promise<GameDetectAgent> {
  const agent = new GameDetectAgent(options);
  await agent._start();
  return agent;
}

/** A running, supervised agent. Create it with startAgent(). */
export class GameDetectAgent extends TypedEmitter<AgentEvents> {
  readonly #options: ResolvedOptions;
  #state: AgentState = "starting";
  #view: SessionView;
  #conn: AgentConnection | undefined;
  #hello: HelloMessage | undefined;
  #detect: boolean;
  #asleep = false;
  #startedAt = 0;
  #rapidFailures = 0;
  #previousPid: number | undefined;
  #lastEnd: ProcessEnd = { code: null, signal: null };
  #lastStderr = "";
  #restartTimer: NodeJS.Timeout | undefined;
  #lastSaveAt = -Infinity;
  #heldSave: SaveEvent | undefined;
  #saveTimer: NodeJS.Timeout | undefined;
  #exit: ExitEvent | undefined;
  #shutdown: Promise<ExitEvent> | undefined;
  /** Events wait here until the client's own state is settled, then go out in order. */
  readonly #queue: Queued[] = [];
  #delivering = false;
  /** Closed until startAgent has resolved: before that the host cannot have listeners. */
  #deliveryOpen = false;

  /** Use startAgent(). Throws InvalidArgumentError for unusable options. */
  constructor(options: AgentOptions) {
    super();
    this.#options = resolveOptions(options);
    this.#detect = this.#options.detect;
    // Pending until the first agent says "hello": handed back then, or refused (and forgotten) if it cannot be.
    this.#view = viewWithResume(this.#options.resume);
  }

  /** The "hello" of the agent running now (or of the last one). */
  get hello(): HelloMessage {
    return this.#hello!;
  }

  /**
   * The session the running agent reports, with its identities as last reported; null while
   * none is, and while no agent runs (a crash, a restart, after shutdown()).
   */
  get current(): Readonly<Session> | null {
    return this.#view.current;
  }

  /**
   * A session handed back (after a restart of the agent, or with `resume`) that the agent has
   * not confirmed yet; two "diag" lines that report it (the second asked for at once) make it
   * current ("continued"), any other "diag" ends it.
   */
  get pending(): Readonly<Session> | null {
    return this.#view.pending;
  }

  /** The agent's process id, or undefined while none runs. */
  get pid(): number | undefined {
    return this.#state === "running" || this.#state === "starting" ? this.#conn?.pid : undefined;
  }

  get state(): AgentState {
    return this.#state;
  }

  /** Whether detection is (to be) on; re-applied after a restart. */
  get detect(): boolean {
    return this.#detect;
  }

  /** Whether the agent is (to be) asleep; re-applied after a restart. */
  get asleep(): boolean {
    return this.#asleep;
  }

  /** Switches detection on or off. Resolves once the command is written (or recorded, during a restart). */
  setDetection(on: boolean): Promise<void> {
    if (typeof on !== "boolean") return Promise.reject(new InvalidArgumentError("setDetection takes true or false"));
    return this.#command(() => (this.#detect = on), this.#config(on));
  }

  /** Stops scanning until wake(). */
  sleep(): Promise<void> {
    return this.#command(() => (this.#asleep = true), { kind: "sleep", asleep: true });
  }

  /** Resumes scanning, with a scan at once. */
  wake(): Promise<void> {
    return this.#command(() => (this.#asleep = false), { kind: "sleep", asleep: false });
  }

  /**
   * Asks for a scan now, by sending the current "config" again; its "diag" is the answer. Each
   * costs one walk of the process list. While asleep or with detection off no scan runs, so no
   * "diag" comes.
   */
  scanNow(): Promise<void> {
    return this.#command(() => {}, this.#config(this.#detect));
  }

  /**
   * Sends "shutdown", closes the agent's input and waits for it to exit; kills it after
   * `shutdownTimeoutMs`. Every child process and timer of this client is released when it
   * resolves. Emits "exit" with reason "shutdown", carrying the session to hand back at the
   * next start. Safe to call more than once, and from any listener; never rejects.
   */
  shutdown(): Promise<ExitEvent> {
    if (this.#shutdown) return this.#shutdown;
    if (this.#exit) return Promise.resolve(this.#exit);
    clearTimeout(this.#restartTimer);
    this.#restartTimer = undefined;
    this.#enter("stopping");
    this.#shutdown = this.#stop();
    this.#deliver();
    return this.#shutdown;
  }

  // ---- states and events

  #enter(to: AgentState): void {
    const from = this.#state;
    // Unreachable: listeners run only after a transition is complete, so they cannot re-enter one.
    if (!kTransitions[from].includes(to)) throw new Error(`gamedetect-host: no transition from ${from} to ${to}`);
    this.#state = to;
    this.#queueEvent("state", { state: to, previous: from });
  }

  #queueEvent<K extends keyof AgentEvents>(name: K, ...args: AgentEvents[K]): void {
    this.#queue.push({ name, args } as Queued);
  }

  #reduce(input: SessionInput): void {
    const before = this.#view.saved;
    const { view, events } = reduceSession(this.#view, input);
    this.#view = view;
    for (const { name, event } of events) {
      if (name === "save") this.#save(event, before !== null && event.session !== null && sameSession(before, event.session));
      else this.#queue.push({ name, args: [event] } as Queued);
    }
  }

  /**
   * Queues a "save". One that only brings what the same session reports of itself (new
   * identities) comes at most every kSaveIntervalMs: the latest is held and comes at the end of
   * the interval, or before the next other "save" or "exit", so every saved form still comes in order.
   */
  #save(event: SaveEvent, sameSessionAsBefore: boolean): void {
    const now = performance.now();
    if (sameSessionAsBefore && (this.#heldSave || now - this.#lastSaveAt < kSaveIntervalMs)) {
      this.#heldSave = event;
      this.#saveTimer ??= setTimeout(() => {
        this.#saveTimer = undefined;
        this.#flushSave();
        this.#deliver();
      }, Math.max(0, this.#lastSaveAt + kSaveIntervalMs - now));
      return;
    }
    this.#flushSave();
    this.#lastSaveAt = now;
    this.#queueEvent("save", event);
  }

  /** Queues a held "save" now. */
  #flushSave(): void {
    clearTimeout(this.#saveTimer);
    this.#saveTimer = undefined;
    const held = this.#heldSave;
    this.#heldSave = undefined;
    if (!held) return;
    this.#lastSaveAt = performance.now();
    this.#queueEvent("save", held);
  }

  /** Emits what is queued, in order. A listener that calls back into the client only queues more. */
  #deliver(): void {
    if (!this.#deliveryOpen || this.#delivering) return;
    this.#delivering = true;
    try {
      for (let item = this.#queue.shift(); item; item = this.#queue.shift()) {
        this.emit(item.name, ...(item.args as [never]));
      }
    } finally {
      this.#delivering = false;
    }
  }

  // ---- start and restart: one path

  /** @internal Called once by startAgent. */
  async _start(): Promise<void> {
    const failure = await this.#launch();
    if (failure) {
      this.#finish("exited", this.#lastEnd, failure.message);
      throw failure;
    }
    // Just after startAgent's caller has had the agent and added its listeners.
    setImmediate(() => {
      this.#deliveryOpen = true;
      this.#deliver();
    });
  }

  /**
   * Open -> "hello" -> hand back -> running, for the first start and every restart. Returns
   * the start error of a first start; a failed restart is handled here.
   */
  async #launch(): Promise<AgentStartError | undefined> {
    // shutdown() (from a "state" listener, say) may have come before the start: it wins.
    if (this.#state !== "starting") return undefined;
    const first = this.#hello === undefined;
    const conn = this.#open();
    let hello: HelloMessage;
    try {
      hello = await conn.ready;
    } catch (error) {
      const failure = error as AgentStartError;
      if (this.#conn === conn) this.#conn = undefined;
      if (this.#state !== "starting") return undefined; // shutdown() took over
      this.#lastEnd = { code: failure.exitCode, signal: failure.signal };
      this.#lastStderr = failure.stderr;
      this.#previousPid = conn.pid;
      if (first) return failure;
      this.#queueEvent("error", failure);
      // A start that failed counts as a rapid failure, however long its deadline was.
      this.#failed(0);
      this.#deliver();
      return undefined;
    }
    if (this.#conn !== conn || this.#state !== "starting") {
      // shutdown() took over; whatever it did, this agent must not outlive it.
      conn.kill();
      return undefined;
    }
    const resumed = this.#apply(conn);
    this.#hello = hello;
    this.#enter("running");
    if (!first) {
      this.#queueEvent("restart", {
        pid: conn.pid!,
        previousPid: this.#previousPid,
        code: this.#lastEnd.code,
        signal: this.#lastEnd.signal,
        attempt: Math.max(1, this.#rapidFailures),
        resumed,
      });
    }
    this.#reduce({ kind: "handed-back", resumed });
    // Only now, with the state settled, the lines that came with or after "hello" are read.
    conn.open({
      message: (message) => this.#conn === conn && this.#onMessage(message),
      unknown: (message) => this.#conn === conn && (this.#queueEvent("unknown", message), this.#deliver()),
      protocolError: (error) => this.#conn === conn && (this.#queueEvent("error", error), this.#deliver()),
      ended: (end) => this.#conn === conn && this.#onEnded(conn, end),
    });
    this.#deliver();
    return undefined;
  }

  #open(): AgentConnection {
    const { command, args, cwd, env, launch } = this.#options;
    let child: AgentProcess;
    try {
      child = launch ? launch() : spawnAgent({ command, args, cwd, env });
    } catch (error) {
      // spawn() throws for some bad arguments instead of emitting "error": a failed start all the same.
      child = failedProcess(error);
    }
    const conn = new AgentConnection(child, {
      label: command || "the agent",
      maxLineBytes: this.#options.maxLineBytes,
      helloTimeoutMs: this.#options.helloTimeoutMs,
    });
    this.#conn = conn;
    this.#startedAt = performance.now();
    return conn;
  }

  #config(detect: boolean): HostCommand & { kind: "config" } {
    return { kind: "config", detect, identities: true };
  }

  /**
   * Queues the sleep state and "config" (opted in to identities, with the pending session
   * handed back if it can be) to a new agent, in order, before any later command. Returns
   * whether the session was handed back.
   */
  #apply(conn: AgentConnection): boolean {
    const lines: string[] = [];
    // Asleep first: a "config" while awake brings a scan at once.
    if (this.#asleep) lines.push(encodeCommand({ kind: "sleep", asleep: true }));
    const pending = this.#view.pending;
    let resumed = false;
    if (pending && pending.identities.length === 0 && this.#hello === undefined) {
      // Only a session given to startAgent can come without identities: one saved before the agent reported them.
      this.#queueEvent("error", new IdentityLookupError("the saved session is not handed back: it has no identities (saved before the agent reported them)"));
    }
    if (pending && pending.identities.length > 0) {
      try {
        lines.push(encodeCommand({ ...this.#config(this.#detect), resume: pending }));
        resumed = true;
      } catch (error) {
        if (!(error instanceof CommandTooLongError)) throw error;
        this.#queueEvent("error", new IdentityLookupError(`the session is not handed back: ${(error as Error).message}`));
      }
    }
    if (!resumed) lines.push(encodeCommand(this.#config(this.#detect)));
    // A write fails only when the agent died meanwhile; supervision takes over then.
    for (const line of lines) conn.write(line).catch(() => {});
    return resumed;
  }

  #onMessage(message: AgentMessage): void {
    switch (message.kind) {
      case "hello":
        break; // the connection drops a second "hello" as a bad line
      case "diag": {
        const reportsBefore = this.#view.pendingReports;
        this.#reduce({ kind: "line", message });
        this.#queueEvent("diag", message);
        // A handed-back session reported once by this agent: one more scan, at once, says whether it continues.
        if (reportsBefore === 0 && this.#view.pendingReports === 1) this.#conn?.write(encodeCommand(this.#config(this.#detect))).catch(() => {});
        break;
      }
      case "activity":
        this.#reduce({ kind: "line", message });
        break;
    }
    this.#deliver();
  }

  #onEnded(conn: AgentConnection, end: ProcessEnd): void {
    this.#conn = undefined;
    this.#lastEnd = end;
    this.#lastStderr = conn.stderrTail;
    this.#previousPid = conn.pid;
    if (this.#state === "running") {
      this.#reduce({ kind: "lost" });
      if (this.#options.restart === false) {
        this.#giveUp("exited", `the agent ${describeEnd(end)}${stderrNote(conn.stderrTail)}`);
      } else {
        this.#failed(performance.now() - this.#startedAt);
      }
    }
    this.#deliver();
  }

  /** One more unexpected end (a crash or a failed restart): restart after the backoff, or give up. */
  #failed(ranMs: number): void {
    const policy = this.#options.restart as RestartPolicy;
    const decision = decideRestart(policy, this.#rapidFailures, ranMs);
    this.#rapidFailures = decision.rapidFailures;
    if (decision.action === "give-up") {
      this.#giveUp(
        "gave-up",
        `gave up after ${decision.rapidFailures} failures in a row, each within ${policy.rapidFailureMs} ms ` +
          `of its own start; the last time the agent ${describeEnd(this.#lastEnd)}${stderrNote(this.#lastStderr)}`,
      );
      return;
    }
    this.#enter("restarting");
    this.#restartTimer = setTimeout(() => {
      this.#restartTimer = undefined;
      this.#enter("starting");
      // A "state" listener may call shutdown() here; #launch() then starts nothing.
      this.#deliver();
      this.#launch().catch((error: unknown) => {
        process.emitWarning(`gamedetect-host: a restart failed unexpectedly: ${describeThrown(error)}`);
      });
    }, decision.delayMs);
  }

  /** The agent is gone for good: a session the host was told of ends, its saved form goes with "exit". */
  #giveUp(reason: "gave-up" | "exited", message: string): void {
    const saved = this.#view.saved;
    this.#reduce({ kind: "gave-up" });
    this.#finish(reason, this.#lastEnd, message, saved);
  }

  // ---- commands and shutdown

  /** shutdown() was called, or the client gave up: no agent will run any more. */
  get #over(): boolean {
    return this.#state === "stopping" || this.#state === "exited";
  }

  /**
   * Records the state a command sets and writes its line. Resolves once the line is written
   * (while the agent is being restarted: once recorded, since it is re-applied to the next
   * one). Rejects with AgentNotRunningError after shutdown() or a give-up, for a line that was
   * never written too, and with CommandQueueFullError, recording nothing, when too many lines
   * wait already.
   */
  async #command(record: () => void, command: HostCommand): Promise<void> {
    if (this.#over) throw new AgentNotRunningError();
    const line = encodeCommand(command);
    const conn = this.#state === "running" ? this.#conn : undefined;
    if (conn?.full) throw new CommandQueueFullError(kMaxQueuedCommands);
    record();
    if (!conn) return; // applied when the agent is (back) up
    try {
      await conn.write(line);
    } catch (error) {
      // The agent died under the write: the state is applied to the next one, unless none will come.
      if (!(error instanceof AgentNotRunningError) || this.#over) throw error;
    }
  }

  async #stop(): Promise<ExitEvent> {
    const conn = this.#conn;
    let end = this.#lastEnd;
    let killed = false;
    if (conn) {
      if (conn.alive) {
        conn.write(encodeCommand({ kind: "shutdown" })).catch(() => {});
        conn.closeInput();
      }
      let closed = await withDeadline(conn.closed, this.#options.shutdownTimeoutMs);
      if (closed === undefined) {
        killed = true;
        conn.kill();
        // Bounded: a process that ignores the kill is given up on by the connection.
        closed = await conn.closed;
      }
      end = closed;
    }
    this.#reduce({ kind: "shut-down" });
    const how = conn ? `the agent ${describeEnd(end)}` : "the agent was not running";
    const exit = this.#finish("shutdown", end, killed ? `${how} (killed at the shutdown deadline)` : how, this.#view.saved);
    this.#deliver();
    return exit;
  }

  /** The one way out, for every reason: everything released, state "exited", "exit" queued. */
  #finish(reason: ExitEvent["reason"], end: ProcessEnd, message: string, session: Readonly<Session> | null = null): ExitEvent {
    if (this.#exit) return this.#exit;
    clearTimeout(this.#restartTimer);
    this.#restartTimer = undefined;
    const conn = this.#conn;
    this.#conn = undefined;
    conn?.kill();
    // The latest saved form comes before "exit".
    this.#flushSave();
    this.#enter("exited");
    const exit: ExitEvent = { reason, code: end.code, signal: end.signal, message, session };
    this.#exit = exit;
    this.#queueEvent("exit", exit);
    return exit;
  }
}

/** A process that failed to start: it reports the error on the next tick, like a spawn() that fails. */
function failedProcess(error: unknown): AgentProcess {
  const failed = Object.assign(new EventEmitter(), {
    stdin: new PassThrough(),
    stdout: new PassThrough(),
    stderr: new PassThrough(),
    pid: undefined,
    kill: () => false,
  });
  setImmediate(() => failed.emit("error", error instanceof Error ? error : new Error(describeThrown(error))));
  return failed as unknown as AgentProcess;
}

/** The promise's value, or undefined if it did not settle within `ms`; the timer is always cleared. */
function withDeadline<T>(promise: Promise<T>, ms: number): Promise<T | undefined> {
  let timer: NodeJS.Timeout | undefined;
  const deadline = new Promise<undefined>((resolve) => (timer = setTimeout(() => resolve(undefined), ms)));
  return Promise.race([promise, deadline]).finally(() => clearTimeout(timer));
}

function describeEnd(end: ProcessEnd): string {
  if (end.signal) return `was ended by ${end.signal}`;
  if (end.code !== null) return `exited with code ${end.code}`;
  return "could not be started";
}

function stderrNote(stderr: string): string {
  const text = stderr.trim();
  return text ? ` (standard error: ${text.slice(-300)})` : "";
}

function sameSession(a: Readonly<Session>, b: Readonly<Session>): boolean {
  return a.gameId === b.gameId && a.localSessionId === b.localSessionId;
}
