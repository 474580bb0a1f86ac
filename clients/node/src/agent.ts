// The supervised agent: starts it, turns its lines into session events, records the processes
// of the current session, restarts the agent with backoff when it dies and hands the session
// back with those recorded processes, so that a crash does not split a session, and a new run
// of the game is never merged into an old one.

import { EventEmitter } from "node:events";
import { PassThrough } from "node:stream";

import { type AgentProcess, AgentConnection, type ProcessEnd, spawnAgent } from "./connection.js";
import {
  AgentNotRunningError,
  AgentStartError,
  CommandTooLongError,
  GameDetectError,
  IdentityLookupError,
  InvalidArgumentError,
  ProtocolError,
} from "./errors.js";
import { type AgentEvents, type ExitEvent, type Session, type StopEvent, TypedEmitter } from "./events.js";
import { type IdentitiesCallback, normalizeIdentities, ScanRunner } from "./identities.js";
import { kDefaultMaxLineBytes } from "./lines.js";
import {
  type AgentMessage,
  encodeCommand,
  type HelloMessage,
  type HostCommand,
  type ProcessIdentity,
  type ResumeHint,
} from "./messages.js";
import { decideRestart, kDefaultRestartPolicy, type RestartPolicy } from "./policy.js";
import { type SavedSession, serializeSession } from "./session.js";

export interface AgentOptions {
  /** The agent program: a path, never a shell string (spaces are fine). */
  command: string;
  /** Arguments; the agent takes none itself, but e.g. `command: "wine", args: [exe]` runs the .exe under Wine. */
  args?: readonly string[] | undefined;
  cwd?: string | undefined;
  env?: NodeJS.ProcessEnv | undefined;
  /**
   * Starts the agent another way than spawning `command` (streams a test supplies, a launcher
   * of the host's own). Whatever it returns must hold the only write end of the agent's input.
   */
  launch?: (() => AgentProcess) | undefined;
  /** Switch detection on at start. Default false (the agent's own default). */
  detect?: boolean | undefined;
  /** The gamedetect-scan program and its arguments, used to record the identities of the current session. */
  scanCommand?: readonly string[] | undefined;
  /** The host's own way to learn the processes of a game; used instead of scanCommand when given. */
  identities?: IdentitiesCallback | undefined;
  /** How often the identities of the current session are looked up again. Default 60 s. */
  identitiesRefreshMs?: number | undefined;
  /** A session saved before a host restart; handed back with its recorded identities (none: not resumed). */
  resume?: SavedSession | undefined;
  /** Deadline for "hello" after each start. Default 10 s. */
  helloTimeoutMs?: number | undefined;
  /** How long shutdown() waits for the agent to exit before killing it. Default 5 s. */
  shutdownTimeoutMs?: number | undefined;
  /** Deadline for one identity lookup. Default 15 s. */
  lookupTimeoutMs?: number | undefined;
  /** Restart policy, or false to end with "exit" at the first unexpected exit. */
  restart?: Partial<RestartPolicy> | false | undefined;
  /** Longest line read from the agent; longer ones are dropped with an "error" event. Default 64 KiB. */
  maxLineBytes?: number | undefined;
}

/**
 * Where the client is. Every change goes through #enter and this table:
 *
 *   starting -> running        "hello" read, the state and the session handed back
 *   starting -> restarting     the start failed (a restart), or the agent died before running
 *   running -> restarting      the agent died; a restart is due after the backoff
 *   restarting -> starting     the backoff is over
 *   (starting | running | restarting) -> stopping   shutdown()
 *   (starting | running | restarting) -> exited     the first start failed, give-up, or restart: false
 *   stopping -> exited         the agent has ended
 */
export type AgentState = "starting" | "running" | "restarting" | "stopping" | "exited";

const kTransitions: { readonly [S in AgentState]: readonly AgentState[] } = {
  starting: ["running", "restarting", "stopping", "exited"],
  running: ["restarting", "stopping", "exited"],
  restarting: ["starting", "stopping", "exited"],
  stopping: ["exited"],
  exited: [],
};

/** After a kill at the shutdown deadline, how long to wait for the process to be gone. */
const kKillWaitMs = 5_000;

