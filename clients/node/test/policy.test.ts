// The restart policy: when to restart, after how long, and when to give up.

import assert from "node:assert/strict";
import { describe, it } from "node:test";

import { decideRestart, kDefaultRestartPolicy } from "../dist/esm/index.js";

describe("decideRestart", () => {
  const policy = { initialDelayMs: 500, maxDelayMs: 3000, rapidFailureMs: 60_000, maxRapidFailures: 5 };
  // [rapid failures before, how long the run lasted (ms), decision]
  const cases: [number, number, ReturnType<typeof decideRestart>][] = [
    [0, 100, { action: "restart", delayMs: 500, rapidFailures: 1 }],
    [1, 100, { action: "restart", delayMs: 1000, rapidFailures: 2 }],
    [2, 59_999, { action: "restart", delayMs: 2000, rapidFailures: 3 }],
    [3, 0, { action: "restart", delayMs: 3000, rapidFailures: 4 }], // capped; 0 ms: a start that failed
    [4, 100, { action: "give-up", rapidFailures: 5 }],
    // A run as long as the window, or longer, is no rapid failure: the count starts again.
    [4, 60_000, { action: "restart", delayMs: 500, rapidFailures: 0 }],
    [4, 66_000, { action: "restart", delayMs: 500, rapidFailures: 0 }],
    [0, 3_600_000, { action: "restart", delayMs: 500, rapidFailures: 0 }],
  ];
  for (const [before, ranMs, expected] of cases) {
    it(`${before} before, a run of ${ranMs} ms: ${expected.action}`, () => {
      assert.deepEqual(decideRestart(policy, before, ranMs), expected);
    });
  }

  it("the defaults give up at the fifth rapid failure, never at a 66 s run", () => {
    let failures = 0;
    const ran = [1000, 1000, 66_000, 1000, 1000, 1000, 1000, 1000];
    const actions = ran.map((ms) => {
      const decision = decideRestart(kDefaultRestartPolicy, failures, ms);
      failures = decision.rapidFailures;
      return decision.action;
    });
    assert.deepEqual(actions, [...Array(7).fill("restart"), "give-up"]);
  });
});
