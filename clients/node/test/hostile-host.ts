// A host process for one case of hostile-cases.ts (named by the first argument): it runs the
// case, logs every event of the client on standard output, and on its way out says how long
// it lived after shutdown() (or after the marked moment). It must exit by itself.

import type { AgentEvents, AgentProcess, ExitEvent, GameDetectAgent } from "../dist/esm/index.js";
import { type FakeBehaviour, FakeProcess } from "./fake-process.js";
import { type Host, hostileCases } from "./hostile-cases.js";

const found = hostileCases.find((c) => c.name === process.argv[2]);
if (!found) throw new Error(`no case ${process.argv[2]}`);

let marked: number | undefined;
process.on("exit", () => {
  if (marked !== undefined) console.log(`node exited ${Math.round(performance.now() - marked)} ms after shutdown()`);
});

const id = (session: { localSessionId: string } | null | undefined) => session?.localSessionId ?? "-";

function describe<K extends keyof AgentEvents>(name: K, event: AgentEvents[K][0]): string {
  const e = event as never as Record<string, any>;
  switch (name) {
    case "current":
      return `current ${e.cause} ${id(e.current)} (pending ${id(e.pending)})`;
    case "state":
      return `state ${e.state}`;
    case "start":
    case "change":
      return `${name} ${id(e.session)}`;
    case "stop":
      return `stop ${id(e.previous)} ${e.cause}`;
    case "save":
      return `save ${id(e.session)}`;
    case "restart":
      return `restart pid=${e.pid} attempt=${e.attempt} signal=${e.signal ?? "-"} resumed=${e.resumed}`;
    case "exit":
      return `exit ${e.reason} session=${id(e.session)} ${e.message}`;
    case "error":
      return `error ${e.code} ${e.message}`;
    default:
      return name;
  }
}

const host: Host = {
  log: (text) => console.log(text),
  launch(script, behaviour: FakeBehaviour = {}) {
    let n = 0;
    return {
      launch: () => {
        n++;
        const fake = new FakeProcess(100 + n, behaviour);
        script(fake, n);
        return fake as unknown as AgentProcess;
      },
      count: () => n,
    };
  },
  follow(agent: GameDetectAgent) {
    for (const name of ["current", "state", "start", "change", "stop", "save", "restart", "exit", "error"] as const) {
      agent.on(name, ((event: never) => console.log(describe(name, event))) as never);
    }
  },
  shutdown(agent: GameDetectAgent): Promise<ExitEvent> {
    marked ??= performance.now();
    return agent.shutdown();
  },
  mark() {
    marked ??= performance.now();
  },
};

await found.run(host);