/**
 * Starts the agent and resolves once it has said "hello" and the initial state (detection, a
 * resumed session) has been sent. Rejects with AgentStartError if the program cannot be
 * started, exits first, writes something else first or says nothing within the deadline, and
 * with InvalidArgumentError for unusable options.
 */
export async function startAgent(options: AgentOptions): Promise<GameDetectAgent> {
  const agent = new GameDetectAgent(options);
  await agent._start();
  return agent;
}

/** A running, supervised agent. Create it with startAgent(). */
export class GameDetectAgent extends TypedEmitter<AgentEvents> {
  readonly #options: AgentOptions;
  readonly #policy: RestartPolicy | false;
  readonly #scans = new ScanRunner();
  #state: AgentState = "starting";
  #conn: AgentConnection | undefined;
  #hello: HelloMessage | undefined;
  #current: Readonly<Session> | null = null;
  /** The localSessionId handed back to the running agent and not yet reported by it as playing. */
  #awaitingConfirm: string | undefined;
  #detect: boolean;
  #asleep = false;
  #startedAt = 0;
  #rapidFailures = 0;
  #previousPid: number | undefined;
  #lastEnd: ProcessEnd = { code: null, signal: null };
  #lastStderr = "";
  #restartTimer: NodeJS.Timeout | undefined;
  #refreshTimer: NodeJS.Timeout | undefined;
  /** Bumped by every lookup and every change of session: an answer for an older one is dropped. */
  #lookupRound = 0;
  readonly #deferred = new Set<NodeJS.Immediate>();
  #exit: ExitEvent | undefined;
  #shutdown: Promise<ExitEvent> | undefined;
  /** startAgent has resolved: the host can listen. */
  #startedUp = false;

  /** Use startAgent(). */
  constructor(options: AgentOptions) {
    super();
    if ((typeof options.command !== "string" || options.command === "") && !options.launch) {
      throw new InvalidArgumentError("command must name the agent program");
    }
    const saved = options.resume;
    if (saved && (!saved.gameId || !saved.localSessionId || typeof saved.firstDetectedAt !== "bigint")) {
      throw new InvalidArgumentError("resume needs gameId, localSessionId and firstDetectedAt (a bigint)");
    }
    this.#options = options;
    this.#policy = options.restart === false ? false : { ...kDefaultRestartPolicy, ...options.restart };
    this.#detect = options.detect ?? false;
  }

  /** The "hello" of the agent running now (or of the last one). */
  get hello(): HelloMessage {
    return this.#hello!;
  }

  /** The current session with its recorded identities, or null. It survives restarts of the agent when it can be handed back. */
  get current(): Readonly<Session> | null {
    return this.#current;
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
    return this.#command(() => (this.#detect = on), { kind: "config", detect: on });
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
    return this.#command(() => {}, { kind: "config", detect: this.#detect });
  }

