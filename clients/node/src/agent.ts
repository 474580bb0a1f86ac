// The supervised agent: starts it, turns its lines into session events, restarts it with
// backoff when it dies, and hands the current session back so that a crash does not split it.

import { AgentConnection, type ProcessEnd } from "./connection.js";
import {
  AgentNotRunningError,
  AgentStartError,
  CommandTooLongError,
  GameDetectError,
  IdentityLookupError,
  InvalidArgumentError,
  ProtocolError,
} from "./errors.js";
import { type AgentEvents, type ExitEvent, type Session, TypedEmitter } from "./events.js";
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
import type { SavedSession } from "./session.js";

/** When and how often a dead agent is started again. */
export interface RestartPolicy {
  /** Wait before the first restart; doubled after each further rapid failure. Default 500 ms. */
  initialDelayMs: number;
  /** Longest wait between restarts. Default 30 s. */
  maxDelayMs: number;
  /** A failure within this time of the agent's start counts as rapid. Default 60 s. */
  rapidFailureMs: number;
  /** Give up after this many rapid failures in a row (failed restarts included). Default 5. */
  maxRapidFailures: number;
}

export interface AgentOptions {
  /** The agent program: a path, never a shell string (spaces are fine). */
  command: string;
  /** Arguments; the agent takes none itself, but e.g. `command: "wine", args: [exe]` runs the .exe under Wine. */
  args?: readonly string[];
  cwd?: string;
  env?: NodeJS.ProcessEnv;
  /** Switch detection on at start. Default false (the agent's own default). */
  detect?: boolean;
  /** The gamedetect-scan program and its arguments, used to learn identities for a resume. */
  scanCommand?: readonly string[];
  /** The host's own way to learn identities; used instead of scanCommand when given. */
  identities?: IdentitiesCallback;
  /** A session kept from before a host restart, handed back at start if one of its processes still runs. */
  resume?: SavedSession;
  /** Deadline for "hello" after each start. Default 10 s. */
  helloTimeoutMs?: number;
  /** How long shutdown() waits for the agent to exit before killing it. Default 5 s. */
  shutdownTimeoutMs?: number;
  /** Deadline for one identity lookup. Default 15 s. */
  lookupTimeoutMs?: number;
  /** Restart policy, or false to report an unexpected exit as "exit" without restarting. */
  restart?: Partial<RestartPolicy> | false;
  /** Longest line read from the agent; longer ones are dropped with an "error" event. Default 64 KiB. */
  maxLineBytes?: number;
}

/** Where the agent is in its life. */
export type AgentState = "running" | "restarting" | "stopping" | "exited";

const kDefaultPolicy: RestartPolicy = {
  initialDelayMs: 500,
  maxDelayMs: 30_000,
  rapidFailureMs: 60_000,
  maxRapidFailures: 5,
};
/** After a kill at the shutdown deadline, how long to wait for the process to be gone. */
const kKillWaitMs = 5_000;

