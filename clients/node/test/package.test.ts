// The package as a host gets it: the packed tarball installed into an empty project, loaded with
// require() and import(), each starting the native agent; and the CommonJS Electron main
// process of examples/ under plain Node with a stand-in for electron, against the real agent.

import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, symlinkSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { describe, it, type TestContext } from "node:test";

import { endProcess, FakeGames, packageDir, processGone, programs, report, underWine, waitUntil } from "./helpers.js";

const p = programs();
const skip = !p ? "GAMEDETECT_AGENT is not set" : underWine(p) ? "native agent only" : !p.fakegame ? "no fake game" : false;
const npm = process.platform === "win32" ? "npm.cmd" : "npm";

function tempDir(t: TestContext): string {
  const dir = mkdtempSync(join(tmpdir(), "gamedetect-node-package-"));
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  return dir;
}

describe("the packed tarball", { skip }, () => {
  it("installs into an empty project; require() and import() both start the agent", async (t) => {
    const dir = tempDir(t);
    const [packed] = JSON.parse(
      execFileSync(npm, ["pack", "--json", "--ignore-scripts", "--pack-destination", dir], { cwd: packageDir, encoding: "utf8" }),
    ) as { filename: string; files: { path: string }[] }[];
    const files = packed!.files.map((f) => f.path);
    assert.deepEqual(files.filter((f) => f.endsWith(".map")), [], "no source maps without their sources");
    for (const f of ["dist/cjs/index.js", "dist/cjs/index.d.ts", "dist/cjs/package.json", "dist/esm/index.js", "dist/esm/index.d.ts"]) {
      assert.ok(files.includes(f), `${f} is in the tarball`);
    }
    const app = join(dir, "app");
    mkdirSync(app);
    writeFileSync(join(app, "package.json"), '{ "name": "app", "version": "1.0.0", "private": true }\n');
    execFileSync(npm, ["install", "--offline", "--no-audit", "--no-fund", join(dir, packed!.filename)], { cwd: app, stdio: "ignore" });
    const body = (load: string) =>
      `${load}.then(async ({ startAgent, AgentStartError }) => {
         const agent = await startAgent({ command: ${JSON.stringify(p!.agent)} });
         console.log(\`\${typeof AgentStartError} agent \${agent.pid > 0 ? "started" : "?"}: hello \${agent.hello.kind} protocol \${agent.hello.protocol}\`);
         console.log(\`exit \${(await agent.shutdown()).reason}\`);
       })`;
    const run = (args: string[]) => execFileSync(process.execPath, args, { cwd: app, encoding: "utf8", timeout: 30_000 });
    const required = run(["-e", `console.log(require.resolve("gamedetect-host")); ${body('Promise.resolve(require("gamedetect-host"))')}`]);
    const imported = run(["--input-type=module", "-e", body('import("gamedetect-host")')]);
    report(t, "require() from the tarball:", required);
    assert.match(required, /node_modules\/gamedetect-host\/dist\/cjs\/index\.js\nfunction agent started: hello hello protocol 1\nexit shutdown\n$/);
    assert.equal(imported, "function agent started: hello hello protocol 1\nexit shutdown\n");
  });
});

