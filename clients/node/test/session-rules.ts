// The shared session-rule table (tests/host_rules/session_rules.json in the repository), which
// the C++ rules library's suite runs as well: a rule changed in one fails the other until it
// follows. The build copies it to test/fixtures/ of the package it tests.

import assert from "node:assert/strict";
import { existsSync, readFileSync } from "node:fs";
import { join } from "node:path";

import { parseJson } from "../dist/esm/json.js";
import { packageDir } from "./helpers.js";

export interface SessionCase {
  name: string;
  /** The saved form the host starts with, or null. */
  resume: string | null;
  /** [a line's name or a moment ("@lost", ...), the events it gives]. */
  steps: [string, string[]][];
  /** "current / pending / saved" after the last step. */
  end: string;
  /** The saved form's bytes after the last step, or null. */
  saved: string | null;
}

export interface RestartGroup {
  name: string;
  policy: "defaults" | { initialDelayMs: bigint; maxDelayMs: bigint; rapidFailureMs: bigint; maxRapidFailures: bigint };
  /** [rapid failures before (null: the count the row above left), ms the run lasted, decision]. */
  rows: [bigint | null, bigint, string][];
}

export interface SessionRules {
  lines: Record<string, string>;
  sessions: SessionCase[];
  restarts: RestartGroup[];
}

function tablePath(): string {
  const candidates = [
    join(packageDir, "test", "fixtures", "session_rules.json"),
    // Run from the sources (clients/node), without the build's copy.
    join(packageDir, "..", "..", "tests", "host_rules", "session_rules.json"),
  ];
  const found = candidates.find((path) => existsSync(path));
  assert.ok(found, `the session-rule table is in none of ${candidates.join(", ")}`);
  return found;
}

/** The table, read with the client's own JSON reader (integers exact). */
export function loadSessionRules(): SessionRules {
  const parsed = parseJson(readFileSync(tablePath(), "utf8"));
  assert.ok(parsed.ok, "the session-rule table is not JSON");
  return parsed.value as unknown as SessionRules;
}
