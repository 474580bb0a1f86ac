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

/**
 * One line of JSON for a session, firstDetectedAt and created as exact digits (JSON.stringify
 * throws on bigint). Throws InvalidArgumentError for a session parseSession would refuse.
 */
export function serializeSession(session: SavedSession): string {
  const problem = savedSessionProblem(session);
  if (problem) throw new InvalidArgumentError(`cannot save the session: ${problem}`);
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
  // Editors on Windows may write a byte order mark first.
  const parsed = parseJson(text.startsWith("\uFEFF") ? text.slice(1) : text);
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
    // Integers only as integer literals (1.0 and 1e3 are refused), as for firstDetectedAt.
    if (typeof pid !== "bigint" || !isPid(pid) || !isU64(created)) {
      throw new InvalidArgumentError("saved session has an identity without a usable pid and created");
    }
    return { pid: Number(pid), created };
  });
  return session;
}

/** Why a session cannot be saved or handed back, or undefined when it can. */
export function savedSessionProblem(session: unknown): string | undefined {
  if (session === null || typeof session !== "object") return "it is not an object";
  const { gameId, localSessionId, firstDetectedAt, displayName, identities } = session as Record<string, unknown>;
  if (typeof gameId !== "string" || gameId === "") return "gameId is not a non-empty text";
  if (typeof localSessionId !== "string" || localSessionId === "") return "localSessionId is not a non-empty text";
  if (!isU64(firstDetectedAt)) return "firstDetectedAt is not an unsigned 64-bit bigint";
  if (displayName !== undefined && typeof displayName !== "string") return "displayName is not a text";
  if (identities === undefined) return undefined;
  if (!Array.isArray(identities)) return "identities is not a list";
  for (const item of identities as unknown[]) {
    const { pid, created } = (item ?? {}) as Record<string, unknown>;
    if (!isPid(pid)) return `pid ${String(pid)} is not a process id (1 to 4294967295)`;
    if (!isU64(created)) return `created ${String(created)} is not an unsigned 64-bit bigint`;
  }
  return undefined;
}
