// The main process of an Electron application (CommonJS): starts the gamedetect agent shipped
// beside the application, forwards every event to the window, answers the current state over
// IPC, persists the session on "save" and shuts the agent down on quit. A failed start (a
// missing program) is shown in the window; the application goes on without detection.
//
// Ship both programs outside the asar archive (a program inside it cannot be run):
//   electron-builder, package.json "build":
//     "extraResources": [{ "from": "bin/", "to": "gamedetect/", "filter": ["gamedetect.exe", "gamedetect-scan.exe"] }]
//     -> <process.resourcesPath>/gamedetect/gamedetect.exe
//   Electron Forge, forge.config.js:
//     packagerConfig: { extraResource: ["bin/gamedetect.exe", "bin/gamedetect-scan.exe"] }
//     -> <process.resourcesPath>/gamedetect.exe
// In development (not packaged) both are read from bin/ beside package.json.
//
// The renderer receives "gamedetect:<event>" messages (a preload script exposes them) and may
// invoke "gamedetect:current". 64-bit values arrive as decimal text.

const { app, BrowserWindow, ipcMain } = require("electron");
const { existsSync, readFileSync, rmSync, writeFileSync } = require("node:fs");
const { join } = require("node:path");
const { parseSession, startAgent } = require("gamedetect-host");

const exe = process.platform === "win32" ? ".exe" : "";
let mainWindow = null;
let agent = null;
let lastError = null;

/** Where the programs are: bin/ in development, else the electron-builder or the Forge layout. */
function programDir() {
  if (!app.isPackaged) return join(app.getAppPath(), "bin");
  const builder = join(process.resourcesPath, "gamedetect");
  return existsSync(join(builder, `gamedetect${exe}`)) ? builder : process.resourcesPath;
}

const sessionFile = () => join(app.getPath("userData"), "gamedetect-session.json");

/** The saved session, or undefined on a first run (nothing saved) or when the file is unusable. */
function loadSession() {
  try {
    return parseSession(readFileSync(sessionFile(), "utf8"));
  } catch (error) {
    if (error.code !== "ENOENT") console.warn(`gamedetect: saved session ignored: ${error.message}`);
    return undefined;
  }
}

/** IPC carries plain values: bigint becomes its digits, an error its code and message. */
function plain(value) {
  if (value instanceof Error) return { code: value.code, message: value.message };
  return JSON.parse(JSON.stringify(value ?? null, (_key, v) => (typeof v === "bigint" ? v.toString() : v)));
}

function send(channel, payload) {
  if (mainWindow && !mainWindow.isDestroyed()) mainWindow.webContents.send(channel, plain(payload));
}

async function startDetection() {
  const dir = programDir();
  try {
    agent = await startAgent({
      command: join(dir, `gamedetect${exe}`),
      scanCommand: [join(dir, `gamedetect-scan${exe}`)],
      detect: true,
      resume: loadSession(),
    });
  } catch (error) {
    lastError = plain(error);
    send("gamedetect:error", error);
    return null;
  }
  for (const name of ["start", "change", "stop", "diag", "unknown", "restart", "exit", "error"]) {
    agent.on(name, (event) => send(`gamedetect:${name}`, event));
  }
  agent.on("error", (error) => (lastError = plain(error)));
  agent.on("save", ({ serialized }) => {
    if (serialized) writeFileSync(sessionFile(), serialized);
    else rmSync(sessionFile(), { force: true });
  });
  return agent;
}

ipcMain.handle("gamedetect:current", () =>
  plain({ state: agent ? agent.state : "not started", pid: agent?.pid, current: agent?.current ?? null, error: lastError }),
);

const detection = app.whenReady().then(() => {
  mainWindow = new BrowserWindow({ width: 480, height: 320, webPreferences: { preload: join(__dirname, "preload.js") } });
  mainWindow.loadFile("index.html");
  return startDetection();
});

let quitting = false;
app.on("before-quit", (event) => {
  if (quitting) return;
  quitting = true;
  event.preventDefault();
  detection
    .then((started) => started?.shutdown())
    .finally(() => app.quit());
});
app.on("window-all-closed", () => app.quit());
