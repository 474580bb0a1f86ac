// Saving a session across host restarts as JSON text, keeping firstDetectedAt and the recorded
// identities exact.

import { InvalidArgumentError } from "./errors.js";
import { parseJson, stringifyJson } from "./json.js";
import type { ProcessIdentity } from "./messages.js";
import { savedSessionProblem, toIdentities } from "./session-rules.js";

export { savedSessionProblem } from "./session-rules.js";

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
 * anything else: text that is not JSON, a session savedSessionProblem refuses (a missing or
 * empty gameId or localSessionId, a text the agent cannot read, a firstDetectedAt or created
 * that is not an unsigned 64-bit integer, a pid that is not one, more identities than the
 * agent reports), or a number written other than as an integer literal (1.0 and 1e3 are
 * refused, as the agent refuses them). A host that has nothing saved yet passes nothing to
 * `resume` instead of calling it.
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
  // The reader gives integer literals as bigint; any other number was written some other way.
  const literal = (item: unknown) => typeof (item as { pid?: unknown } | null)?.pid === "bigint";
  if (Array.isArray(identities) && !identities.every(literal)) {
    throw new InvalidArgumentError("saved session has an identity whose pid is not an integer literal");
  }
  const problem = savedSessionProblem({ gameId, displayName, localSessionId, firstDetectedAt, identities });
  if (problem) throw new InvalidArgumentError(`saved session: ${problem}`);
  const session: SavedSession = {
    gameId: gameId as string,
    localSessionId: localSessionId as string,
    firstDetectedAt: firstDetectedAt as bigint,
    displayName: displayName as string | undefined,
  };
  if (identities !== undefined) session.identities = toIdentities(identities as { pid: bigint; created: bigint }[]);
  return session;
}
