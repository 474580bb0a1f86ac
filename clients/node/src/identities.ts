// Learns the identities (pid, raw creation time) of a game's running processes for a resume:
// from gamedetect-scan's output, or from the host's own callback.

import { spawn, type ChildProcess } from "node:child_process";

import { IdentityLookupError, InvalidArgumentError } from "./errors.js";
import { parseJson } from "./json.js";
import { isPid, isU64 } from "./integers.js";
import { LineFramer } from "./lines.js";
import type { ProcessIdentity } from "./messages.js";

/**
 * An identity as a host may give it. `created` is best a bigint or a decimal string: a number
 * is accepted only while it is a safe integer (a Windows FILETIME never is).
 */
export interface IdentityInput {
  pid: number | bigint;
  created: bigint | string | number;
}

/** The host's own way to learn identities, instead of running gamedetect-scan. */
export type IdentitiesCallback = (gameId: string) => Promise<readonly IdentityInput[]> | readonly IdentityInput[];

/** Turns host-given identities into exact ones; throws InvalidArgumentError for an unusable value. */
export function normalizeIdentities(inputs: readonly IdentityInput[]): ProcessIdentity[] {
  const seen = new Set<string>();
  const out: ProcessIdentity[] = [];
  for (const input of inputs) {
    if (!isPid(input.pid)) throw new InvalidArgumentError(`pid ${String(input.pid)} is not a process id`);
    const pid = Number(input.pid);
    const created = toCreated(input.created);
    const key = `${pid}:${created}`;
    if (seen.has(key)) continue;
    seen.add(key);
    out.push({ pid, created });
  }
  return out;
}

function toCreated(value: bigint | string | number): bigint {
  let created: bigint | undefined;
  if (typeof value === "bigint") created = value;
  else if (typeof value === "string" && /^(0|[1-9][0-9]*)$/.test(value)) created = BigInt(value);
  else if (typeof value === "number" && Number.isSafeInteger(value)) created = BigInt(value);
  if (!isU64(created)) {
    throw new InvalidArgumentError(
      `created ${String(value)} is not an exact unsigned 64-bit integer (give a bigint or decimal digits)`,
    );
  }
  return created;
}

/** Running lookups, so that shutdown can end them. */
export class ScanRunner {
  private readonly running = new Set<ChildProcess>();

  constructor(private readonly windowsHide = true) {}

  /**
   * Runs the scan program once (`command[0]` with the rest as arguments, no shell) and returns
   * the identities of `gameId`'s processes, in the program's order. Rejects with
   * IdentityLookupError if it cannot run, exits with another code than 0, writes a line that is
   * not a scan record, or outlives `timeoutMs`.
   */
  scan(command: readonly string[], gameId: string, timeoutMs: number): Promise<ProcessIdentity[]> {
    const [program, ...args] = command;
    if (!program) return Promise.reject(new IdentityLookupError("scanCommand is empty"));
    return new Promise((resolve, reject) => {
      let settled = false;
      let stderr = "";
      const found: ProcessIdentity[] = [];
      let bad: string | undefined;
      const framer = new LineFramer();
      const child = spawn(program, args, { stdio: ["ignore", "pipe", "pipe"], windowsHide: this.windowsHide });
      this.running.add(child);
      const finish = (error?: IdentityLookupError) => {
        if (settled) return;
        settled = true;
        clearTimeout(timer);
        this.running.delete(child);
        if (error) reject(error);
        else resolve(found);
      };
      const timer = setTimeout(() => {
        child.kill("SIGKILL");
        finish(new IdentityLookupError(`${program} did not finish within ${timeoutMs} ms`));
      }, timeoutMs);
      const take = (lines: ReturnType<LineFramer["push"]>) => {
        for (const item of lines) {
          if (bad !== undefined) return;
          if (item.kind !== "line") {
            bad = `${item.kind} output`;
            return;
          }
          const record = readScanRecord(item.text);
          if (typeof record === "string") bad = `${record}: ${item.text.slice(0, 200)}`;
          else if (record.gameId === gameId) found.push({ pid: record.pid, created: record.created });
        }
      };
      child.stdout!.on("data", (chunk: Buffer) => take(framer.push(chunk)));
      child.stderr!.on("data", (chunk: Buffer) => {
        stderr = (stderr + chunk.toString("utf8")).slice(-2000);
      });
      child.on("error", (error) =>
        finish(new IdentityLookupError(`cannot run ${program}: ${error.message}`, { cause: error })),
      );
      child.on("close", (code, signal) => {
        take(framer.end());
        if (code !== 0) {
          const how = signal ? `was ended by ${signal}` : `exited with code ${code}`;
          finish(new IdentityLookupError(`${program} ${how}${stderr ? `: ${stderr.trim()}` : ""}`));
        } else if (bad !== undefined) {
          finish(new IdentityLookupError(`${program} wrote ${bad}`));
        } else {
          finish();
        }
      });
    });
  }

  /** Ends every lookup still running. */
  killAll(): void {
    for (const child of this.running) child.kill("SIGKILL");
  }
}

/** One line of gamedetect-scan: the keys a resume needs, read exactly; or why it is not one. */
export function readScanRecord(text: string): { gameId: string; pid: number; created: bigint } | string {
  const parsed = parseJson(text);
  if (!parsed.ok) return `not JSON (${parsed.error})`;
  const value = parsed.value;
  if (value === null || typeof value !== "object" || Array.isArray(value)) return "not a JSON object";
  const { gameId, pid, created } = value as Record<string, unknown>;
  if (typeof gameId !== "string") return 'no text "gameId"';
  if (typeof pid !== "bigint" || !isPid(pid)) return 'no usable "pid"';
  if (!isU64(created)) return 'no usable "created"';
  return { gameId, pid: Number(pid), created };
}
