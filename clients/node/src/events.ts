// The events an agent emits, with their payloads, and the small typed emitter behind them.

import { EventEmitter } from "node:events";

import type { GameDetectError } from "./errors.js";
import type { DiagMessage, ProcessIdentity, UnknownMessage } from "./messages.js";

/** A game session as the host sees it; save it on the "save" event to resume after a host restart. */
export interface Session {
  gameId: string;
  displayName: string;
  /** Opaque; stays the same across restarts of the agent when the session is handed back. */
  localSessionId: string;
  /** Milliseconds since the Unix epoch; `new Date(Number(firstDetectedAt))`. */
  firstDetectedAt: bigint;
  /**
   * The game's processes, recorded while this session was current (soon after its start, then
   * refreshed); absent until the first lookup found some. Only these are ever handed back.
   */
  identities?: readonly ProcessIdentity[];
}

/** A game became current while none was. */
export interface StartEvent {
  session: Session;
  /** The agent's sequence after this start (it counts per agent process). */
  sequence: bigint;
}

/** Another game (or a new session) became current in place of `previous`. */
export interface ChangeEvent {
  session: Session;
  previous: Session;
  sequence: bigint;
}

/** No game is current any more. */
export interface StopEvent {
  previous: Session;
  /** The agent's sequence, or null when the client ended the session itself. */
  sequence: bigint | null;
  /**
   * "agent": the agent reported the stop. "not-resumed": the agent was restarted and the
   * session had no recorded identities to hand back. "agent-lost": the agent is gone for good
   * (given up on after repeated failures, or it exited with `restart: false`); the saved form
   * is kept and comes with "exit".
   */
  cause: "agent" | "not-resumed" | "agent-lost";
}

/** The saved form of the session changed: persist `serialized` (or forget it when null) here. */
export interface SaveEvent {
  /** The current session with its recorded identities, or null when none is current. */
  session: Readonly<Session> | null;
  /** `serializeSession(session)`, or null. */
  serialized: string | null;
}

/** The agent ended unexpectedly and a new one is running, with the detection and sleep state re-applied. */
export interface RestartEvent {
  pid: number;
  previousPid: number | undefined;
  /** How the previous process ended. */
  code: number | null;
  signal: NodeJS.Signals | null;
  /** Consecutive rapid failures so far, this one included (1 after a crash of a long-running agent). */
  attempt: number;
  /** The current session was handed to the new agent with "resume" (its recorded identities). */
  resumed: boolean;
}

/** The agent is gone for good: shut down, given up on after repeated failures, or (restart: false) exited. */
export interface ExitEvent {
  reason: "shutdown" | "gave-up" | "exited";
  code: number | null;
  signal: NodeJS.Signals | null;
  /** Says why, in words. */
  message: string;
  /**
   * The session the host could hand back with `startAgent({ resume })`: the current one at a
   * shutdown, the one ended by the give-up. null when none was current.
   */
  session: Readonly<Session> | null;
}

/** Event names and the arguments their listeners get. */
export interface AgentEvents {
  start: [event: StartEvent];
  change: [event: ChangeEvent];
  stop: [event: StopEvent];
  /** Start, change, identities recorded or refreshed, display name learned, stop ("agent", "not-resumed"). */
  save: [event: SaveEvent];
  diag: [diag: DiagMessage];
  /** A line of a kind this client does not know (from a newer agent), passed on as read. */
  unknown: [message: UnknownMessage];
  restart: [event: RestartEvent];
  exit: [event: ExitEvent];
  /** Something went wrong that the client handled: a dropped line, a failed restart, a failed lookup. */
  error: [error: GameDetectError];
}

type Listener<A extends unknown[]> = (...args: A) => void;

/**
 * An emitter whose event names and listener arguments are checked by the compiler. Unlike
 * EventEmitter, an "error" without listeners is dropped instead of thrown.
 */
export class TypedEmitter<E extends { [K in keyof E]: unknown[] }> {
  readonly #emitter = new EventEmitter();

  on<K extends keyof E & string>(event: K, listener: Listener<E[K]>): this {
    this.#emitter.on(event, listener as Listener<unknown[]>);
    return this;
  }

  once<K extends keyof E & string>(event: K, listener: Listener<E[K]>): this {
    this.#emitter.once(event, listener as Listener<unknown[]>);
    return this;
  }

  off<K extends keyof E & string>(event: K, listener: Listener<E[K]>): this {
    this.#emitter.off(event, listener as Listener<unknown[]>);
    return this;
  }

  removeAllListeners<K extends keyof E & string>(event?: K): this {
    if (event === undefined) this.#emitter.removeAllListeners();
    else this.#emitter.removeAllListeners(event);
    return this;
  }

  listenerCount<K extends keyof E & string>(event: K): number {
    return this.#emitter.listenerCount(event);
  }

  protected emit<K extends keyof E & string>(event: K, ...args: E[K]): boolean {
    if (event === "error" && this.#emitter.listenerCount("error") === 0) return false;
    return this.#emitter.emit(event, ...args);
  }
}