  /**
   * Sends "shutdown", closes the agent's input and waits for it to exit; kills it after
   * `shutdownTimeoutMs`. Every child process and timer of this client is released when it
   * resolves. Emits "exit" with reason "shutdown", carrying the current session (which is not
   * ended: the host can hand it back at its next start). Safe to call more than once.
   */
  shutdown(): Promise<ExitEvent> {
    if (this.#shutdown) return this.#shutdown;
    if (this.#exit) return Promise.resolve(this.#exit);
    this.#enter("stopping");
    this.#shutdown = this.#stop();
    return this.#shutdown;
  }

  // ---- states

  #enter(to: AgentState): void {
    if (!kTransitions[this.#state].includes(to)) {
      throw new Error(`gamedetect-host: no transition from ${this.#state} to ${to}`);
    }
    this.#state = to;
  }

  // ---- start and restart: one path

  /** @internal Called once by startAgent. */
  async _start(): Promise<void> {
    const saved = this.#options.resume;
    if (saved?.identities?.length) {
      this.#current = freezeSession({ ...saved, displayName: saved.displayName ?? "" });
    } else if (saved) {
      this.#report(new IdentityLookupError("the saved session has no recorded identities: not resumed"));
    }
    const started = await this.#launch();
    this.#startedUp = true;
    if (started instanceof AgentStartError) {
      this.#finish("exited", this.#lastEnd, started.message);
      throw started;
    }
  }

  /**
   * Open -> "hello" -> hand back -> apply, for the first start and every restart. Returns the
   * start error, if the agent did not come up; a failed restart is handled here.
   */
  async #launch(): Promise<AgentStartError | undefined> {
    const first = this.#hello === undefined;
    const conn = this.#open();
    let hello: HelloMessage;
    try {
      hello = await conn.ready;
    } catch (error) {
      if (this.#conn === conn) this.#conn = undefined;
      const failure = error as AgentStartError;
      if (first || this.#state !== "starting") return failure;
      this.#lastEnd = { code: null, signal: null };
      this.#lastStderr = failure.stderr;
      this.emit("error", failure);
      this.#failed();
      return undefined;
    }
    if (this.#conn !== conn || this.#state !== "starting") return undefined; // died, or shutdown()
    this.#hello = hello;
    const session = this.#current;
    const resumed = this.#apply(conn, session);
    this.#enter("running");
    if (!first) {
      this.emit("restart", {
        pid: conn.pid!,
        previousPid: this.#previousPid,
        code: this.#lastEnd.code,
        signal: this.#lastEnd.signal,
        attempt: this.#rapidFailures,
        resumed,
      });
    }
    if (session && !resumed && this.#current === session) this.#endSession("not-resumed", null);
    return undefined;
  }

  #open(): AgentConnection {
    const { command, args = [], cwd, env, launch } = this.#options;
    let child: AgentProcess;
    try {
      child = launch ? launch() : spawnAgent({ command, args, cwd, env });
    } catch (error) {
      // spawn() throws for some bad arguments instead of emitting "error": a failed start all the same.
      child = failedProcess(error);
    }
    const conn: AgentConnection = new AgentConnection(
      child,
      {
        label: command || "the agent",
        maxLineBytes: this.#options.maxLineBytes ?? kDefaultMaxLineBytes,
        helloTimeoutMs: this.#options.helloTimeoutMs ?? 10_000,
      },
      {
        message: (message) => this.#conn === conn && this.#onMessage(message),
        unknown: (message) => this.#conn === conn && this.emit("unknown", message),
        protocolError: (error) => this.#conn === conn && this.emit("error", error),
        ended: (end) => this.#conn === conn && this.#onEnded(conn, end),
      },
    );
    this.#conn = conn;
    this.#startedAt = performance.now();
    return conn;
  }

  /**
   * Queues the sleep state and "config" (with the session's recorded identities, if any) to a
   * new agent. The lines are queued at once, in order, before any later command. Returns
   * whether the session was handed back.
   */
  #apply(conn: AgentConnection, session: Readonly<Session> | null): boolean {
    const lines: string[] = [];
    // Asleep first: a "config" while awake brings a scan at once.
    if (this.#asleep) lines.push(encodeCommand({ kind: "sleep", asleep: true }));
    const identities = session?.identities ?? [];
    let resumed = false;
    if (session && identities.length > 0) {
      const hint: ResumeHint = { ...session, identities };
      try {
        lines.push(encodeCommand({ kind: "config", detect: this.#detect, resume: hint }));
        resumed = true;
        this.#awaitingConfirm = session.localSessionId;
      } catch (error) {
        if (!(error instanceof CommandTooLongError)) throw error;
        this.#report(new IdentityLookupError("the session is too long to hand back in one command; not resumed"));
      }
    }
    if (!resumed && this.#detect) lines.push(encodeCommand({ kind: "config", detect: this.#detect }));
    // A write fails only when the agent died meanwhile; supervision takes over then.
    for (const line of lines) conn.write(line).catch(() => {});
    return resumed;
  }

  #onEnded(conn: AgentConnection, end: ProcessEnd): void {
    this.#conn = undefined;
    this.#lastEnd = end;
    this.#lastStderr = conn.stderrTail;
    this.#previousPid = conn.pid;
    if (this.#state !== "running" && this.#state !== "starting") return; // shutdown() takes care
    if (this.#policy === false) {
      this.#giveUp("exited", `the agent ${describeEnd(end)}${stderrNote(conn.stderrTail)}`);
      return;
    }
    this.#failed();
  }

  /** One more unexpected end (a crash or a failed restart): restart after the backoff, or give up. */
  #failed(): void {
    const policy = this.#policy as RestartPolicy;
    const decision = decideRestart(policy, this.#rapidFailures, performance.now() - this.#startedAt);
    this.#rapidFailures = decision.rapidFailures;
    this.#stopRefresh();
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
      void this.#launch();
    }, decision.delayMs);
  }

  /** The agent is gone for good: a current session ends for the host, its saved form goes with "exit". */
  #giveUp(reason: "gave-up" | "exited", message: string): void {
    const session = this.#current;
    if (session) this.#endSession("agent-lost", null);
    this.#finish(reason, this.#lastEnd, message, session);
  }

  // ---- lines from the agent

  #onMessage(message: AgentMessage): void {
    switch (message.kind) {
      case "hello":
        this.emit("error", new ProtocolError("EINVALID", 'a second "hello" from the same agent was ignored'));
        return;
      case "diag":
        this.#onDiag(message);
        this.emit("diag", message);
        return;
      case "activity":
        break;
    }
    const previous = this.#current;
    if (message.event === "stop") {
      // A stop with nothing current (the host already saw it end) is nothing.
      if (previous) this.#endSession("agent", message.sequence);
      return;
    }
    // Relative to what the host was told: a "change" with nothing current is a start, a "start"
    // over a session the host still holds is a change, and a repeat of the current one is nothing.
    if (previous && previous.localSessionId === message.localSessionId && previous.gameId === message.gameId) return;
    const session = freezeSession({
      gameId: message.gameId,
      displayName: message.displayName,
      localSessionId: message.localSessionId,
      firstDetectedAt: message.firstDetectedAt,
    });
    this.#setCurrent(session);
    if (!previous) this.emit("start", { session, sequence: message.sequence });
    else this.emit("change", { session, previous, sequence: message.sequence });
    this.#emitSave();
    void this.#recordIdentities();
  }

  #onDiag(message: Extract<AgentMessage, { kind: "diag" }>): void {
    const current = this.#current;
    if (!current || message.state !== "playing" || message.localSessionId !== current.localSessionId) return;
    // A resumed session learns its display name from the first "diag" that reports it.
    if (message.displayName !== null && message.displayName !== current.displayName) {
      this.#current = freezeSession({ ...current, displayName: message.displayName });
      this.#emitSave();
    }
    // The agent continues the handed-back session: its processes are looked up again now.
    if (this.#awaitingConfirm === current.localSessionId) {
      this.#awaitingConfirm = undefined;
      void this.#recordIdentities();
    }
  }

  // ---- the current session and its saved form

  #setCurrent(session: Readonly<Session> | null): void {
    this.#current = session;
    this.#awaitingConfirm = undefined;
    this.#lookupRound++;
    this.#stopRefresh();
  }

  /** Ends the current session for the host. Only "agent-lost" keeps the saved form. */
  #endSession(cause: StopEvent["cause"], sequence: bigint | null): void {
    const previous = this.#current!;
    this.#setCurrent(null);
    this.emit("stop", { previous, sequence, cause });
    if (cause !== "agent-lost") this.#emitSave();
  }

  #emitSave(): void {
    const session = this.#current;
    this.emit("save", { session, serialized: session ? serializeSession(session) : null });
  }