describe("examples/electron-main.cjs", { skip }, () => {
  /** Runs the example with the stand-in; `layout` says where its programs are. */
  function runExample(t: TestContext, root: string, env: Record<string, string>) {
    const child = spawn(process.execPath, [join(packageDir, "examples", "electron-main.cjs")], {
      env: { ...process.env, NODE_PATH: join(packageDir, "test", "fixtures", "electron-stand-in"), STAND_IN_USER_DATA: root, ...env },
      stdio: ["pipe", "pipe", "inherit"],
    });
    t.after(() => endProcess(child));
    const lines: Record<string, unknown>[] = [];
    let text = "";
    child.stdout.on("data", (chunk: Buffer) => {
      text += chunk;
      const parts = text.split("\n");
      text = parts.pop()!;
      lines.push(...parts.map((l) => JSON.parse(l) as Record<string, unknown>));
    });
    const wait = (what: string, test: (l: Record<string, unknown>) => boolean) =>
      waitUntil(what, () => lines.find(test), 30_000);
    const invoke = async (channel: string) => {
      const from = lines.length;
      child.stdin.write(`invoke ${channel}\n`);
      return (await waitUntil(channel, () => lines.slice(from).find((l) => l["invoke"] === channel), 10_000))["result"] as Record<string, any>;
    };
    /** Asks for the state until it is `state`, with a deadline. */
    const stateIs = async (state: string) => {
      const deadline = Date.now() + 30_000;
      for (;;) {
        const answer = await invoke("gamedetect:current");
        if (answer["state"] === state) return answer;
        if (Date.now() > deadline) throw new Error(`state ${answer["state"]}, not ${state}`);
        await new Promise((resolve) => setTimeout(resolve, 100));
      }
    };
    return { child, lines, wait, invoke, stateIs };
  }

  /** Links the agent under test into `dir` under the name the example looks for. */
  function programsIn(dir: string): void {
    mkdirSync(dir, { recursive: true });
    symlinkSync(p!.agent, join(dir, "gamedetect"));
  }

  // [layout, environment of the stand-in, where the programs go (relative to the root), state reached]
  const layouts: [string, Record<string, string>, string | null, string][] = [
    ["development: bin/ beside the app", { STAND_IN_APP_PATH: "." }, "bin", "running"],
    ["packaged by electron-builder: resources/gamedetect/", { STAND_IN_PACKAGED: "1", STAND_IN_RESOURCES: "resources" }, "resources/gamedetect", "running"],
    ["packaged by Forge: resources/", { STAND_IN_PACKAGED: "1", STAND_IN_RESOURCES: "resources" }, "resources", "running"],
    ["a missing program: shown, not fatal", { STAND_IN_APP_PATH: "." }, null, "not started"],
  ];
  for (const [name, env, where, state] of layouts) {
    it(name, async (t) => {
      const root = tempDir(t);
      if (where) programsIn(join(root, where));
      const absolute = Object.fromEntries(Object.entries(env).map(([k, v]) => [k, k.endsWith("PACKAGED") ? v : join(root, v)]));
      const example = runExample(t, root, absolute);
      if (!where) await example.wait("the error in the window", (l) => l["send"] === "gamedetect:error");
      const settled = await example.stateIs(state);
      if (!where) assert.equal(settled.error.code, "ESPAWN");
      example.child.stdin.write("quit\n");
      await example.wait("the quit", (l) => l["quit"] === true);
      if (settled.pid) await waitUntil("the agent to end", () => (processGone(settled.pid) ? true : undefined), 10_000);
    });
  }

  it("a start reaches the window, the session is saved and resumed by the next run, quitting ends the agent", async (t) => {
    const root = tempDir(t);
    programsIn(join(root, "bin"));
    const games = new FakeGames(p!);
    t.after(() => games.close());
    await games.start("cs2.exe");
    const first = runExample(t, root, { STAND_IN_APP_PATH: root });
    const start = (await first.wait("a start in the window", (l) => l["send"] === "gamedetect:start"))["payload"] as Record<string, any>;
    assert.equal(start.session.displayName, "Counter-Strike 2");
    const file = join(root, "gamedetect-session.json");
    await waitUntil("the saved session", () => (existsSync(file) && readFileSync(file, "utf8").includes("identities") ? true : undefined), 30_000);
    const { pid } = await first.invoke("gamedetect:current");
    first.child.stdin.write("quit\n");
    const exit = (await first.wait("the exit in the window", (l) => l["send"] === "gamedetect:exit"))["payload"] as Record<string, any>;
    assert.equal(exit.reason, "shutdown");
    await first.wait("the quit", (l) => l["quit"] === true);
    await waitUntil("the agent to end", () => (processGone(pid) ? true : undefined), 10_000);

    const second = runExample(t, root, { STAND_IN_APP_PATH: root });
    const handedBack = await second.stateIs("running");
    assert.equal(handedBack.pending?.localSessionId ?? handedBack.current?.localSessionId, start.session.localSessionId);
    const continued = (await second.wait("the continued session in the window", (l) => l["send"] === "gamedetect:current"))["payload"] as Record<string, any>;
    assert.deepEqual([continued.cause, continued.current.localSessionId], ["continued", start.session.localSessionId]);
    assert.equal((await second.invoke("gamedetect:current")).current.localSessionId, start.session.localSessionId);
    second.child.stdin.write("quit\n");
    await second.wait("the quit", (l) => l["quit"] === true);
    assert.equal(second.lines.some((l) => l["send"] === "gamedetect:start"), false, "no second start");
  });
});

