// The main process of an Electron application (CommonJS): starts the gamedetect agent that
// gamedetect-host carries for the system it runs on, tells the window what is being played
// ("gamedetect:current") and where the client is ("gamedetect:state"), answers the same over
// IPC, persists the session on "save" and shuts the agent down on quit. A failed start or a
// give-up is shown in the window, which can ask to try again ("gamedetect:retry"); the
// application goes on without detection meanwhile. preload.cjs gives the page (index.html,
// renderer.js) a small API over these channels.
//
// A program inside the app.asar archive cannot be started: unpack the programs, and the client
// starts them from app.asar.unpacked.
//   electron-builder, package.json "build":
//     "asarUnpack": ["node_modules/gamedetect-host/programs/**"]
//   Electron Forge, forge.config.js:
//     packagerConfig: { asar: { unpack: "**/node_modules/gamedetect-host/programs/**" } }
//
// 64-bit values arrive in the page as decimal text.

const { app, BrowserWindow, ipcMain } = require("electron");
const { readFileSync, rmSync, writeFileSync } = require("node:fs");
const { join } = require("node:path");
const { parseSession, startAgent } = require("gamedetect-host");

let mainWindow = null;
let agent = null;
let lastError = null;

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

/** What the window shows: the client's state, the game being played, one waiting to be confirmed, the last error. */
function status() {
  return plain({
    state: agent ? agent.state : "not started",
    pid: agent?.pid,
    current: agent?.current ?? null,
    pending: agent?.pending ?? null,
    error: lastError,
  });
}

/** Starts the agent with the saved session; also the retry after a failed start or a give-up. */
let starting = null;
function startDetection() {
  if (agent && agent.state !== "exited") return Promise.resolve(agent);
  starting ??= start().finally(() => (starting = null));
  return starting;
}

async function start() {
  agent = null;
  send("gamedetect:state", { state: "starting" });
  try {
    // No command: the agent this package carries for this system (ENOAGENT on another one).
    agent = await startAgent({ detect: true, resume: loadSession() });
    lastError = null;
  } catch (error) {
    lastError = plain(error);
    send("gamedetect:error", error);
    send("gamedetect:state", { state: "not started" });
    return null;
  }
  // Recorded first, so that the window's answer to the messages below already has them.
  agent.on("error", (error) => (lastError = plain(error)));
  // After a give-up the window offers "gamedetect:retry"; the saved session is kept for it.
  agent.on("exit", ({ reason, message }) => reason !== "shutdown" && (lastError = { code: reason, message }));
  // "current" is all a "Now playing" view needs: start, change, stop, a session continued
  // after a restart, the agent lost. "state" says starting, running, restarting, exited.
  for (const name of ["current", "state", "start", "change", "stop", "restart", "exit", "error"]) {
    agent.on(name, (event) => send(`gamedetect:${name}`, event));
  }
  agent.on("save", ({ serialized }) => {
    if (serialized) writeFileSync(sessionFile(), serialized);
    else rmSync(sessionFile(), { force: true });
  });
  return agent;
}

ipcMain.handle("gamedetect:current", () => status());
ipcMain.handle("gamedetect:retry", async () => {
  await startDetection();
  return status();
});

const detection = app.whenReady().then(() => {
  mainWindow = new BrowserWindow({ width: 480, height: 320, webPreferences: { preload: join(__dirname, "preload.cjs") } });
  mainWindow.loadFile(join(__dirname, "index.html"));
  return startDetection();
});

let quitting = false;
app.on("before-quit", (event) => {
  if (quitting) return;
  quitting = true;
  event.preventDefault();
  detection
    .then(() => starting)
    .then(() => agent?.shutdown())
    .finally(() => app.quit());
});
app.on("window-all-closed", () => app.quit());