  #stopRefresh(): void {
    clearTimeout(this.#refreshTimer);
    this.#refreshTimer = undefined;
  }

  /**
   * Looks up the current game's processes and records them on the session; then again every
   * `identitiesRefreshMs` while the session stays current and the same agent runs. An answer
   * that comes after the session or the agent changed is dropped: it may name other processes.
   */
  async #recordIdentities(): Promise<void> {
    this.#stopRefresh();
    const session = this.#current;
    const conn = this.#conn;
    if (!session || !conn || this.#state !== "running") return;
    if (!this.#options.identities && !this.#options.scanCommand) return;
    const round = ++this.#lookupRound;
    const found = await this.#lookup(session.gameId).catch((error: GameDetectError) => {
      if (round === this.#lookupRound) this.#report(error);
      return undefined;
    });
    if (round !== this.#lookupRound || this.#conn !== conn || this.#state !== "running") return;
    const current = this.#current!;
    if (found && found.length > 0 && !sameIdentities(found, current.identities)) {
      this.#current = freezeSession({ ...current, identities: found });
      this.#emitSave();
    }
    const refreshMs = this.#options.identitiesRefreshMs ?? 60_000;
    this.#refreshTimer = setTimeout(() => void this.#recordIdentities(), refreshMs);
  }

  async #lookup(gameId: string): Promise<ProcessIdentity[]> {
    const timeoutMs = this.#options.lookupTimeoutMs ?? 15_000;
    const callback = this.#options.identities;
    if (callback) {
      const found = await withDeadline(Promise.resolve().then(() => callback(gameId)), timeoutMs).catch((error) => {
        throw error instanceof GameDetectError
          ? error
          : new IdentityLookupError(`identities callback failed: ${String(error)}`, { cause: error });
      });
      if (found === undefined) throw new IdentityLookupError(`identities callback did not answer within ${timeoutMs} ms`);
      return normalizeIdentities(found);
    }
    return this.#scans.scan(this.#options.scanCommand!, gameId, timeoutMs);
  }