describe("examples/electron-main.cjs after a give-up", { skip }, () => {
  it("the window is told the state and the lost session; a retry continues the session", async (t) => {
    const root = tempDir(t);
    mkdirSync(join(root, "bin"));
    symlinkSync(p!.agent, join(root, "bin", "gamedetect"));
    const games = new FakeGames(p!);
    t.after(() => games.close());
    await games.start("cs2.exe");
    const child = spawn(process.execPath, [join(packageDir, "examples", "electron-main.cjs")], {
      env: { ...process.env, NODE_PATH: join(packageDir, "test", "fixtures", "electron-stand-in"), STAND_IN_USER_DATA: root, STAND_IN_APP_PATH: root },
      stdio: ["pipe", "pipe", "inherit"],
    });
    t.after(() => endProcess(child));
    const lines: Record<string, any>[] = [];
    let text = "";
    child.stdout.on("data", (chunk: Buffer) => {
      text += chunk;
      const parts = text.split("\n");
      text = parts.pop()!;
      lines.push(...parts.map((l) => JSON.parse(l) as Record<string, any>));
    });
    const sent = (channel: string, test: (payload: any) => boolean = () => true) => (l: Record<string, any>) =>
      l["send"] === `gamedetect:${channel}` && test(l["payload"]);
    const wait = (what: string, test: (l: Record<string, any>) => boolean, from = 0) =>
      waitUntil(what, () => lines.slice(from).find(test), 60_000);
    const invoke = async (channel: string) => {
      const from = lines.length;
      child.stdin.write(`invoke ${channel}\n`);
      return (await waitUntil(channel, () => lines.slice(from).find((l) => l["invoke"] === channel), 30_000))["result"];
    };

    const started = (await wait("the game in the window", sent("current", (e) => e.cause === "started")))["payload"];
    const id = started.current.localSessionId;
    const file = join(root, "gamedetect-session.json");
    await waitUntil("the saved session", () => (existsSync(file) && readFileSync(file, "utf8").includes(id) ? true : undefined), 30_000);
    // Kill every agent the client starts until it gives up (5 failures within a minute).
    let killed = 0;
    await waitUntil(
      "the give-up",
      () => lines.find(sent("exit")) ?? undefined,
      60_000,
      async () => {
        const { state, pid } = await invoke("gamedetect:current");
        if (state === "running" && pid && !processGone(pid)) {
          process.kill(pid, "SIGKILL");
          killed++;
        }
      },
      100,
    );
    const gaveUp = lines.find(sent("exit"))!["payload"];
    assert.equal(gaveUp.reason, "gave-up");
    assert.equal(gaveUp.session.localSessionId, id);
    assert.ok(lines.some(sent("state", (e) => e.state === "exited")), "the window is told the client gave up");
    assert.ok(lines.some(sent("current", (e) => e.cause === "lost" && e.current === null)), "and that nothing is known to be played");
    assert.equal((await invoke("gamedetect:current")).state, "exited");

    const from = lines.length;
    const retried = await invoke("gamedetect:retry");
    assert.equal(retried.state, "running");
    const continued = (await wait("the continued session", sent("current", (e) => e.cause === "continued"), from))["payload"];
    assert.equal(continued.current.localSessionId, id);
    report(t, `after ${killed} kills, the window got:`, lines.filter((l) => l["send"] === "gamedetect:current" || l["send"] === "gamedetect:state" || l["send"] === "gamedetect:exit").map((l) => JSON.stringify(l)).join("\n"));
    child.stdin.write("quit\n");
    await wait("the quit", (l) => l["quit"] === true);
  });
});

describe("README", () => {
  // The client's README and the project's own (when the test run names it) show the example
  // these tests run, as it stands.
  const readmes = [join(packageDir, "README.md"), process.env["GAMEDETECT_PROJECT_README"]].filter(
    (path): path is string => Boolean(path),
  );
  for (const path of readmes) {
    it(`${path} shows examples/quick-start.mjs as it is (the file the tests run)`, () => {
      const readme = readFileSync(path, "utf8");
      assert.ok(readme.includes("```js\n" + readFileSync(join(packageDir, "examples", "quick-start.mjs"), "utf8") + "```\n"));
    });
  }
});

describe("examples/quick-start.mjs", { skip }, () => {
  it("first run starts a session and saves it; the next run continues it (a stop with no start)", async (t) => {
    const dir = tempDir(t);
    symlinkSync(p!.agent, join(dir, "gamedetect"));
    const games = new FakeGames(p!);
    t.after(() => games.close());
    const cs2 = await games.start("cs2.exe");
    const run = () => {
      const child = spawn(process.execPath, [join(packageDir, "examples", "quick-start.mjs")], { cwd: dir, stdio: ["ignore", "pipe", "inherit"] });
      t.after(() => endProcess(child));
      let out = "";
      child.stdout.on("data", (chunk: Buffer) => (out += chunk));
      return { child, output: () => out };
    };
    const first = run();
    const started = await waitUntil("a start", () => /start Counter-Strike 2 \((cs2-\d+)\)\n/.exec(first.output()) ?? undefined, 30_000);
    const file = join(dir, "session.json");
    await waitUntil("the saved session", () => (existsSync(file) && readFileSync(file, "utf8").includes(`"pid":${cs2.pid}`) ? true : undefined), 30_000);
    first.child.kill("SIGINT");
    await waitUntil("the first run to end", () => first.child.exitCode ?? undefined, 15_000);
    assert.match(first.output(), /exit shutdown: the agent exited with code 0\n$/);

    const second = run();
    await waitUntil("the session continued", () => (second.output().includes(`continued Counter-Strike 2 (${started[1]})\n`) ? true : undefined), 30_000);
    await games.stop(cs2);
    await waitUntil("the stop", () => (second.output().includes("stop Counter-Strike 2 (agent)\n") ? true : undefined), 30_000);
    assert.doesNotMatch(second.output(), /start/, `resumed ${started[1]}, no new start`);
    second.child.kill("SIGINT");
    await waitUntil("the second run to end", () => second.child.exitCode ?? undefined, 15_000);
    report(t, "the second run:", second.output());
  });
});
