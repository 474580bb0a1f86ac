// What the host is told about sessions: a pure reducer from the agent's lines and the
// supervisor's moments (agent lost, session handed back or not, given up) to the next view
// and the events that say what changed.

import type { ChangeEvent, CurrentCause, CurrentEvent, SaveEvent, Session, StartEvent, StopEvent } from "./events.js";
import type { ActivityMessage, DiagMessage, ProcessIdentity } from "./messages.js";
import { type SavedSession, serializeSession } from "./session.js";
import { toIdentities } from "./session-rules.js";

/** Everything the client holds about sessions. */
export interface SessionView {
  /** What the running agent reports now; null while no agent runs. */
  readonly current: Readonly<Session> | null;
  /** Handed back (or to be handed back) to an agent that has not confirmed it yet. */
  readonly pending: Readonly<Session> | null;
  /**
   * How many "diag" lines of the agent the pending session was handed to have reported it (0
   * or 1). One alone does not confirm it: a session whose game is gone is still reported once
   * (it may miss one scan). The next "diag" of the same agent decides; a new agent or a new
   * hand-back starts again from 0.
   */
  readonly pendingReports: number;
  /** The session the "start"/"change"/"stop" events last left current (a continued one included). */
  readonly announced: Readonly<Session> | null;
  /** The session kept for a next start once no agent runs any more (a give-up, shutdown()). */
  readonly kept: Readonly<Session> | null;
  /**
   * The last "diag" named another session than `current` (or "idle" while one is current).
   * The agent's "activity" line for the same scan follows it and settles that; when the next
   * "diag" comes first, that "diag" is taken as the activity that never came.
   */
  readonly unsettled: boolean;
  /** What the host saves: derived, never set: current, else pending, else kept. */
  readonly saved: Readonly<Session> | null;
}

export type SessionInput =
  | { kind: "line"; message: ActivityMessage | DiagMessage }
  /** The agent ended unexpectedly (a crash, a kill): its session is pending for the next agent. */
  | { kind: "lost" }
  /** A new agent said "hello"; the pending session was handed to it, or could not be. */
  | { kind: "handed-back"; resumed: boolean }
  /** No agent will come: give-up, or an exit with `restart: false`. */
  | { kind: "gave-up" }
  /** shutdown(): no agent runs any more; the session is kept for a next start, nothing stops. */
  | { kind: "shut-down" };

/** An event for the host, in the order it is to be emitted. */
export type SessionEvent =
  | { name: "current"; event: CurrentEvent }
  | { name: "start"; event: StartEvent }
  | { name: "change"; event: ChangeEvent }
  | { name: "stop"; event: StopEvent }
  | { name: "save"; event: SaveEvent };

type Held = Omit<SessionView, "saved">;

/** The view with its saved form derived from what it holds. */
function settled(held: Held): SessionView {
  return { ...held, saved: held.current ?? held.pending ?? held.kept };
}

export const kNoSessions: SessionView = settled({
  current: null,
  pending: null,
  pendingReports: 0,
  announced: null,
  kept: null,
  unsettled: false,
});

/** The view of a client that starts with a saved session to hand back. */
export function viewWithResume(saved: SavedSession | undefined): SessionView {
  if (!saved) return kNoSessions;
  const session = freezeSession({ ...saved, displayName: saved.displayName ?? "", identities: saved.identities ?? [] });
  return settled({ ...kNoSessions, pending: session });
}

/**
 * One step. A handed-back session becomes current only when two "diag" lines of the agent it
 * was handed to report it as playing ("continued"): the first may be a scan that missed the
 * game. Any other "diag" before that ends it, with a "stop" if it was announced. The
 * supervisor asks for the second scan at once each time `pendingReports` turns 1. "start",
 * "change" and "stop" follow the agent's "activity" lines relative to what they announced: a
 * "change" with nothing announced is a start, a "stop" with nothing announced is nothing. A
 * "diag" that disagrees with `current` and is followed by another "diag" instead of an
 * "activity" line stands in for the line that never came.
 */
