#!/usr/bin/env node
// A tiny host: prints "Playing X since HH:MM" while a known game runs, and keeps the same
// session when the agent crashes or is killed (the client restarts it and hands the session back).
//
//   node examples/now-playing.mjs AGENT [SCAN]
//   node examples/now-playing.mjs wine gamedetect.exe gamedetect-scan.exe   (the .exe under Wine)
//
// AGENT is the gamedetect program, SCAN the gamedetect-scan program beside it (identities for a
// resume). Ctrl-C (or the end of standard input) shuts the agent down.

import { startAgent } from "gamedetect-host";

const argv = process.argv.slice(2);
const viaWine = argv[0] === "wine" || argv[0] === "wine64";
const [emulator, agentPath, scanPath] = viaWine ? argv : [undefined, ...argv];
if (!agentPath) {
  console.error("usage: now-playing.mjs [wine] AGENT [SCAN]");
  process.exit(2);
}
const run = (program) => (emulator ? [emulator, program] : [program]);
const [command, ...args] = run(agentPath);

const hhmm = (session) =>
  new Date(Number(session.firstDetectedAt)).toLocaleTimeString([], { hour: "2-digit", minute: "2-digit", hour12: false });

const agent = await startAgent({
  command,
  args,
  detect: true,
  ...(scanPath ? { scanCommand: run(scanPath) } : {}),
});
console.log(`agent started (pid ${agent.pid}); waiting for a game`);

agent.on("start", ({ session }) => console.log(`Playing ${session.displayName} since ${hhmm(session)}`));
agent.on("change", ({ session }) => console.log(`Playing ${session.displayName} since ${hhmm(session)}`));
agent.on("stop", ({ previous }) => console.log(`Stopped playing ${previous.displayName}`));
// The session can be handed back to a restarted agent once its processes are recorded.
agent.on("save", ({ session }) => {
  if (session?.identities) console.log(`Recorded ${session.identities.length} process(es) of ${session.displayName}`);
});
agent.on("restart", ({ pid, previousPid, signal, code, resumed }) => {
  const how = signal ? `was ended by ${signal}` : `exited with code ${code}`;
  const still = agent.current ? `; still playing ${agent.current.displayName} since ${hhmm(agent.current)}` : "";
  console.log(`agent ${previousPid} ${how}; restarted as ${pid}${resumed ? ", session handed back" : ""}${still}`);
});
agent.on("error", (error) => console.error(`gamedetect: ${error.code}: ${error.message}`));
agent.on("exit", ({ reason, message }) => {
  console.log(`agent gone (${reason}): ${message}`);
  if (reason !== "shutdown") process.exitCode = 1;
});

let stopping = false;
const stop = async () => {
  if (stopping) return;
  stopping = true;
  await agent.shutdown();
  process.stdin.pause();
};
process.on("SIGINT", stop);
process.on("SIGTERM", stop);
process.stdin.on("end", stop).resume();
