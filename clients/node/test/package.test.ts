// The package as a host gets it: the tarball CTest packed with the programs (clients/node/pack.cmake),
// installed once into an empty project with no compiler and no CMake on PATH, and every case run
// from there: what it holds, the quick start and require()/import() with no `command`, where
// agentPath() points for each platform, `npx gamedetect-catalog`, one version everywhere, and
// the Electron example (main process, preload script and page) under plain Node with a
// stand-in for the electron calls, against the bundled agent.

import assert from "node:assert/strict";
import { execFileSync, spawn, spawnSync } from "node:child_process";
import { cpSync, existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync, symlinkSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { delimiter, join } from "node:path";
import { after, before, describe, it, type TestContext } from "node:test";

import { endProcess, FakeGames, packageDir, processGone, programs, report, underWine, waitUntil } from "./helpers.js";

const p = programs();
const tarball = process.env["GAMEDETECT_PACKAGE_TARBALL"];
const version = process.env["GAMEDETECT_VERSION"];
const platforms = (process.env["GAMEDETECT_PACKED_PLATFORMS"] ?? "").split(",").filter(Boolean);
// The Windows programs run under Wine where the test run has a prefix.
const wine = process.env["WINEPREFIX"] && process.env["GAMEDETECT_WINE"];
const skip = !tarball
  ? "GAMEDETECT_PACKAGE_TARBALL is not set (CTest packs the package first)"
  : !p || underWine(p) || !p.fakegame
    ? "native agent and fake game only"
    : process.platform !== "linux" || process.arch !== "x64"
      ? "the packed programs run on linux-x64"
      : false;
const npmCli = spawnSync("sh", ["-c", "command -v npm"], { encoding: "utf8" }).stdout.trim();
const npxCli = spawnSync("sh", ["-c", "command -v npx"], { encoding: "utf8" }).stdout.trim();

/** Programs a source build needs; none of them may be on the PATH the installed package runs with. */
const kToolchain = ["cc", "c++", "gcc", "g++", "clang", "cmake", "make", "ninja", "x86_64-w64-mingw32-g++-posix"];

function tempDir(t: TestContext | { after: (fn: () => void) => void }): string {
  const dir = mkdtempSync(join(tmpdir(), "gamedetect-node-package-"));
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  return dir;
}

/** The installed package, shared by every case below. */
interface Installed {
  root: string;
  app: string;
  pkg: string;
  /** The environment of a host with node and npm alone on PATH (and sh, which npx runs commands with). */
  env: NodeJS.ProcessEnv;
}

function install(root: string): Installed {
  const bin = join(root, "bin");
  mkdirSync(bin);
  symlinkSync(process.execPath, join(bin, "node"));
  symlinkSync(npmCli, join(bin, "npm"));
  symlinkSync(npxCli, join(bin, "npx"));
  symlinkSync("/bin/sh", join(bin, "sh"));
  const env = { ...process.env, PATH: bin, npm_config_update_notifier: "false" };
  const app = join(root, "app");
  mkdirSync(app);
  writeFileSync(join(app, "package.json"), '{ "name": "app", "version": "1.0.0", "private": true }\n');
  execFileSync(join(bin, "npm"), ["install", "--offline", "--no-audit", "--no-fund", tarball!], { cwd: app, env, stdio: "ignore" });
  return { root, app, pkg: join(app, "node_modules", "gamedetect-host"), env };
}

/** Every file under `dir`, relative to it, with "/" between folders. */
function filesUnder(dir: string, prefix = ""): string[] {
  return readdirSync(dir, { withFileTypes: true }).flatMap((e) =>
    e.isDirectory() ? filesUnder(join(dir, e.name), `${prefix}${e.name}/`) : [`${prefix}${e.name}`],
  );
}

describe("the packed package, installed with npm alone", { skip }, () => {
  let it_: Installed;
  const cleanups: (() => void)[] = [];
  before(() => {
    it_ = install(tempDir({ after: (fn: () => void) => cleanups.push(fn) }));
  });
  after(() => cleanups.forEach((fn) => fn()));

  const node = (args: string[], options: { cwd?: string; input?: string } = {}) =>
    spawnSync(process.execPath, args, { cwd: it_.app, env: it_.env, encoding: "utf8", timeout: 60_000, ...options });

  it("needs no compiler: none is on the PATH it runs with", () => {
    for (const tool of kToolchain) {
      assert.equal(it_.env["PATH"]!.split(delimiter).some((dir) => existsSync(join(dir, tool))), false, tool);
    }
  });

  it("holds the programs of each platform, the examples the README names, the licence and the notices", (t) => {
    const files = filesUnder(it_.pkg);
    const size = statSync(tarball!).size;
    report(t, `${tarball} (${(size / 1024).toFixed(0)} KiB), installed:`, files.filter((f) => !f.startsWith("dist/")).join("\n"));
    assert.deepEqual(files.filter((f) => f.endsWith(".map")), [], "no source maps without their sources");
    for (const f of ["dist/cjs/index.js", "dist/cjs/index.d.ts", "dist/cjs/package.json", "dist/esm/index.js", "dist/esm/index.d.ts", "dist/cjs/catalog-cli.js"]) {
      assert.ok(files.includes(f), `${f} is in the package`);
    }
    for (const platform of platforms) {
      const exe = platform.startsWith("win32") ? ".exe" : "";
      for (const program of ["gamedetect", "gamedetect-catalog", "gamedetect-fakegame"]) {
        const path = `programs/${platform}/${program}${exe}`;
        assert.ok(files.includes(path), `${path} is in the package`);
        if (!exe) assert.ok(statSync(join(it_.pkg, path)).mode & 0o100, `${path} is executable`);
      }
    }
    assert.deepEqual(files.filter((f) => f.startsWith("programs/")).length, platforms.length * 3, "the programs and nothing else");
    // The examples as they are in the sources, and every one the README names.
    const examples = filesUnder(join(packageDir, "examples"), "examples/");
    assert.deepEqual(files.filter((f) => f.startsWith("examples/")).sort(), examples.sort());
    const named = readFileSync(join(it_.pkg, "README.md"), "utf8").match(/examples\/[\w./-]+\.(?:mjs|cjs|js|html)/g) ?? [];
    assert.ok(named.length > 0);
    for (const example of named) assert.ok(files.includes(example), `${example}, which the README names, is in the package`);
    // gamedetect's licence, and the note that says which text covers what, naming every text there.
    assert.match(readFileSync(join(it_.pkg, "LICENSE"), "utf8"), /^MIT License\n\nCopyright \(c\) \d{4} The gamedetect developers\n/);
    const note = readFileSync(join(it_.pkg, "licenses", "README.md"), "utf8");
    const texts = files.filter((f) => f.startsWith("licenses/") && f.endsWith(".txt"));
    assert.ok(texts.length >= 7, "the notices of both platforms' programs");
    for (const text of texts) assert.ok(note.includes("`" + text.slice("licenses/".length) + "`"), `the note names ${text}`);
  });

  it("has one version: the project's, the package's and its lockfile's, and the programs' --version", () => {
    const installed = JSON.parse(readFileSync(join(it_.pkg, "package.json"), "utf8")) as { version: string };
    const lock = JSON.parse(readFileSync(join(packageDir, "package-lock.json"), "utf8")) as { version: string; packages: Record<string, { version: string }> };
    assert.deepEqual([installed.version, lock.version, lock.packages[""]!.version], [version, version, version]);
    for (const program of ["gamedetect-catalog", "gamedetect-fakegame"]) {
      const run = spawnSync(join(it_.pkg, "programs", "linux-x64", program), ["--version"], { encoding: "utf8" });
      assert.deepEqual([run.status, run.stdout], [0, `${program} ${version}\n`]);
    }
  });

  it("require() and import() start the bundled agent with no command", (t) => {
    const body = (load: string) =>
      `${load}.then(async ({ startAgent, agentPath }) => {
         const agent = await startAgent({});
         console.log(\`\${agentPath()}: hello protocol \${agent.hello.protocol}\`);
         console.log(\`exit \${(await agent.shutdown()).reason}\`);
       })`;
    const required = node(["-e", body('Promise.resolve(require("gamedetect-host"))')]);
    const imported = node(["--input-type=module", "-e", body('import("gamedetect-host")')]);
    report(t, "require() from the installed package:", required.stdout + required.stderr);
    const expected = `${join(it_.pkg, "programs", "linux-x64", "gamedetect")}: hello protocol 1\nexit shutdown\n`;
    assert.equal(required.stdout, expected);
    assert.equal(imported.stdout, expected);
  });

  it("examples/quick-start.mjs as it stands: a session started and saved, continued by the next run", async (t) => {
    const dir = tempDir(t);
    const games = new FakeGames(p!);
    t.after(() => games.close());
    const cs2 = await games.start("cs2.exe");
    const run = () => {
      const child = spawn(process.execPath, [join(it_.pkg, "examples", "quick-start.mjs")], { cwd: dir, env: it_.env, stdio: ["ignore", "pipe", "inherit"] });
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
    report(t, "the first run:", first.output());

    const second = run();
    await waitUntil("the session continued", () => (second.output().includes(`continued Counter-Strike 2 (${started[1]})\n`) ? true : undefined), 30_000);
    await games.stop(cs2);
    await waitUntil("the stop", () => (second.output().includes("stop Counter-Strike 2 (agent)\n") ? true : undefined), 30_000);
    assert.doesNotMatch(second.output(), /start/, `resumed ${started[1]}, no new start`);
    second.child.kill("SIGINT");
    await waitUntil("the second run to end", () => second.child.exitCode ?? undefined, 15_000);
    report(t, "the second run:", second.output());
  });

  it("agentPath() and startAgent() with no command, by platform, and from app.asar inside Electron", () => {
    // The package as Electron packs it: inside app.asar, with the programs unpacked beside it.
    const asar = join(it_.root, "resources", "app.asar");
    cpSync(it_.pkg, join(asar, "node_modules", "gamedetect-host"), { recursive: true });
    symlinkSync(asar, join(it_.root, "resources", "app.asar.unpacked"));
    // [platform, arch, inside Electron, where agentPath() points (or the error's code)]
    const rows: [string, string, boolean, string][] = [
      ["win32", "x64", false, "programs/win32-x64/gamedetect.exe"],
      ["linux", "x64", false, "programs/linux-x64/gamedetect"],
      ["darwin", "arm64", false, "ENOAGENT"],
      ["linux", "arm64", false, "ENOAGENT"],
      ["win32", "ia32", false, "ENOAGENT"],
      ["linux", "x64", true, "app.asar.unpacked/node_modules/gamedetect-host/programs/linux-x64/gamedetect"],
    ].filter(([platform, arch, , expected]) => expected === "ENOAGENT" || platforms.includes(`${platform}-${arch}`)) as never;
    // Each row in a host whose process.platform and process.arch say so; spawn counts its calls.
    const script = `
      const childProcess = require("node:child_process");
      let spawned = 0;
      const spawn = childProcess.spawn;
      childProcess.spawn = (...args) => (spawned++, spawn(...args));
      const [platform, arch, electron, from] = JSON.parse(process.argv[1]);
      Object.defineProperty(process, "platform", { value: platform });
      Object.defineProperty(process, "arch", { value: arch });
      if (electron) Object.defineProperty(process.versions, "electron", { value: "30.0.0", enumerable: true });
      const { agentPath, startAgent } = require(from);
      let path;
      try { path = agentPath(); } catch (error) { path = error.code + ": " + error.message; }
      startAgent({ helloTimeoutMs: 1 }).then(
        (agent) => agent.shutdown().then(() => "started"),
        (error) => error.code,
      ).then((start) => console.log(JSON.stringify({ path, start, spawned })));
    `;
    for (const [platform, arch, electron, expected] of rows) {
      const from = electron ? join(asar, "node_modules", "gamedetect-host") : "gamedetect-host";
      const run = node(["-e", script, JSON.stringify([platform, arch, electron, from])]);
      const line = run.stdout.trim().split("\n").pop() ?? "";
      assert.ok(line.startsWith("{"), `${platform}-${arch}: ${run.stdout}${run.stderr}`);
      const result = JSON.parse(line) as { path: string; start: string; spawned: number };
      if (expected === "ENOAGENT") {
        assert.match(result.path, /^ENOAGENT: gamedetect-host carries gamedetect for linux-x64 and win32-x64, not for \S+: pass `command`/);
        assert.deepEqual([result.start, result.spawned], ["ENOAGENT", 0], `${platform}-${arch}: rejected before anything is spawned`);
      } else {
        assert.ok(result.path.endsWith(expected) && result.path.startsWith("/"), `${platform}-${arch}: ${result.path}`);
        // Only this machine's own agent can start; the .exe is spawned and fails its start.
        assert.equal(result.spawned, 1, `${platform}-${arch}: one spawn`);
      }
    }
  });

  describe("npx gamedetect-catalog", () => {
    let dir = "";
    const product = { catalogVersion: 42, games: [{ gameId: "acme-quest", displayName: "ACME Quest", executableNames: ["acmequest.exe"] }] };
    before(() => {
      dir = join(it_.root, "catalogs");
      mkdirSync(dir);
      writeFileSync(join(dir, "product.json"), JSON.stringify(product, null, 2));
      writeFileSync(join(dir, "warned.json"), JSON.stringify({ ...product, games: [...product.games, { ...product.games[0], gameId: "acme-quest-2" }] }));
      writeFileSync(join(dir, "broken.json"), '{"catalogVersion": 42, "games": [}');
    });
    const npx = (args: string[]) => spawnSync(join(it_.root, "bin", "npx"), ["--offline", "gamedetect-catalog", ...args], { cwd: it_.app, env: it_.env, encoding: "utf8", timeout: 60_000 });
    const direct = (args: string[]) => spawnSync(join(it_.pkg, "programs", "linux-x64", "gamedetect-catalog"), args, { cwd: it_.app, encoding: "utf8", timeout: 60_000 });

    it("runs the bundled tool with its arguments, exit code and output unchanged", () => {
      // [arguments, exit code]
      const rows: [string[], number][] = [
        [["--version"], 0],
        [["check", "../catalogs/product.json"], 0],
        [["check", "--strict", "../catalogs/warned.json"], 1],
        [["check", "../catalogs/broken.json"], 1],
        [["no-such-command"], 2],
      ];
      for (const [args, status] of rows) {
        const wrapped = npx(args);
        const expected = direct(args);
        assert.deepEqual(
          { status: wrapped.status, stdout: wrapped.stdout, stderr: wrapped.stderr },
          { status, stdout: expected.stdout, stderr: expected.stderr },
          args.join(" "),
        );
      }
    });

    it("embeds a product's catalog into the bundled agents: each copy says hello with its catalogVersion", (t) => {
      // [platform, the copy, how it is run]
      const rows: [string, string, (copy: string) => { command: string; args: string[] }][] = [
        ["linux-x64", "product-agent", (copy) => ({ command: copy, args: [] })],
      ];
      if (platforms.includes("win32-x64") && wine) rows.push(["win32-x64", "product-agent.exe", (copy) => ({ command: wine, args: [copy] })]);
      else t.diagnostic("the Windows copy is not run: no Wine prefix (WINEPREFIX) or no Windows programs");
      for (const [platform, name, runner] of rows) {
        const [system, arch] = platform.split("-");
        const agent = JSON.parse(node(["-p", `JSON.stringify(require("gamedetect-host").agentPath(${JSON.stringify(system)}, ${JSON.stringify(arch)}))`]).stdout) as string;
        const copy = join(dir, name);
        const embedded = npx(["embed", "../catalogs/product.json", agent, "-o", copy]);
        assert.equal(embedded.status, 0, embedded.stderr);
        const { command, args } = runner(copy);
        const run = spawnSync(command, args, { input: '{"kind":"shutdown"}\n', encoding: "utf8", timeout: 120_000 });
        report(t, `npx gamedetect-catalog embed ../catalogs/product.json ${agent} -o ${copy}, then ${[command, ...args].join(" ")}:`, run.stdout);
        assert.equal(run.stdout.split(/\r?\n/)[0], '{"catalogVersion":42,"kind":"hello","protocol":1,"v":1}', platform);
      }
    });
  });

  describe("examples/electron/ (main process, preload script and page) with a stand-in for electron", () => {
    /** Runs the example's main process with the stand-in; `preload` is a script node loads first. */
    function runExample(t: TestContext, userData: string, preload?: string) {
      const child = spawn(process.execPath, [...(preload ? ["-r", preload] : []), join(it_.pkg, "examples", "electron", "main.cjs")], {
        cwd: it_.app,
        env: { ...it_.env, NODE_PATH: join(packageDir, "test", "fixtures", "electron-stand-in"), STAND_IN_USER_DATA: userData },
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
      const wait = (what: string, test: (l: Record<string, any>) => boolean, from = 0, timeoutMs = 60_000) =>
        waitUntil(
          what,
          () => {
            const found = lines.slice(from).find(test);
            if (!found && child.exitCode !== null) throw new Error(`the example ended (${child.exitCode}) before ${what}`);
            return found;
          },
          timeoutMs,
        );
      const ask = async (line: string, answer: (l: Record<string, any>) => boolean) => {
        const from = lines.length;
        child.stdin.write(`${line}\n`);
        return wait(line, answer, from, 30_000);
      };
      const invoke = async (channel: string) => (await ask(`invoke ${channel}`, (l) => l["invoke"] === channel))["result"] as Record<string, any>;
      /** What the page shows, once `test` holds for it (asked again until the deadline). */
      const page = async (what: string, test: (view: Record<string, { text: string; hidden: boolean }>) => boolean) => {
        let view: Record<string, any> = {};
        const deadline = Date.now() + 60_000;
        for (;;) {
          view = (await ask("page", (l) => "page" in l))["page"];
          if (test(view)) return view;
          if (Date.now() > deadline) throw new Error(`the page never showed ${what}: ${JSON.stringify(view)}`);
          await new Promise((resolve) => setTimeout(resolve, 100));
        }
      };
      const sent = (channel: string, test: (payload: any) => boolean = () => true) => (l: Record<string, any>) =>
        l["send"] === `gamedetect:${channel}` && test(l["payload"]);
      const quit = async () => {
        child.stdin.write("quit\n");
        await wait("the quit", (l) => l["quit"] === true);
      };
      return { child, lines, wait, invoke, page, sent, quit };
    }

    it("the page shows the game and the state; the session is saved, continued by the next run; quitting ends the agent", async (t) => {
      const root = tempDir(t);
      const games = new FakeGames(p!);
      t.after(() => games.close());
      await games.start("cs2.exe");
      const first = runExample(t, root);
      const start = (await first.wait("a start in the window", first.sent("start")))["payload"];
      assert.equal(start.session.displayName, "Counter-Strike 2");
      const shown = await first.page("the game", (v) => v["game"]!.text === "Playing Counter-Strike 2");
      assert.deepEqual([shown["state"]!.text, shown["retry"]!.hidden, shown["problem"]!.hidden], ["running", true, true]);
      const file = join(root, "gamedetect-session.json");
      await waitUntil("the saved session", () => (existsSync(file) && readFileSync(file, "utf8").includes("identities") ? true : undefined), 30_000);
      const { pid } = await first.invoke("gamedetect:current");
      await first.quit();
      assert.equal(first.lines.find(first.sent("exit"))?.["payload"].reason, "shutdown");
      await waitUntil("the agent to end", () => (processGone(pid) ? true : undefined), 10_000);

      const second = runExample(t, root);
      const continued = (await second.wait("the continued session", second.sent("current", (e) => e.cause === "continued")))["payload"];
      assert.equal(continued.current.localSessionId, start.session.localSessionId);
      await second.page("the continued game", (v) => v["game"]!.text === "Playing Counter-Strike 2");
      await second.quit();
      assert.equal(second.lines.some(second.sent("start")), false, "no second start");
    });

    it("after a give-up the page shows why and a retry; the retry continues the session", async (t) => {
      const root = tempDir(t);
      const games = new FakeGames(p!);
      t.after(() => games.close());
      await games.start("cs2.exe");
      const example = runExample(t, root);
      const started = (await example.wait("the game in the window", example.sent("current", (e) => e.cause === "started")))["payload"];
      const id = started.current.localSessionId;
      const file = join(root, "gamedetect-session.json");
      await waitUntil("the saved session", () => (existsSync(file) && readFileSync(file, "utf8").includes(id) ? true : undefined), 30_000);
      // Kill every agent the client starts until it gives up (5 failures within a minute).
      let killed = 0;
      await waitUntil(
        "the give-up",
        () => example.lines.find(example.sent("exit")) ?? undefined,
        60_000,
        async () => {
          const { state, pid } = await example.invoke("gamedetect:current");
          if (state === "running" && pid && !processGone(pid)) {
            process.kill(pid, "SIGKILL");
            killed++;
          }
        },
        100,
      );
      const gaveUp = example.lines.find(example.sent("exit"))!["payload"];
      assert.deepEqual([gaveUp.reason, gaveUp.session.localSessionId], ["gave-up", id]);
      assert.ok(example.lines.some(example.sent("current", (e) => e.cause === "lost" && e.current === null)), "nothing is known to be played");
      const stopped = await example.page("the give-up", (v) => !v["retry"]!.hidden);
      assert.deepEqual([stopped["game"]!.text, stopped["state"]!.text], ["Nothing is being played", "exited"]);
      assert.match(stopped["problem"]!.text, /^Detection stopped: .* \(gave-up\)$/);

      const from = example.lines.length;
      example.child.stdin.write("click retry\n");
      const continued = (await example.wait("the continued session", example.sent("current", (e) => e.cause === "continued"), from))["payload"];
      assert.equal(continued.current.localSessionId, id);
      const back = await example.page("the game again", (v) => v["game"]!.text === "Playing Counter-Strike 2");
      assert.deepEqual([back["state"]!.text, back["retry"]!.hidden, back["problem"]!.hidden], ["running", true, true]);
      report(t, `after ${killed} kills, the window got:`, example.lines.filter((l) => /current|state|exit/.test(String(l["send"]))).map((l) => `${l["send"]} ${l["payload"].cause ?? l["payload"].state ?? l["payload"].reason}`).join("\n"));
      await example.quit();
    });

    it("on a system the package carries no agent for, the page shows ENOAGENT and a retry; nothing is spawned", async (t) => {
      const root = tempDir(t);
      const darwin = join(root, "darwin.cjs");
      writeFileSync(darwin, 'Object.defineProperty(process, "platform", { value: "darwin" });\nrequire("node:child_process").spawn = () => { throw new Error("spawned"); };\n');
      const example = runExample(t, root, darwin);
      const error = (await example.wait("the error in the window", example.sent("error")))["payload"];
      assert.equal(error.code, "ENOAGENT");
      const shown = await example.page("the problem", (v) => !v["retry"]!.hidden);
      assert.equal(shown["state"]!.text, "not started");
      assert.match(shown["problem"]!.text, /^Detection stopped: gamedetect-host carries gamedetect for linux-x64 and win32-x64, not for darwin-x64: pass `command`.* \(ENOAGENT\)$/);
      await example.quit();
    });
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
