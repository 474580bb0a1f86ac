// What the host is told about sessions: a pure reducer from the agent's lines and the
// supervisor's moments (agent lost, session handed back or not, given up) to the next view
// and the events that say what changed.

import type { ChangeEvent, CurrentCause, CurrentEvent, SaveEvent, Session, StartEvent, StopEvent } from "./events.js";
import type { ActivityMessage, DiagMessage, ProcessIdentity } from "./messages.js";
import { type SavedSession, serializeSession } from "./session.js";

/** Everything the client holds about sessions. */
export interface SessionView {
  /** What the running agent reports now; null while no agent runs. */
  readonly current: Readonly<Session> | null;
  /** Handed back (or to be handed back) to an agent that has not confirmed it yet. */
  readonly pending: Readonly<Session> | null;
  /**
   * The agent's first "diag" after the hand-back reported the pending session as playing. That
   * alone does not confirm it: a session whose game is gone is still reported once (it may miss
   * one scan). The next "diag" decides.
   */
  readonly pendingSighted: boolean;
  /** The session the "start"/"change"/"stop" events last left current (a continued one included). */
  readonly announced: Readonly<Session> | null;
  /** What the host saves: the session to hand back at its next start. */
  readonly saved: Readonly<Session> | null;
}

export type SessionInput =
  | { kind: "line"; message: ActivityMessage | DiagMessage }
  /** The agent ended: a crash, a kill, shutdown(). */
  | { kind: "lost" }
  /** A new agent said "hello"; the pending session was handed to it, or could not be. */
  | { kind: "handed-back"; resumed: boolean }
  /** No agent will come: give-up, or an exit with `restart: false`. */
  | { kind: "gave-up" };

/** An event for the host, in the order it is to be emitted. */
export type SessionEvent =
  | { name: "current"; event: CurrentEvent }
  | { name: "start"; event: StartEvent }
  | { name: "change"; event: ChangeEvent }
  | { name: "stop"; event: StopEvent }
  | { name: "save"; event: SaveEvent };

export const kNoSessions: SessionView = { current: null, pending: null, pendingSighted: false, announced: null, saved: null };

/** The view of a client that starts with a saved session to hand back. */
export function viewWithResume(saved: SavedSession | undefined): SessionView {
  if (!saved) return kNoSessions;
  const session = freezeSession({ ...saved, displayName: saved.displayName ?? "", identities: saved.identities ?? [] });
  return { ...kNoSessions, pending: session, saved: session };
}

/**
 * One step. A handed-back session becomes current only when the agent's first two "diag" lines
 * after the hand-back report it as playing ("continued"): the first may be a scan that missed
 * the game. Any other "diag" before that ends it. The supervisor asks for the second scan at
 * once when `pendingSighted` turns true. "start",
 * "change" and "stop" follow the agent's "activity" lines relative to what they announced: a
 * "change" with nothing announced is a start, a "stop" with nothing announced is nothing.
 */
