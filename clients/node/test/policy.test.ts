// The restart policy: when to restart, after how long, and when to give up, over the rows of
// the shared session-rule table (test/session-rules.ts).

import assert from "node:assert/strict";
import { describe, it } from "node:test";

import { decideRestart, kDefaultRestartPolicy } from "../dist/esm/index.js";
import { loadSessionRules } from "./session-rules.js";

describe("decideRestart", () => {
  for (const group of loadSessionRules().restarts) {
    it(group.name, () => {
      const policy =
        group.policy === "defaults"
          ? kDefaultRestartPolicy
          : {
              initialDelayMs: Number(group.policy.initialDelayMs),
              maxDelayMs: Number(group.policy.maxDelayMs),
              rapidFailureMs: Number(group.policy.rapidFailureMs),
              maxRapidFailures: Number(group.policy.maxRapidFailures),
            };
      let carried = 0;
      for (const [before, ranMs, expected] of group.rows) {
        const from = before === null ? carried : Number(before);
        const decision = decideRestart(policy, from, Number(ranMs));
        const rendered = decision.action === "give-up" ? `give-up ${decision.rapidFailures}` : `restart ${decision.delayMs} ${decision.rapidFailures}`;
        assert.equal(rendered, expected, `${from} before, a run of ${ranMs} ms`);
        carried = decision.rapidFailures;
      }
    });
  }
});
