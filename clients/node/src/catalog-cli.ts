#!/usr/bin/env node
// `npx gamedetect-catalog ...`: runs the gamedetect-catalog this package carries for the
// running platform, with the same arguments and standard streams; ends with its exit code, or
// by the signal that ended it.

import { spawn } from "node:child_process";

import { bundledProgramPath } from "./bundled.js";

/** What a shell answers for a command it cannot run. */
const kCannotRun = 127;

function fail(message: string): never {
  process.stderr.write(`gamedetect-catalog: ${message}\n`);
  process.exit(kCannotRun);
}

let program = "";
try {
  program = bundledProgramPath("gamedetect-catalog");
} catch (error) {
  fail(error instanceof Error ? error.message : String(error));
}
const child = spawn(program, process.argv.slice(2), { stdio: "inherit", windowsHide: true });
// A signal meant for this command goes to the program, which decides how to end.
const forwarded = ["SIGINT", "SIGTERM", "SIGHUP"] as const;
const forward = (signal: NodeJS.Signals) => child.kill(signal);
for (const signal of forwarded) process.on(signal, forward);
child.on("error", (error) => fail(`${program} cannot be run: ${error.message}`));
child.on("exit", (code, signal) => {
  if (signal) {
    for (const s of forwarded) process.off(s, forward);
    process.kill(process.pid, signal);
    return;
  }
  process.exit(code ?? kCannotRun);
});
