// Errors the client throws, rejects with or emits as "error" events; each has a stable `code`.

/** Every error of this package; `code` is stable and meant for programs, `message` for people. */
export class GameDetectError extends Error {
  readonly code: string;

  constructor(code: string, message: string, options?: { cause?: unknown }) {
    super(message, options);
    this.name = new.target.name;
    this.code = code;
  }
}

/** Why an agent could not be started. */
export type StartFailure =
  /** The program could not be run at all (missing file, no permission). */
  | "ESPAWN"
  /** The program ended before it wrote "hello". */
  | "EEARLYEXIT"
  /** No "hello" arrived within the deadline. */
  | "ENOHELLO"
  /** The first line was not a valid "hello" message. */
  | "EBADHELLO";

/** How a process ended: an exit code, or the signal that ended it (both null: it never ran). */
export interface ProcessEnd {
  code: number | null;
  signal: NodeJS.Signals | null;
}

/**
 * `startAgent` rejects with this (and a restart that fails reports it) when no working agent
 * came up. By then the program has ended (it was killed if need be).
 */
export class AgentStartError extends GameDetectError {
  declare readonly code: StartFailure;
  /** The last bytes the program wrote to standard error, if any. */
  readonly stderr: string;
  /** How the program ended: its exit code, or the signal that ended it (both null: it never ran). */
  readonly exitCode: number | null;
  readonly signal: NodeJS.Signals | null;

  constructor(
    code: StartFailure,
    message: string,
    stderr = "",
    options?: { cause?: unknown; end?: ProcessEnd | undefined },
  ) {
    // Standard error stays beside the message: the program's own words, kept apart from ours.
    super(code, message, options);
    this.stderr = stderr;
    this.exitCode = options?.end?.code ?? null;
    this.signal = options?.end?.signal ?? null;
  }
}

/** Why a line from the agent was not accepted. */
export type ProtocolFailure =
  /** Not UTF-8, not JSON, or not a JSON object with a text "kind". */
  | "EMALFORMED"
  /** A known kind whose keys do not have the documented types. */
  | "EINVALID"
  /** A line longer than the client accepts; it was dropped whole. */
  | "ETOOLONG"
  /** Output that ended without a line feed (the agent died mid-line). */
  | "ETRUNCATED"
  /** The agent closed its output but kept running; it is killed and restarted like a crash. */
  | "ECLOSED";

/**
 * Emitted as an "error" event for a line from the agent that was dropped; the connection goes
 * on. Within a second, the first dropped line is reported at once and the rest in one event
 * at the end of that second, with their count: a flood of junk does not flood the host.
 */
export class ProtocolError extends GameDetectError {
  declare readonly code: ProtocolFailure;
  /** The offending line (cut to 200 characters), or "" when it was not text; the last one of a count. */
  readonly line: string;
  /** How many lines this event stands for (more than 1 for lines counted during a flood). */
  readonly dropped: number;

  constructor(code: ProtocolFailure, message: string, line = "", dropped = 1) {
    const shown = line.length > 200 ? `${line.slice(0, 200)}…` : line;
    super(code, shown ? `${message}: ${shown}` : message);
    this.line = shown;
    this.dropped = dropped;
  }
}

/** Thrown when a command would be longer than the agent reads (kMaxCommandBytes); nothing is sent. */
export class CommandTooLongError extends GameDetectError {
  declare readonly code: "ECOMMANDTOOLONG";
  /** Length of the encoded command in bytes, without its line feed. */
  readonly bytes: number;

  constructor(bytes: number, limit: number) {
    super("ECOMMANDTOOLONG", `command of ${bytes} bytes is longer than the ${limit} bytes the agent reads`);
    this.bytes = bytes;
  }
}

/**
 * A command was refused because kMaxQueuedCommands lines already wait to be written to an
 * agent that does not read them fast enough; nothing was recorded or sent.
 */
export class CommandQueueFullError extends GameDetectError {
  declare readonly code: "EQUEUEFULL";

  constructor(limit: number) {
    super("EQUEUEFULL", `${limit} commands already wait to be written to the agent; this one was refused`);
  }
}

/** A command was given after the agent was shut down or given up on, or was not written before it ended. */
export class AgentNotRunningError extends GameDetectError {
  declare readonly code: "ENOTRUNNING";

  constructor(message = "the agent is not running (shut down or given up)") {
    super("ENOTRUNNING", message);
  }
}

/**
 * A session could not be handed back to the agent: it has no identities (a session saved by
 * an agent that did not report them), or its "config" line would be too long.
 */
export class IdentityLookupError extends GameDetectError {
  declare readonly code: "EIDENTITIES";

  constructor(message: string, options?: { cause?: unknown }) {
    super("EIDENTITIES", message, options);
  }
}

/** A value given to the client is not usable (a negative pid, a created time that is not an integer...). */
export class InvalidArgumentError extends GameDetectError {
  declare readonly code: "EINVALIDARG";

  constructor(message: string) {
    super("EINVALIDARG", message);
  }
}

/** What a listener that threw becomes: a process warning of this code, never a crash of the client. */
export const kListenerWarningCode = "EGAMEDETECTLISTENER";