  // ---- commands and shutdown

  async #command(record: () => void, command: HostCommand): Promise<void> {
    if (this.#state === "stopping" || this.#state === "exited") throw new AgentNotRunningError();
    const line = encodeCommand(command);
    record();
    const conn = this.#conn;
    if (this.#state !== "running" || !conn) return; // applied when the agent is (back) up
    try {
      await conn.write(line);
    } catch (error) {
      // The agent died under the write: the state is applied to the next one.
      if (!(error instanceof AgentNotRunningError)) throw error;
    }
  }

  async #stop(): Promise<ExitEvent> {
    clearTimeout(this.#restartTimer);
    this.#restartTimer = undefined;
    this.#stopRefresh();
    this.#lookupRound++;
    for (const handle of this.#deferred) clearImmediate(handle);
    this.#deferred.clear();
    this.#scans.killAll();
    const conn = this.#conn;
    let end = this.#lastEnd;
    let killed = false;
    if (conn) {
      if (conn.alive) {
        conn.write(encodeCommand({ kind: "shutdown" })).catch(() => {});
        conn.closeInput();
      }
      const timeoutMs = this.#options.shutdownTimeoutMs ?? 5_000;
      let closed = await withDeadline(conn.closed, timeoutMs);
      if (closed === undefined) {
        killed = true;
        conn.kill();
        closed = await withDeadline(conn.closed, kKillWaitMs);
      }
      end = closed ?? { code: null, signal: "SIGKILL" };
    }
    this.#conn = undefined;
    const how = conn ? `the agent ${describeEnd(end)}` : "the agent was not running";
    return this.#finish("shutdown", end, killed ? `${how} (killed at the shutdown deadline)` : how, this.#current);
  }

  #finish(reason: ExitEvent["reason"], end: ProcessEnd, message: string, session: Readonly<Session> | null = null): ExitEvent {
    clearTimeout(this.#restartTimer);
    this.#stopRefresh();
    this.#lookupRound++;
    this.#scans.killAll();
    this.#conn?.kill();
    this.#conn = undefined;
    this.#enter("exited");
    const exit: ExitEvent = { reason, code: end.code, signal: end.signal, message, session };
    this.#exit = exit;
    this.emit("exit", exit);
    return exit;
  }

  /** Emits an "error"; one found before startAgent resolved waits until the host can have listeners. */
  #report(error: GameDetectError): void {
    if (this.#startedUp) {
      this.emit("error", error);
      return;
    }
    const handle = setImmediate(() => {
      this.#deferred.delete(handle);
      this.emit("error", error);
    });
    this.#deferred.add(handle);
  }
}

function freezeSession(
  session: Omit<Session, "identities"> & { identities?: readonly ProcessIdentity[] | undefined },
): Readonly<Session> {
  const { gameId, displayName, localSessionId, firstDetectedAt, identities } = session;
  const frozen: Session = { gameId, displayName, localSessionId, firstDetectedAt };
  if (identities) frozen.identities = Object.freeze(identities.map((identity) => Object.freeze({ ...identity })));
  return Object.freeze(frozen);
}

function sameIdentities(a: readonly ProcessIdentity[], b: readonly ProcessIdentity[] | undefined): boolean {
  return b !== undefined && a.length === b.length && a.every((x, i) => x.pid === b[i]!.pid && x.created === b[i]!.created);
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
  setImmediate(() => failed.emit("error", error instanceof Error ? error : new Error(String(error))));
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
