// The events an agent emits, with their payloads, and the small typed emitter behind them.

import { EventEmitter } from "node:events";

import { type GameDetectError, kListenerWarningCode } from "./errors.js";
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
   * The session's processes as the agent last reported them (longest-running first, at most
   * 16): exactly what a hand-back gives the agent to compare. [] when none were reported.
   */
  identities: readonly ProcessIdentity[];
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
   * "agent": the agent reported the stop (or did not continue a session handed back after a
   * crash). "not-resumed": the agent was restarted and the session could not be handed back
   * (no identities reported). "agent-lost": the agent is gone for good (given up on after
   * repeated failures, or it exited with `restart: false`); the saved form is kept and comes
   * with "exit".
   */
  cause: "agent" | "not-resumed" | "agent-lost";
}

/** Why `current` changed. */
export type CurrentCause =
  /** A game became current while none was. */
  | "started"
  /** Another game (or a new session) replaced the current one. */
  | "changed"
  /** The agent reported that no game is current any more. */
  | "stopped"
  /** The agent continued a session handed back to it (after a restart of the agent or of the host). */
  | "continued"
  /** The agent is gone (a crash, a give-up, shutdown()); the session is pending until a new agent confirms it. */
  | "lost";

/**
 * `current` changed: the one event a "Now playing" view needs. It fires for a start, a change,
 * a stop, a handed-back session the agent continued, and the loss of the agent.
 */
export interface CurrentEvent {
  /** What the running agent reports now, or null. */
  current: Readonly<Session> | null;
  previous: Readonly<Session> | null;
  cause: CurrentCause;
  /** A session handed back (or to be handed back) that no agent has confirmed yet, or null. */
  pending: Readonly<Session> | null;
}

/** `state` changed. */
export interface StateEvent {
  state: AgentState;
  previous: AgentState;
}

/**
 * Where the client is:
 *
 *   starting -> running        "hello" read, the state and the session handed back
 *   starting -> restarting     a restart failed, or the agent died before running
 *   running -> restarting      the agent died; a restart is due after the backoff
 *   restarting -> starting     the backoff is over
 *   (starting | running | restarting) -> stopping   shutdown()
 *   (starting | running | restarting) -> exited     the first start failed, give-up, or restart: false
 *   stopping -> exited         the agent has ended
 */
export type AgentState = "starting" | "running" | "restarting" | "stopping" | "exited";

/**
 * The saved form of the session changed: persist `serialized` (or forget it when null) here.
 * New identities of the same session come at most once a second; the latest always comes,
 * before any other "save" and before "exit".
 */
export interface SaveEvent {
  /** The session to hand back at the next start (current, or pending), or null when there is none. */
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
  /** Consecutive rapid failures so far, this one included; at least 1 (1 after a crash of a long-running agent). */
  attempt: number;
  /**
   * The session was handed back to the new agent with "resume" (its reported identities). It is
   * pending until the agent's scans decide: a "current" event of cause "continued" says it goes on.
   */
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
  /** `current` changed, with why; a "Now playing" view needs only this one. */
  current: [event: CurrentEvent];
  /** `state` changed. */
  state: [event: StateEvent];
  start: [event: StartEvent];
  change: [event: ChangeEvent];
  stop: [event: StopEvent];
  /** The saved form changed: a start, a change, new identities or display name, a stop ("agent", "not-resumed"). */
  save: [event: SaveEvent];
  diag: [diag: DiagMessage];
  /** A line of a kind this client does not know (from a newer agent), passed on as read. */
  unknown: [message: UnknownMessage];
  restart: [event: RestartEvent];
  exit: [event: ExitEvent];
  /** Something went wrong that the client handled: a dropped line, a failed restart, a session not handed back. */
  error: [error: GameDetectError];
}

type Listener<A extends unknown[]> = (...args: A) => unknown;

/**
 * An emitter whose event names and listener arguments are checked by the compiler. Unlike
 * EventEmitter, an "error" without listeners is dropped instead of thrown, and a listener that
 * throws (or returns a promise that rejects) becomes a process warning: the others still run,
 * and so does the code that emitted.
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
    // A copy: a listener may add or remove listeners (and a "once" wrapper removes itself).
    const listeners = this.#emitter.rawListeners(event) as Listener<unknown[]>[];
    for (const listener of listeners) {
      try {
        watchResult(event, listener.apply(this, args));
      } catch (error) {
        listenerFailed(event, error);
      }
    }
    return listeners.length > 0;
  }
}

/**
 * A listener's result that is a thenable (an async listener's promise, a promise of another
 * realm, where `instanceof Promise` is false, or any object with a `then`) has its rejection
 * handled.
 */
function watchResult(event: string, result: unknown): void {
  if (result === null || (typeof result !== "object" && typeof result !== "function")) return;
  let then: unknown;
  try {
    then = (result as { then?: unknown }).then;
  } catch (error) {
    listenerFailed(event, error);
    return;
  }
  if (typeof then !== "function") return;
  // Promise.resolve adopts any thenable; one whose then() throws rejects, and is reported too.
  Promise.resolve(result).then(undefined, (error: unknown) => listenerFailed(event, error));
}

/** A listener failed: a process warning, whatever it threw. */
function listenerFailed(event: string, error: unknown): void {
  process.emitWarning(`a "${event}" listener of gamedetect-host threw: ${describeThrown(error)}`, {
    type: "GameDetectListenerWarning",
    code: kListenerWarningCode,
  });
}

/**
 * A thrown value in words. Anything can be thrown: null, a Symbol, an object without a
 * prototype (on which String() itself throws), an error of another realm (not instanceof
 * Error here); none of them may make the report fail.
 */
export function describeThrown(value: unknown): string {
  try {
    if (value !== null && typeof value === "object") {
      const { stack, message } = value as { stack?: unknown; message?: unknown };
      if (typeof stack === "string" && stack) return stack;
      if (typeof message === "string" && message) return message;
    }
    return String(value);
  } catch {
    try {
      return Object.prototype.toString.call(value);
    } catch {
      return "a value that cannot be shown";
    }
  }
}
