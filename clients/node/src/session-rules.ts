// What makes a session and its identities usable, in one place: the agent's lines, the saved
// form, the options of startAgent and the reducer all ask these questions here, so that a value
// one of them accepts is never one the agent would drop.

import { isPid, isU64 } from "./integers.js";
import type { ProcessIdentity } from "./messages.js";

/** Most identities the agent reports for a session, and so the most a hand-back carries. */
export const kMaxIdentities = 16;

/**
 * Why `value` cannot be a session's gameId or localSessionId, or undefined. The agent drops a
 * whole command line whose JSON text holds a lone surrogate (half of a UTF-16 pair), so such
 * a text is refused here, where the host can still be told.
 */
export function sessionTextProblem(value: unknown): string | undefined {
  if (typeof value !== "string") return "is not a text";
  if (value === "") return "is empty";
  if (!isWellFormed(value)) return "holds a lone surrogate, which the agent cannot read";
  return undefined;
}

/** Why `value` is not an identity the agent reads in a hand-back ({ pid, created }), or undefined. */
export function identityProblem(value: unknown): string | undefined {
  const { pid, created } = (value !== null && typeof value === "object" ? value : {}) as Record<string, unknown>;
  if (!isPid(pid)) return `pid ${show(pid)} is not a process id (1 to 4294967295)`;
  if (!isU64(created)) return `created ${show(created)} is not an unsigned 64-bit bigint`;
  return undefined;
}

/** Why `value` is not a list of identities the agent could have reported, or undefined. */
export function identitiesProblem(value: unknown): string | undefined {
  if (!Array.isArray(value)) return "is not a list";
  if (value.length > kMaxIdentities) return `has ${value.length} entries; the agent reports at most ${kMaxIdentities}`;
  for (const item of value as unknown[]) {
    const problem = identityProblem(item);
    if (problem) return `has an entry without a usable pid and created (${problem})`;
  }
  return undefined;
}

/**
 * Why `session` cannot be saved or handed back, or undefined when it can: gameId and
 * localSessionId as sessionTextProblem says, firstDetectedAt an unsigned 64-bit bigint, an
 * optional text displayName and optional identities as identitiesProblem says.
 */
export function savedSessionProblem(session: unknown): string | undefined {
  if (session === null || typeof session !== "object") return "it is not an object";
  const { gameId, localSessionId, firstDetectedAt, displayName, identities } = session as Record<string, unknown>;
  const game = sessionTextProblem(gameId);
  if (game) return `gameId ${game}`;
  const id = sessionTextProblem(localSessionId);
  if (id) return `localSessionId ${id}`;
  if (!isU64(firstDetectedAt)) return "firstDetectedAt is not an unsigned 64-bit bigint";
  if (displayName !== undefined && typeof displayName !== "string") return "displayName is not a text";
  if (identities === undefined) return undefined;
  const problem = identitiesProblem(identities);
  return problem ? `identities ${problem}` : undefined;
}

/** One identity as this client keeps it: pid a number (a bigint from JSON is converted), frozen. */
export function toIdentity({ pid, created }: { pid: number | bigint; created: bigint }): ProcessIdentity {
  return Object.freeze({ pid: Number(pid), created });
}

/** A checked list of identities as this client keeps it, frozen. */
export function toIdentities(identities: readonly { pid: number | bigint; created: bigint }[]): readonly ProcessIdentity[] {
  return Object.freeze(identities.map(toIdentity));
}

/** Whether every UTF-16 surrogate in `text` is half of a pair (String.prototype.isWellFormed). */
function isWellFormed(text: string): boolean {
  return !/[\uD800-\uDBFF](?![\uDC00-\uDFFF])|(?<![\uD800-\uDBFF])[\uDC00-\uDFFF]/.test(text);
}

/** A value for a message; String() itself throws for some (an object without a prototype). */
function show(value: unknown): string {
  try {
    return String(value);
  } catch {
    return Object.prototype.toString.call(value);
  }
}
