// The preload script of examples/electron/main.cjs: gives the page a small API, window.gamedetect,
// and nothing else of Electron or Node.js (the page runs isolated and sandboxed).

const { contextBridge, ipcRenderer } = require("electron");

// What the main process sends when something the page shows may have changed.
const kUpdates = ["gamedetect:current", "gamedetect:state", "gamedetect:exit", "gamedetect:error"];

contextBridge.exposeInMainWorld("gamedetect", {
  /** { state, pid, current, pending, error }: what the window shows. */
  status: () => ipcRenderer.invoke("gamedetect:current"),
  /** Starts the agent again after a failed start or a give-up, with the saved session. */
  retry: () => ipcRenderer.invoke("gamedetect:retry"),
  /** Calls `listener` (with no arguments) whenever the status may have changed. */
  onUpdate(listener) {
    for (const channel of kUpdates) ipcRenderer.on(channel, () => listener());
  },
});
