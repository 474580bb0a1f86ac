// Saving a session across host restarts as JSON text, keeping firstDetectedAt and the recorded
// identities exact.

import { InvalidArgumentError } from "./errors.js";
import { isPid, isU64 } from "./integers.js";
import { parseJson, stringifyJson } from "./json.js";
import type { ProcessIdentity } from "./messages.js";

/**
 * A session kept from before, to hand back with `startAgent({ resume })`; displayName may be
 * unknown. Only a session with recorded identities (the processes it was made of while it was
 * current) is handed back.
 */
export interface SavedSession {
  gameId: string;
  localSessionId: string;
  firstDetectedAt: bigint;
  displayName?: string | undefined;
  identities?: readonly ProcessIdentity[] | undefined;
}

/** One line of JSON for a session, firstDetectedAt and created as exact digits (JSON.stringify throws on bigint). */
export function serializeSession(session: SavedSession): string {
  return stringifyJson({
    gameId: session.gameId,
    displayName: session.displayName,
    localSessionId: session.localSessionId,
    firstDetectedAt: session.firstDetectedAt,
    identities: session.identities?.map(({ pid, created }) => ({ pid, created })),
  });
}

/**
 * Reads what serializeSession wrote. Throws InvalidArgumentError (code EINVALIDARG) for
 * anything else: text that is not JSON, a missing or empty gameId or localSessionId, a
 * firstDetectedAt or created that is not an unsigned 64-bit integer, a pid that is not one.
 * A host that has nothing saved yet passes nothing to `resume` instead of calling it.
 */
export function parseSession(text: string): SavedSession {
  if (typeof text !== "string") throw new InvalidArgumentError("saved session is not a text");
  const parsed = parseJson(text);
  if (!parsed.ok) throw new InvalidArgumentError(`saved session is not JSON: ${parsed.error}`);
  const value = parsed.value as Record<string, unknown> | null;
  if (value === null || typeof value !== "object" || Array.isArray(value)) {
    throw new InvalidArgumentError("saved session is not a JSON object");
  }
  const { gameId, displayName, localSessionId, firstDetectedAt, identities } = value;
  if (typeof gameId !== "string" || gameId === "") throw new InvalidArgumentError("saved session has no gameId");
  if (typeof localSessionId !== "string" || localSessionId === "") {
    throw new InvalidArgumentError("saved session has no localSessionId");
  }
  if (!isU64(firstDetectedAt)) throw new InvalidArgumentError("saved session has no usable firstDetectedAt");
  if (displayName !== undefined && typeof displayName !== "string") {
    throw new InvalidArgumentError("saved session's displayName is not a text");
  }
  const session: SavedSession = { gameId, localSessionId, firstDetectedAt, displayName };
  if (identities === undefined) return session;
  if (!Array.isArray(identities)) throw new InvalidArgumentError("saved session's identities are not a list");
  session.identities = identities.map((item: unknown) => {
    const { pid, created } = (item ?? {}) as Record<string, unknown>;
    if (!isPid(pid) || !isU64(created)) {
      throw new InvalidArgumentError("saved session has an identity without a usable pid and created");
    }
    return { pid: Number(pid), created };
  });
  return session;
}