export function reduceSession(view: SessionView, input: SessionInput): { view: SessionView; events: SessionEvent[] } {
  const events: SessionEvent[] = [];
  let next: SessionView = view;
  const setCurrent = (changes: Partial<SessionView>, cause: CurrentCause) => {
    const previous = next;
    next = { ...next, ...changes };
    if (next.pending !== previous.pending) next = { ...next, pendingSighted: false };
    if (previous.current !== next.current || previous.pending !== next.pending) {
      events.push({
        name: "current",
        event: { current: next.current, previous: previous.current, cause, pending: next.pending },
      });
    }
  };

  switch (input.kind) {
    case "line": {
      const message = input.message;
      if (message.kind === "diag") {
        const pending = next.pending;
        if (pending) {
          if (message.state === "playing" && message.localSessionId === pending.localSessionId && message.gameId === pending.gameId) {
            if (!next.pendingSighted) {
              next = { ...next, pendingSighted: true };
            } else {
              const session = withReport(pending, message);
              setCurrent({ current: session, pending: null, announced: session }, "continued");
              next = { ...next, saved: session };
            }
          } else {
            // The agent did not continue it; the lines that follow this "diag" say what it did instead.
            setCurrent({ pending: null }, "stopped");
            next = { ...next, saved: null };
          }
        } else if (next.current && message.state === "playing" && message.localSessionId === next.current.localSessionId) {
          const session = withReport(next.current, message);
          if (session !== next.current) {
            next = {
              ...next,
              current: session,
              announced: next.announced?.localSessionId === session.localSessionId ? session : next.announced,
              saved: session,
            };
          }
        }
        break;
      }
      if (message.event === "stop") {
        const announced = next.announced;
        if (announced) {
          events.push({ name: "stop", event: { previous: announced, sequence: message.sequence, cause: "agent" } });
        }
        setCurrent({ current: null, pending: null, announced: null }, "stopped");
        next = { ...next, saved: null };
        break;
      }
      const reported = freezeSession({
        gameId: message.gameId,
        displayName: message.displayName,
        localSessionId: message.localSessionId,
        firstDetectedAt: message.firstDetectedAt,
        identities: message.identities ?? [],
      });
      const current = next.current;
      if (current && sameSession(current, reported)) {
        // A repeat of the current session: only what it reports of itself may be new.
        const session = withReport(current, message);
        next = { ...next, current: session, announced: session, saved: session };
        break;
      }
      const announced = next.announced;
      if (!announced) events.push({ name: "start", event: { session: reported, sequence: message.sequence } });
      else if (!sameSession(announced, reported)) {
        events.push({ name: "change", event: { session: reported, previous: announced, sequence: message.sequence } });
      }
      setCurrent({ current: reported, pending: null, announced: reported }, current ? "changed" : "started");
      next = { ...next, saved: reported };
      break;
    }
    case "lost":
      if (next.current) setCurrent({ current: null, pending: next.current }, "lost");
      break;
    case "handed-back":
      if (!input.resumed && next.pending) {
        const announced = next.announced;
        if (announced) events.push({ name: "stop", event: { previous: announced, sequence: null, cause: "not-resumed" } });
        setCurrent({ pending: null, announced: null }, "stopped");
        next = { ...next, saved: null };
      }
      break;
    case "gave-up": {
      // The saved form stays: the host can hand it back when it starts again.
      const announced = next.announced;
      if (announced) events.push({ name: "stop", event: { previous: announced, sequence: null, cause: "agent-lost" } });
      setCurrent({ current: null, pending: null, announced: null }, "lost");
      break;
    }
  }

  if (savedForm(view.saved) !== savedForm(next.saved)) {
    events.push({ name: "save", event: { session: next.saved, serialized: savedForm(next.saved) } });
  }
  return { view: next, events };
}

/** The session with what a "diag" or "activity" reports of it (display name, identities); the same object if nothing changed. */
function withReport(session: Readonly<Session>, message: { displayName: string | null; identities?: readonly ProcessIdentity[] }): Readonly<Session> {
  const displayName = message.displayName ?? session.displayName;
  const identities = message.identities ?? session.identities;
  if (displayName === session.displayName && sameIdentities(identities, session.identities)) return session;
  return freezeSession({ ...session, displayName, identities });
}

function savedForm(session: Readonly<Session> | null): string | null {
  return session ? serializeSession(session) : null;
}

function sameSession(a: Readonly<Session>, b: Readonly<Session>): boolean {
  return a.localSessionId === b.localSessionId && a.gameId === b.gameId;
}

function sameIdentities(a: readonly ProcessIdentity[], b: readonly ProcessIdentity[]): boolean {
  return a.length === b.length && a.every((x, i) => x.pid === b[i]!.pid && x.created === b[i]!.created);
}

export function freezeSession(session: Session): Readonly<Session> {
  const { gameId, displayName, localSessionId, firstDetectedAt, identities } = session;
  return Object.freeze({
    gameId,
    displayName,
    localSessionId,
    firstDetectedAt,
    identities: Object.freeze(identities.map(({ pid, created }) => Object.freeze({ pid: Number(pid), created }))),
  });
}
