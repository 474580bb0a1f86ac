// Runs every case of hostile-cases.ts in a host process of its own: the host must not crash
// (no uncaught exception, no unhandled rejection), must log what the case expects, and must
// exit by itself after shutdown(). How long it lived after shutdown() is reported.

import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { join } from "node:path";
import { after, describe, it } from "node:test";

import { endProcess, packageDir, waitUntil } from "./helpers.js";
import { hostileCases } from "./hostile-cases.js";

const exitTimes: string[] = [];
after(() => {
  if (exitTimes.length) console.log(`# node exit after shutdown(), per case:\n${exitTimes.map((t) => `#   ${t}`).join("\n")}`);
});

describe("a hostile agent and hostile listeners cannot take the host down", () => {
  for (const c of hostileCases) {
    it(c.name, async (t) => {
      const child = spawn(process.execPath, ["--expose-gc", join(packageDir, "build-test", "hostile-host.js"), c.name], {
        stdio: ["ignore", "pipe", "pipe"],
      });
      let out = "";
      let err = "";
      t.after(async () => {
        await endProcess(child);
        // A process the agent itself started is the test's to end, not the client's.
        for (const [, pid] of out.matchAll(/grandchild (\d+)/g)) {
          try {
            process.kill(Number(pid), "SIGKILL");
          } catch {
            // already gone
          }
        }
      });
      child.stdout.on("data", (chunk: Buffer) => (out += chunk));
      child.stderr.on("data", (chunk: Buffer) => (err += chunk));
      // A deadline for the host to end by itself: nothing the client started may hold it.
      const code = await waitUntil("the host to exit by itself", () => child.exitCode ?? child.signalCode ?? undefined, 20_000).catch(
        (error: Error) => assert.fail(`${error.message}\n${out}\n${err}`),
      );
      const context = `\n--- log\n${out}--- standard error\n${err}`;
      assert.equal(code, 0, context);
      assert.doesNotMatch(err, /Unhandled|uncaught|TypeError|no transition/i, context);
      if (c.warns) assert.match(err, /EGAMEDETECTLISTENER/, context);
      else assert.equal(err, "", context);
      for (const pattern of c.expect) assert.match(out, pattern, context);
      for (const pattern of c.absent ?? []) assert.doesNotMatch(out, pattern, context);
      const exited = /node exited (\d+) ms after shutdown\(\)/.exec(out);
      assert.ok(exited, `the case marks its shutdown${context}`);
      exitTimes.push(`${exited[1].padStart(5)} ms  ${c.name}`);
      t.diagnostic(`node exited ${exited[1]} ms after shutdown()`);
    });
  }
});
