// The wire protocol: typed agent messages with their checks, and host commands with their encoder.
//
// Every unsigned 64-bit wire integer (times, sequence, created) is a bigint here, so that no
// value is ever rounded through a double; 32-bit ones (pid, catalogVersion) are numbers.

import { CommandTooLongError, InvalidArgumentError } from "./errors.js";
import { isU32, isU64 } from "./integers.js";
import { type JsonObject, type JsonValue, stringifyJson } from "./json.js";
import { identitiesProblem, sessionTextProblem, toIdentities } from "./session-rules.js";

/** The agent's first line. */
export interface HelloMessage {
  kind: "hello";
  catalogVersion: number;
  /** Protocol version; a "hello" with another value is refused by startAgent. */
  protocol: 1;
  v: 1;
}

/** Written after every scan: the current state. Session keys are null while idle. */
export interface DiagMessage {
  /**
   * The processes the agent holds for the current session after this scan, longest-running
   * first ([] while idle). Present because the client opts in; absent from an agent too old to.
   */
  identities?: readonly ProcessIdentity[];
  kind: "diag";
  state: "idle" | "playing";
  gameId: string | null;
  displayName: string | null;
  localSessionId: string | null;
  /** Milliseconds since the Unix epoch. */
  firstDetectedAt: bigint | null;
  /** Always null: the agent reports no errors on standard output. */
  error: null;
  /** Milliseconds since the Unix epoch. */
  scanAt: bigint;
  scanMs: bigint;
  sequence: bigint;
  v: 1;
}

/** "activity" for a start or a change of the current game. */
export interface SessionActivityMessage {
  /** The new session's processes, as in the "diag" just before this line (see DiagMessage). */
  identities?: readonly ProcessIdentity[];
  kind: "activity";
  event: "start" | "change";
  gameId: string;
  displayName: string;
  localSessionId: string;
  firstDetectedAt: bigint;
  sequence: bigint;
  v: 1;
}

/** "activity" when no game is current any more. */
export interface StopActivityMessage {
  kind: "activity";
  event: "stop";
  sequence: bigint;
  v: 1;
}

export type ActivityMessage = SessionActivityMessage | StopActivityMessage;
export type AgentMessage = HelloMessage | DiagMessage | ActivityMessage;

/**
 * A line of a kind (or an "activity" event) this client does not know, from a newer agent:
 * passed on as read, integers as bigint.
 */
export interface UnknownMessage {
  kind: string;
  [key: string]: JsonValue;
}

/** One process instance: pid and raw creation time (Windows FILETIME; 100-ns units since boot on Linux). */
export interface ProcessIdentity {
  pid: number;
  created: bigint;
}

/** A session handed back to the agent in "config". */
export interface ResumeHint {
  gameId: string;
  localSessionId: string;
  firstDetectedAt: bigint;
  identities: readonly ProcessIdentity[];
}

/**
 * "identities": true asks the agent to report the processes of the current session in "diag"
 * and "activity"; every "config" line sets it, like "detect".
 */
export type HostCommand =
  | { kind: "config"; detect: boolean; identities?: boolean; resume?: ResumeHint }
  | { kind: "sleep"; asleep: boolean }
  | { kind: "shutdown" };

/** Longest command line the agent reads, line feed not counted; longer lines are dropped by it. */
export const kMaxCommandBytes = 4096;

// ---- Field tables: what each message carries. The schema test compares them with docs/schema.

/** How one key's value is read. */
export type FieldType =
  | "string"
  | "string?"
  | "u64"
  | "u64?"
  | "u32"
  | "null"
  /** An array of {"created", "pid"} objects. */
  | "identities"
  | { readonly oneOf: readonly (string | number)[] };

export type FieldTable = Readonly<Record<string, FieldType>>;

export const helloFields = {
  catalogVersion: "u32",
  kind: { oneOf: ["hello"] },
  protocol: { oneOf: [1] },
  v: { oneOf: [1] },
} as const satisfies FieldTable;

export const diagFields = {
  displayName: "string?",
  error: "null",
  firstDetectedAt: "u64?",
  gameId: "string?",
  kind: { oneOf: ["diag"] },
  localSessionId: "string?",
  scanAt: "u64",
  scanMs: "u64",
  sequence: "u64",
  state: { oneOf: ["idle", "playing"] },
  v: { oneOf: [1] },
} as const satisfies FieldTable;

