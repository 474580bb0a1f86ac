// Saving a session across host restarts as JSON text, keeping firstDetectedAt exact.

import { InvalidArgumentError } from "./errors.js";
import { parseJson, stringifyJson } from "./json.js";

/** A session kept from before, to hand back with `startAgent({ resume })`; displayName may be unknown. */
export interface SavedSession {
  gameId: string;
  localSessionId: string;
  firstDetectedAt: bigint;
  displayName?: string | undefined;
}

/** One line of JSON for a session, firstDetectedAt as exact digits (JSON.stringify throws on bigint). */
export function serializeSession(session: SavedSession): string {
  return stringifyJson({
    gameId: session.gameId,
    displayName: session.displayName,
    localSessionId: session.localSessionId,
    firstDetectedAt: session.firstDetectedAt,
  });
}

/** Reads what serializeSession wrote; throws InvalidArgumentError for anything else. */
export function parseSession(text: string): SavedSession {
  const parsed = parseJson(text);
  if (!parsed.ok) throw new InvalidArgumentError(`saved session is not JSON: ${parsed.error}`);
  const value = parsed.value as Record<string, unknown> | null;
  if (value === null || typeof value !== "object" || Array.isArray(value)) {
    throw new InvalidArgumentError("saved session is not a JSON object");
  }
  const { gameId, displayName, localSessionId, firstDetectedAt } = value;
  if (typeof gameId !== "string" || gameId === "") throw new InvalidArgumentError("saved session has no gameId");
  if (typeof localSessionId !== "string" || localSessionId === "") {
    throw new InvalidArgumentError("saved session has no localSessionId");
  }
  if (typeof firstDetectedAt !== "bigint" || firstDetectedAt < 0n || firstDetectedAt >= 1n << 64n) {
    throw new InvalidArgumentError("saved session has no usable firstDetectedAt");
  }
  if (displayName !== undefined && typeof displayName !== "string") {
    throw new InvalidArgumentError("saved session's displayName is not a text");
  }
  return { gameId, localSessionId, firstDetectedAt, displayName };
}