export function reduceSession(view: SessionView, input: SessionInput): { view: SessionView; events: SessionEvent[] } {
  const events: SessionEvent[] = [];
  let next: Held = view;
  /** Changes what is current or pending; a "current" event says so. */
  const move = (changes: Partial<Held>, cause: CurrentCause) => {
    const previous = next;
    next = { ...next, ...changes };
    if (next.pending !== previous.pending) next = { ...next, pendingReports: 0 };
    if (previous.current !== next.current || previous.pending !== next.pending) {
      events.push({
        name: "current",
        event: { current: next.current, previous: previous.current, cause, pending: next.pending },
      });
    }
  };
  /** The agent reported a session (or none) as a start, change or stop: announced relative to what was. */
  const reported = (session: Readonly<Session> | null, sequence: bigint, message: ReportOf) => {
    next = { ...next, unsettled: false };
    const announced = next.announced;
    if (!session) {
      if (announced) events.push({ name: "stop", event: { previous: announced, sequence, cause: "agent" } });
      move({ current: null, pending: null, announced: null }, "stopped");
      return;
    }
    const current = next.current;
    if (current && sameSession(current, session)) {
      // A repeat of the current session: only what it reports of itself may be new.
      const updated = withReport(current, message);
      next = { ...next, current: updated, announced: updated };
      return;
    }
    if (!announced) events.push({ name: "start", event: { session, sequence } });
    else if (!sameSession(announced, session)) events.push({ name: "change", event: { session, previous: announced, sequence } });
    move({ current: session, pending: null, announced: session }, current ? "changed" : "started");
  };

  switch (input.kind) {
    case "line": {
      const message = input.message;
      if (message.kind === "activity") {
        if (message.event === "stop") reported(null, message.sequence, {});
        else reported(sessionOf(message), message.sequence, message);
        break;
      }
      const pending = next.pending;
      if (pending) {
        if (reports(message, pending)) {
          if (next.pendingReports === 0) {
            next = { ...next, pendingReports: 1 };
          } else {
            const session = withReport(pending, message);
            move({ current: session, pending: null, announced: session }, "continued");
          }
          break;
        }
        // Not continued. Announced by this client before a restart, it stops here: the agent
        // may write no "stop" for a session it never held.
        const announced = next.announced;
        if (announced && sameSession(announced, pending)) {
          events.push({ name: "stop", event: { previous: announced, sequence: message.sequence, cause: "agent" } });
          next = { ...next, announced: null };
        }
        move({ pending: null }, "stopped");
        next = { ...next, unsettled: message.state === "playing" };
        break;
      }
      const current = next.current;
      const agrees = current ? reports(message, current) : message.state === "idle";
      if (agrees) {
        if (current) {
          const session = withReport(current, message);
          next = {
            ...next,
            current: session,
            announced: next.announced && sameSession(next.announced, session) ? session : next.announced,
          };
        }
        next = { ...next, unsettled: false };
      } else if (next.unsettled) {
        reported(message.state === "playing" ? sessionOf(message) : null, message.sequence, message);
      } else {
        next = { ...next, unsettled: true };
      }
      break;
    }
    case "lost":
      if (next.current) move({ current: null, pending: next.current }, "lost");
      // Reports of the agent that is gone count for nothing with the next one.
      next = { ...next, pendingReports: 0, unsettled: false };
      break;
    case "handed-back":
      next = { ...next, pendingReports: 0, unsettled: false };
      if (!input.resumed && next.pending) {
        const announced = next.announced;
        if (announced) events.push({ name: "stop", event: { previous: announced, sequence: null, cause: "not-resumed" } });
        move({ pending: null, announced: null }, "stopped");
      }
      break;
    case "gave-up": {
      // The saved form stays: the host can hand it back when it starts again.
      const kept = next.current ?? next.pending ?? next.kept;
      const announced = next.announced;
      if (announced) events.push({ name: "stop", event: { previous: announced, sequence: null, cause: "agent-lost" } });
      move({ current: null, pending: null, announced: null, kept }, "lost");
      break;
    }
    case "shut-down": {
      const kept = next.current ?? next.pending ?? next.kept;
      move({ current: null, pending: null, announced: null, kept }, "lost");
      break;
    }
  }

  const result = settled(next);
  if (savedForm(view.saved) !== savedForm(result.saved)) {
    events.push({ name: "save", event: { session: result.saved, serialized: savedForm(result.saved) } });
  }
  return { view: result, events };
}

/** Whether a "diag" reports `session` as playing. */
function reports(message: DiagMessage, session: Readonly<Session>): boolean {
  return message.state === "playing" && message.localSessionId === session.localSessionId && message.gameId === session.gameId;
}

/** The session an "activity" "start"/"change" or a "playing" "diag" names. */
function sessionOf(message: DiagMessage | (ActivityMessage & { event: "start" | "change" })): Readonly<Session> {
  return freezeSession({
    gameId: message.gameId!,
    displayName: message.displayName ?? "",
    localSessionId: message.localSessionId!,
    firstDetectedAt: message.firstDetectedAt ?? 0n,
    identities: message.identities ?? [],
  });
}

/** What a line says of its session beside its name. */
type ReportOf = { displayName?: string | null; identities?: readonly ProcessIdentity[] };

/** The session with what a report says of it (display name, identities); the same object if nothing changed. */
function withReport(session: Readonly<Session>, message: ReportOf): Readonly<Session> {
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
  return Object.freeze({ gameId, displayName, localSessionId, firstDetectedAt, identities: toIdentities(identities) });
}