/**
 * Starts the agent and resolves once it has said "hello" and the initial state (detection, a
 * resumed session) has been sent. Rejects with AgentStartError if the program cannot be
 * started, exits first, writes something else first or says nothing within the deadline.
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
  #state: AgentState | "starting" = "starting";
  #conn: AgentConnection | undefined;
  #hello: HelloMessage | undefined;
  #current: Readonly<Session> | null = null;
  #detect: boolean;
  #asleep = false;
  #startedAt = 0;
  #rapidFailures = 0;
  #lastEnd: ProcessEnd = { code: null, signal: null };
  #lastStderr = "";
  #restartTimer: NodeJS.Timeout | undefined;
  readonly #deferred = new Set<NodeJS.Immediate>();
  #exit: ExitEvent | undefined;
  #shutdown: Promise<ExitEvent> | undefined;
  /** startAgent has resolved: the host can listen. */
  #startedUp = false;

  /** Use startAgent(). */
  constructor(options: AgentOptions) {
    super();
    if (typeof options.command !== "string" || options.command === "") {
      throw new InvalidArgumentError("command must name the agent program");
    }
    const saved = options.resume;
    if (saved && (!saved.gameId || !saved.localSessionId || typeof saved.firstDetectedAt !== "bigint")) {
      throw new InvalidArgumentError("resume needs gameId, localSessionId and firstDetectedAt (a bigint)");
    }
    this.#options = options;
    this.#policy = options.restart === false ? false : { ...kDefaultPolicy, ...options.restart };
    this.#detect = options.detect ?? false;
  }

  /** The "hello" of the agent running now (or of the last one). */
  get hello(): HelloMessage {
    return this.#hello!;
  }

  /** The current session, or null. It survives restarts of the agent when it can be handed back. */
  get current(): Readonly<Session> | null {
    return this.#current;
  }

  /** The agent's process id, or undefined while it is being restarted or after it ended. */
  get pid(): number | undefined {
    return this.#state === "running" || this.#state === "restarting" ? this.#conn?.pid : undefined;
  }

  get state(): AgentState {
    return this.#state === "starting" ? "running" : this.#state;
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
   * Asks for a scan now (by sending the current "config" again, which every agent answers with
   * a scan while detection is on and it is awake). Each costs one walk of the process list.
   */
  scanNow(): Promise<void> {
    return this.#command(() => {}, { kind: "config", detect: this.#detect });
  }

  /**
   * Sends "shutdown", closes the agent's input and waits for it to exit; kills it after
   * `shutdownTimeoutMs`. Every child process and timer of this client is released when it
   * resolves. Emits "exit" with reason "shutdown". Safe to call more than once.
   */
  shutdown(): Promise<ExitEvent> {
    if (this.#shutdown) return this.#shutdown;
    if (this.#exit) return Promise.resolve(this.#exit);
    this.#state = "stopping";
    this.#shutdown = this.#stop();
    return this.#shutdown;
  }

  // ---- start and restart

  /** @internal Called once by startAgent. */
  async _start(): Promise<void> {
    const conn = this.#open();
    try {
      this.#hello = await conn.ready;
    } catch (error) {
      this.#state = "exited";
      throw error;
    }
    this.#running();
    let hint: ResumeHint | undefined;
    const saved = this.#options.resume;
    if (saved) {
      const identities = await this.#lookup(saved.gameId).catch((error: GameDetectError) => {
        this.#report(error);
        return [];
      });
      if (identities.length > 0) {
        hint = { ...saved, identities };
      }
    }
    if (this.#conn !== conn) {
      this.#startedUp = true;
      return; // died meanwhile: supervision has taken over
    }
    // The session is current before the "config" leaves: the agent's answer may come at once.
    await this.#apply(conn, hint, () => {
      this.#current = Object.freeze({
        gameId: saved!.gameId,
        displayName: saved!.displayName ?? "",
        localSessionId: saved!.localSessionId,
        firstDetectedAt: saved!.firstDetectedAt,
      });
    });
    this.#startedUp = true;
  }

  #open(): AgentConnection {
    const conn: AgentConnection = new AgentConnection(
      {
        command: this.#options.command,
        args: this.#options.args ?? [],
        cwd: this.#options.cwd,
        env: this.#options.env,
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
    return conn;
  }

  #running(): void {
    this.#state = "running";
    this.#startedAt = performance.now();
  }

  /**
   * Sends the sleep state and "config" (with the resume hint, if any) to a new agent; calls
   * `resuming` just before a "config" that carries the hint is written. Resolves whether it was.
   */
  async #apply(conn: AgentConnection, hint: ResumeHint | undefined, resuming?: () => void): Promise<boolean> {
    try {
      // Asleep first: a "config" while awake brings a scan at once.
      if (this.#asleep) await conn.write(encodeCommand({ kind: "sleep", asleep: true }));
      if (!this.#detect && !hint) return false;
      const [line, sent] = this.#configWithResume(hint);
      if (sent) resuming?.();
      await conn.write(line);
      return sent;
    } catch (error) {
      if (error instanceof AgentNotRunningError) return false; // died meanwhile; supervision goes on
      throw error;
    }
  }

  /** "config" with as many identities as fit in one command line. */
  #configWithResume(hint: ResumeHint | undefined): [string, boolean] {
    let identities: readonly ProcessIdentity[] = hint?.identities ?? [];
    while (hint && identities.length > 0) {
      try {
        return [encodeCommand({ kind: "config", detect: this.#detect, resume: { ...hint, identities } }), true];
      } catch (error) {
        if (!(error instanceof CommandTooLongError)) throw error;
        identities = identities.slice(0, Math.floor(identities.length / 2));
      }
    }
    if (hint) {
      this.#report(new IdentityLookupError("the session is too long to hand back in one command; not resumed"));
    }
    return [encodeCommand({ kind: "config", detect: this.#detect }), false];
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
    if (this.#options.scanCommand) return this.#scans.scan(this.#options.scanCommand, gameId, timeoutMs);
    throw new IdentityLookupError("neither scanCommand nor identities was given: the session cannot be handed back");
  }

  #onEnded(conn: AgentConnection, end: ProcessEnd): void {
    this.#conn = undefined;
    this.#lastEnd = end;
    this.#lastStderr = conn.stderrTail;
    if (this.#state !== "running" && this.#state !== "starting") return; // shutdown() takes care
    if (this.#policy === false) {
      this.#finish("exited", end, `the agent ${describeEnd(end)}${stderrNote(conn.stderrTail)}`);
      return;
    }
    const rapid = performance.now() - this.#startedAt < this.#policy.rapidFailureMs;
    this.#failed(rapid, conn.pid);
  }

  /** One more failure (a crash or a failed restart): restart after the backoff, or give up. */
  #failed(rapid: boolean, previousPid: number | undefined): void {
    const policy = this.#policy as RestartPolicy;
    this.#rapidFailures = rapid ? this.#rapidFailures + 1 : 1;
    if (this.#rapidFailures >= policy.maxRapidFailures && rapid) {
      this.#finish(
        "gave-up",
        this.#lastEnd,
        `gave up after ${this.#rapidFailures} failures in a row, each within ${policy.rapidFailureMs} ms ` +
          `of a start; the last time the agent ${describeEnd(this.#lastEnd)}${stderrNote(this.#lastStderr)}`,
      );
      return;
    }
    this.#state = "restarting";
    const delay = Math.min(policy.maxDelayMs, policy.initialDelayMs * 2 ** (this.#rapidFailures - 1));
    this.#restartTimer = setTimeout(() => {
      this.#restartTimer = undefined;
      void this.#restart(previousPid);
    }, delay);
  }

  async #restart(previousPid: number | undefined): Promise<void> {
    const ended = this.#lastEnd;
    const conn = this.#open();
    let hello: HelloMessage;
    try {
      hello = await conn.ready;
    } catch (error) {
      if (this.#state !== "restarting") return;
      this.#conn = undefined;
      if (error instanceof AgentStartError) {
        this.#lastEnd = { code: null, signal: null };
        this.#lastStderr = error.stderr;
        this.emit("error", error);
      }
      this.#failed(true, previousPid);
      return;
    }
    if (this.#state !== "restarting" || this.#conn !== conn) return;
    this.#hello = hello;
    this.#running();
    const session = this.#current;
    let hint: ResumeHint | undefined;
    if (session) {
      const identities = await this.#lookup(session.gameId).catch((error: GameDetectError) => {
        this.emit("error", error);
        return [];
      });
      if (this.#conn !== conn) return;
      if (identities.length > 0 && this.#current === session) hint = { ...session, identities };
    }
    let resumed: boolean;
    try {
      resumed = await this.#apply(conn, hint);
    } catch (error) {
      this.emit("error", error as GameDetectError);
      resumed = false;
    }
    if (!this.#serving(conn)) return; // died again, or shutdown() came meanwhile
    this.emit("restart", {
      pid: conn.pid!,
      previousPid,
      code: ended.code,
      signal: ended.signal,
      attempt: this.#rapidFailures,
      resumed,
    });
    // The game is gone (or cannot be named to the agent): the host's session ends here.
    if (session && !resumed && this.#current === session) {
      this.#current = null;
      this.emit("stop", { previous: session, sequence: null, cause: "lost" });
    }
  }

  /** True while `conn` is the running agent and no shutdown has begun. */
  #serving(conn: AgentConnection): boolean {
    return this.#conn === conn && this.#state === "running";
  }

  // ---- lines from the agent

  #onMessage(message: AgentMessage): void {
    switch (message.kind) {
      case "hello":
        this.emit("error", new ProtocolError("EINVALID", "a second \"hello\" from the same agent was ignored"));
        return;
      case "diag": {
        const current = this.#current;
        // A resumed session learns its display name from the first "diag" that reports it.
        if (
          current &&
          message.state === "playing" &&
          message.localSessionId === current.localSessionId &&
          message.displayName !== null &&
          message.displayName !== current.displayName
        ) {
          this.#current = Object.freeze({ ...current, displayName: message.displayName });
        }
        this.emit("diag", message);
        return;
      }
      case "activity":
        break;
    }
    const previous = this.#current;
    if (message.event === "stop") {
      // A stop with nothing current (the host already saw it end) is nothing.
      if (!previous) return;
      this.#current = null;
      this.emit("stop", { previous, sequence: message.sequence, cause: "agent" });
      return;
    }
    const session: Session = Object.freeze({
      gameId: message.gameId,
      displayName: message.displayName,
      localSessionId: message.localSessionId,
      firstDetectedAt: message.firstDetectedAt,
    });
    this.#current = session;
    // Relative to what the host was told: a "change" with nothing current is a start, and a
    // "start" over a session the host still holds is a change.
    if (!previous) {
      this.emit("start", { session, sequence: message.sequence });
    } else if (previous.localSessionId !== session.localSessionId || previous.gameId !== session.gameId) {
      this.emit("change", { session, previous, sequence: message.sequence });
    }
  }

  // ---- commands and shutdown

  async #command(record: () => void, command: HostCommand): Promise<void> {
    if (this.#state === "stopping" || this.#state === "exited") throw new AgentNotRunningError();
    const line = encodeCommand(command);
    record();
    const conn = this.#conn;
    if (this.#state !== "running" || !conn) return; // re-applied when the agent is back
    try {
      await conn.write(line);
    } catch (error) {
      // The agent died under the write: the state is re-applied to the next one.
      if (!(error instanceof AgentNotRunningError)) throw error;
    }
  }

  async #stop(): Promise<ExitEvent> {
    clearTimeout(this.#restartTimer);
    this.#restartTimer = undefined;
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
    return this.#finish("shutdown", end, killed ? `${how} (killed at the shutdown deadline)` : how);
  }

  #finish(reason: ExitEvent["reason"], end: ProcessEnd, message: string): ExitEvent {
    clearTimeout(this.#restartTimer);
    this.#scans.killAll();
    this.#conn?.kill();
    this.#conn = undefined;
    this.#state = "exited";
    const exit: ExitEvent = { reason, code: end.code, signal: end.signal, message };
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
