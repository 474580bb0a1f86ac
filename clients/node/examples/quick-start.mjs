import { existsSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { parseSession, startAgent } from "gamedetect-host";
const file = "session.json"; // the saved session: handed back at the next start, continued if its processes still run
const resume = existsSync(file) ? parseSession(readFileSync(file, "utf8")) : undefined;
const agent = await startAgent({ detect: true, resume }); // the agent this package carries for this system
const name = (session) => `${session.displayName} (${session.localSessionId})`;
agent.on("start", ({ session }) => console.log(`start ${name(session)}`));
agent.on("change", ({ session, previous }) => console.log(`change ${name(previous)} -> ${name(session)}`));
agent.on("stop", ({ previous, cause }) => console.log(`stop ${previous.displayName} (${cause})`));
agent.on("current", ({ cause, current }) => cause === "continued" && console.log(`continued ${name(current)}`));
agent.on("save", ({ serialized }) => (serialized ? writeFileSync(file, serialized) : rmSync(file, { force: true })));
agent.on("exit", ({ reason, message }) => console.log(`exit ${reason}: ${message}`));
process.on("SIGINT", () => agent.shutdown());