/** Keys a message may carry or not (present when the client opted in). */
export const diagOptionalFields = { identities: "identities" } as const satisfies FieldTable;
export const sessionActivityOptionalFields = { identities: "identities" } as const satisfies FieldTable;

export const sessionActivityFields = {
  displayName: "string",
  event: { oneOf: ["start", "change"] },
  firstDetectedAt: "u64",
  gameId: "string",
  kind: { oneOf: ["activity"] },
  localSessionId: "string",
  sequence: "u64",
  v: { oneOf: [1] },
} as const satisfies FieldTable;

export const stopActivityFields = {
  event: { oneOf: ["stop"] },
  kind: { oneOf: ["activity"] },
  sequence: "u64",
  v: { oneOf: [1] },
} as const satisfies FieldTable;

// The interfaces above are written out for readers of the .d.ts; these lines make the
// compiler prove that each equals the type its table describes.
type ValueOf<F> = F extends "string"
  ? string
  : F extends "string?"
    ? string | null
    : F extends "u64"
      ? bigint
      : F extends "u64?"
        ? bigint | null
        : F extends "u32"
          ? number
          : F extends "null"
            ? null
            : F extends "identities"
              ? readonly ProcessIdentity[]
              : F extends { readonly oneOf: readonly (infer V)[] }
              ? V
              : never;
type FromTable<T, O = {}> = { -readonly [K in keyof T]: ValueOf<T[K]> } & { -readonly [K in keyof O]?: ValueOf<O[K]> };
type Same<A, B> = [A] extends [B] ? ([B] extends [A] ? true : false) : false;
const tablesMatchTypes: [
  Same<FromTable<typeof helloFields>, HelloMessage>,
  Same<FromTable<typeof diagFields, typeof diagOptionalFields>, DiagMessage>,
  Same<FromTable<typeof sessionActivityFields, typeof sessionActivityOptionalFields>, SessionActivityMessage>,
  Same<FromTable<typeof stopActivityFields>, StopActivityMessage>,
] = [true, true, true, true];
void tablesMatchTypes;

/** Outcome of reading one parsed line; a refused line comes with the code of its error event. */
export type DecodeResult =
  | { ok: true; known: true; message: AgentMessage }
  | { ok: true; known: false; message: UnknownMessage }
  | { ok: false; code: "EMALFORMED" | "EINVALID"; reason: string };

/**
 * Checks a parsed line against the table of its kind and returns the typed message. Keys a
 * table does not name are ignored (a newer agent may add some); an unknown kind, or an
 * unknown "event" of "activity", is passed on as an UnknownMessage. A session whose "gameId"
 * or "localSessionId" could not be handed back (empty, or a text the agent cannot read) is
 * refused, and so are more identities than the agent reports, and a "playing" "diag" with a
 * session key null. "identities" that are null, or empty beside a session, say nothing: the
 * message is read as if they were absent.
 */
export function decodeAgentMessage(value: JsonValue): DecodeResult {
  if (value === null || typeof value !== "object" || Array.isArray(value)) {
    return { ok: false, code: "EMALFORMED", reason: "not a JSON object" };
  }
  const object = value as JsonObject;
  const kind = object["kind"];
  if (typeof kind !== "string") return { ok: false, code: "EMALFORMED", reason: 'no text "kind"' };
  let table: FieldTable | undefined;
  let optional: FieldTable = {};
  switch (kind) {
    case "hello":
      table = helloFields;
      break;
    case "diag":
      table = diagFields;
      optional = diagOptionalFields;
      break;
    case "activity": {
      const event = object["event"];
      if (event === "start" || event === "change") {
        table = sessionActivityFields;
        optional = sessionActivityOptionalFields;
      } else if (event === "stop") table = stopActivityFields;
      break;
    }
  }
  if (!table) return { ok: true, known: false, message: { ...object, kind } };
  const message: Record<string, unknown> = {};
  for (const [key, type] of Object.entries(table)) {
    const read = readField(object[key], type);
    if (!read.ok) return { ok: false, code: "EINVALID", reason: `"${key}" ${read.reason}` };
    message[key] = read.value;
  }
  for (const [key, type] of Object.entries(optional)) {
    if (object[key] === undefined || object[key] === null) continue;
    const read = readField(object[key], type);
    if (!read.ok) return { ok: false, code: "EINVALID", reason: `"${key}" ${read.reason}` };
    message[key] = read.value;
  }
  for (const key of ["gameId", "localSessionId"]) {
    if (typeof message[key] !== "string") continue;
    const problem = sessionTextProblem(message[key]);
    if (problem) return { ok: false, code: "EINVALID", reason: `"${key}" ${problem}` };
  }
  // A "playing" line names its session: one without a key of it is no session to keep or save.
  if (message["state"] === "playing" && ["gameId", "displayName", "localSessionId", "firstDetectedAt"].some((key) => message[key] === null)) {
    return { ok: false, code: "EINVALID", reason: '"state" is "playing" but a session key is null' };
  }
  // A session is made of at least one process: an empty list is no report of them.
  const ids = message["identities"] as readonly unknown[] | undefined;
  if (ids?.length === 0 && typeof message["localSessionId"] === "string") delete message["identities"];
  return { ok: true, known: true, message: message as unknown as AgentMessage };
}

