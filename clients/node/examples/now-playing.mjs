#!/usr/bin/env node
// A tiny host: prints "Playing X since HH:MM" while a known game runs, and keeps the same
// session when the agent crashes or is killed (the client restarts it and hands the session back).
//
//   node node_modules/gamedetect-host/examples/now-playing.mjs                    the agent this package carries
//   node node_modules/gamedetect-host/examples/now-playing.mjs AGENT              another agent program
//   node node_modules/gamedetect-host/examples/now-playing.mjs wine gamedetect.exe   the .exe under Wine
//
// Ctrl-C (or the end of standard input) shuts the agent down.

import { startAgent } from "gamedetect-host";

const argv = process.argv.slice(2);
const viaWine = argv[0] === "wine" || argv[0] === "wine64";
const [emulator, agentPath] = viaWine ? argv : [undefined, ...argv];
if (viaWine && !agentPath) {
  console.error("usage: now-playing.mjs [[wine] AGENT]");
  process.exit(2);
}
// No program named: the one this package carries. Under Wine, the first program started in a
// new WINEPREFIX creates the prefix before it runs, which can take longer than the client's
// 10 s wait for "hello": create the prefix beforehand (wineboot -i) and give the start a
// minute all the same.
const options = emulator
  ? { command: emulator, args: [agentPath], helloTimeoutMs: 60_000 }
  : agentPath
    ? { command: agentPath }
    : {};

const hhmm = (session) =>
  new Date(Number(session.firstDetectedAt)).toLocaleTimeString([], { hour: "2-digit", minute: "2-digit", hour12: false });

const agent = await startAgent({ ...options, detect: true });
console.log(`agent started (pid ${agent.pid}); waiting for a game`);

// One event says what is being played now, whatever the reason it changed.
agent.on("current", ({ current, previous, cause }) => {
  if (cause === "started" || cause === "changed") console.log(`Playing ${current.displayName} since ${hhmm(current)}`);
  if (cause === "continued") console.log(`Still playing ${current.displayName} since ${hhmm(current)}`);
  if (cause === "stopped" && previous) console.log(`Stopped playing ${previous.displayName}`);
});
// The agent reports which processes the session is made of: what a restarted agent is handed back.
agent.on("save", ({ session }) => {
  if (session?.identities.length) console.log(`The agent reports ${session.identities.length} process(es) of ${session.displayName}`);
});
agent.on("restart", ({ pid, previousPid, signal, code, resumed }) => {
  const how = signal ? `was ended by ${signal}` : `exited with code ${code}`;
  console.log(`agent ${previousPid} ${how}; restarted as ${pid}${resumed ? ", session handed back" : ""}`);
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
