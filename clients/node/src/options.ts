// The options of startAgent, checked before anything is started: a value out of range is an
// InvalidArgumentError (EINVALIDARG), never a surprise later.

import { agentPath } from "./bundled.js";
import type { AgentProcess } from "./connection.js";
import { InvalidArgumentError } from "./errors.js";
import { kDefaultMaxLineBytes } from "./lines.js";
import { kDefaultRestartPolicy, type RestartPolicy } from "./policy.js";
import type { SavedSession } from "./session.js";
import { savedSessionProblem, toIdentities } from "./session-rules.js";

export interface AgentOptions {
  /**
   * The agent program: a path, never a shell string (spaces are fine). Left out: the agent
   * this package carries for the running platform (agentPath()).
   */
  command?: string | undefined;
  /** Arguments; the agent takes none itself, but e.g. `command: "wine", args: [exe]` runs the .exe under Wine. */
  args?: readonly string[] | undefined;
  cwd?: string | undefined;
  env?: NodeJS.ProcessEnv | undefined;
  /**
   * Starts the agent another way than spawning `command` (streams a test supplies, a launcher
   * of the host's own). Whatever it returns must hold the only write end of the agent's input.
   */
  launch?: (() => AgentProcess) | undefined;
  /** Switch detection on at start. Default false (the agent's own default). */
  detect?: boolean | undefined;
  /**
   * A session saved before a host restart (parseSession of what "save" gave); handed back with
   * its identities. It is pending until the agent's scans continue it or not.
   */
  resume?: SavedSession | undefined;
  /** Deadline for "hello" after each start. Default 10 s. */
  helloTimeoutMs?: number | undefined;
  /** How long shutdown() waits for the agent to exit before killing it. Default 5 s. */
  shutdownTimeoutMs?: number | undefined;
  /** Restart policy, or false to end with "exit" at the first unexpected exit. */
  restart?: Partial<RestartPolicy> | false | undefined;
  /** Longest line read from the agent; longer ones are dropped with an "error" event. Default 64 KiB. */
  maxLineBytes?: number | undefined;
}

/** The options with their defaults, checked. */
export interface ResolvedOptions {
  command: string;
  args: readonly string[];
  cwd: string | undefined;
  env: NodeJS.ProcessEnv | undefined;
  launch: (() => AgentProcess) | undefined;
  detect: boolean;
  resume: SavedSession | undefined;
  helloTimeoutMs: number;
  shutdownTimeoutMs: number;
  restart: RestartPolicy | false;
  maxLineBytes: number;
}

/** Longest wait a Node.js timer holds (about 24.8 days). */
const kMaxTimerMs = 2 ** 31 - 1;

/** Checks `options` and fills in the defaults; throws InvalidArgumentError naming the first bad value. */
export function resolveOptions(options: AgentOptions): ResolvedOptions {
  if (options === null || typeof options !== "object") throw new InvalidArgumentError("options must be an object");
  const { command, args = [], cwd, env, launch, detect = false, resume, restart } = options;
  if (launch !== undefined && typeof launch !== "function") throw new InvalidArgumentError("launch must be a function");
  if (command !== undefined && (typeof command !== "string" || (command === "" && launch === undefined))) {
    throw new InvalidArgumentError("command must name the agent program, or be left out for the agent this package carries");
  }
  if (!Array.isArray(args) || !args.every((arg) => typeof arg === "string")) {
    throw new InvalidArgumentError("args must be a list of texts");
  }
  if (cwd !== undefined && typeof cwd !== "string") throw new InvalidArgumentError("cwd must be a text");
  if (env !== undefined && (env === null || typeof env !== "object")) throw new InvalidArgumentError("env must be an object");
  if (typeof detect !== "boolean") throw new InvalidArgumentError("detect must be true or false");
  if (resume !== undefined) {
    const problem = savedSessionProblem(resume);
    if (problem) throw new InvalidArgumentError(`resume: ${problem}`);
  }
  const resolved: ResolvedOptions = {
    command: command ?? "",
    args,
    cwd,
    env,
    launch,
    detect,
    resume: resume && { ...resume, identities: resume.identities && toIdentities(resume.identities) },
    helloTimeoutMs: milliseconds("helloTimeoutMs", options.helloTimeoutMs, 10_000, 1),
    shutdownTimeoutMs: milliseconds("shutdownTimeoutMs", options.shutdownTimeoutMs, 5_000, 1),
    restart: restart === false ? false : restartPolicy(restart),
    maxLineBytes: integer("maxLineBytes", options.maxLineBytes, kDefaultMaxLineBytes, 1024, 2 ** 30),
  };
  // Only once every option is usable: the bundled agent, or NoAgentError (ENOAGENT) where the
  // package carries none.
  if (command === undefined && launch === undefined) resolved.command = agentPath();
  return resolved;
}

function restartPolicy(restart: Partial<RestartPolicy> | undefined): RestartPolicy {
  if (restart !== undefined && (restart === null || typeof restart !== "object")) {
    throw new InvalidArgumentError("restart must be a partial restart policy or false");
  }
  const given = restart ?? {};
  const policy: RestartPolicy = {
    initialDelayMs: milliseconds("restart.initialDelayMs", given.initialDelayMs, kDefaultRestartPolicy.initialDelayMs, 0),
    maxDelayMs: milliseconds("restart.maxDelayMs", given.maxDelayMs, kDefaultRestartPolicy.maxDelayMs, 0),
    rapidFailureMs: milliseconds("restart.rapidFailureMs", given.rapidFailureMs, kDefaultRestartPolicy.rapidFailureMs, 0),
    maxRapidFailures: integer("restart.maxRapidFailures", given.maxRapidFailures, kDefaultRestartPolicy.maxRapidFailures, 1, 1_000_000),
  };
  return policy;
}

function milliseconds(name: string, value: number | undefined, fallback: number, min: number): number {
  if (value === undefined) return fallback;
  if (typeof value !== "number" || !Number.isFinite(value) || value < min || value > kMaxTimerMs) {
    throw new InvalidArgumentError(`${name} must be a number of milliseconds from ${min} to ${kMaxTimerMs}, not ${String(value)}`);
  }
  return value;
}

function integer(name: string, value: number | undefined, fallback: number, min: number, max: number): number {
  if (value === undefined) return fallback;
  if (typeof value !== "number" || !Number.isInteger(value) || value < min || value > max) {
    throw new InvalidArgumentError(`${name} must be an integer from ${min} to ${max}, not ${String(value)}`);
  }
  return value;
}