function readField(
  value: JsonValue | undefined,
  type: FieldType,
): { ok: true; value: unknown } | { ok: false; reason: string } {
  if (value === undefined) return { ok: false, reason: "is missing" };
  if (typeof type === "object") {
    // Numbers only as integer literals: 1.0 and 1e0 are refused, as the agent refuses them.
    const plain = typeof value === "bigint" ? Number(value) : typeof value === "number" ? undefined : value;
    if (type.oneOf.includes(plain as string | number)) return { ok: true, value: plain };
    return { ok: false, reason: `is not one of ${type.oneOf.map((v) => JSON.stringify(v)).join(", ")}` };
  }
  const nullable = type.endsWith("?") || type === "null";
  if (value === null) return nullable ? { ok: true, value: null } : { ok: false, reason: "is null" };
  switch (type) {
    case "null":
      return { ok: false, reason: "is not null" };
    case "string":
    case "string?":
      return typeof value === "string" ? { ok: true, value } : { ok: false, reason: "is not a text" };
    case "u64":
    case "u64?":
      return isU64(value)
        ? { ok: true, value }
        : { ok: false, reason: "is not an unsigned 64-bit integer" };
    case "u32":
      return typeof value === "bigint" && isU32(value)
        ? { ok: true, value: Number(value) }
        : { ok: false, reason: "is not an unsigned 32-bit integer" };
    case "identities":
      return readIdentities(value);
  }
}

function readIdentities(value: JsonValue): { ok: true; value: readonly ProcessIdentity[] } | { ok: false; reason: string } {
  const problem = identitiesProblem(value);
  if (problem) return { ok: false, reason: problem };
  // Numbers only as integer literals, as everywhere in a line: 4321.0 is not a pid.
  if (!(value as JsonObject[]).every((item) => typeof item["pid"] === "bigint")) return { ok: false, reason: "has a pid that is not an integer literal" };
  // Checked: every entry is an object with a pid and a created of the right ranges.
  return { ok: true, value: toIdentities(value as unknown as { pid: bigint; created: bigint }[]) };
}

/**
 * Encodes a command as one line (without the line feed), created and firstDetectedAt with their
 * exact digits. Throws CommandTooLongError when the line would be over kMaxCommandBytes (the
 * agent would drop it silently), InvalidArgumentError for a value that cannot be written exactly.
 */
export function encodeCommand(command: HostCommand): string {
  let line: string;
  try {
    line = encodeLine(command);
  } catch (error) {
    throw new InvalidArgumentError(`cannot encode the command: ${(error as Error).message}`);
  }
  const bytes = Buffer.byteLength(line, "utf8");
  if (bytes > kMaxCommandBytes) throw new CommandTooLongError(bytes, kMaxCommandBytes);
  return line;
}

function encodeLine(command: HostCommand): string {
  let line: string;
  switch (command.kind) {
    case "config":
      line = stringifyJson({
        kind: "config",
        detect: command.detect,
        identities: command.identities,
        resume: command.resume && {
          gameId: command.resume.gameId,
          localSessionId: command.resume.localSessionId,
          firstDetectedAt: command.resume.firstDetectedAt,
          identities: command.resume.identities.map(({ pid, created }) => ({ pid, created })),
        },
      });
      break;
    case "sleep":
      line = stringifyJson({ kind: "sleep", asleep: command.asleep });
      break;
    case "shutdown":
      line = stringifyJson({ kind: "shutdown" });
      break;
    default:
      throw new TypeError(`unknown command kind ${String((command as { kind: unknown }).kind)}`);
  }
  return line;
}
