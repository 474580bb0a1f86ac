import { existsSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { parseSession, startAgent } from "gamedetect-host";
const file = "session.json"; // the saved session: resumed at the next start if its processes still run
const resume = existsSync(file) ? parseSession(readFileSync(file, "utf8")) : undefined;
const agent = await startAgent({ command: "./gamedetect", scanCommand: ["./gamedetect-scan"], detect: true, resume });
agent.on("start", ({ session }) => console.log(`start ${session.displayName} (${session.localSessionId})`));
agent.on("stop", ({ previous, cause }) => console.log(`stop ${previous.displayName} (${cause})`));
agent.on("save", ({ serialized }) => (serialized ? writeFileSync(file, serialized) : rmSync(file, { force: true })));
agent.on("exit", ({ reason, message }) => console.log(`exit ${reason}: ${message}`));
process.on("SIGINT", () => agent.shutdown());
