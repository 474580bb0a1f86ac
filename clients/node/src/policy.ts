// When a dead agent is started again, and when the client stops trying: a pure function of
// the policy, the failures so far and how long the last run lasted.

/** When and how often a dead agent is started again. */
export interface RestartPolicy {
  /** Wait before the first restart; doubled after each further rapid failure. Default 500 ms. */
  initialDelayMs: number;
  /** Longest wait between restarts. Default 30 s. */
  maxDelayMs: number;
  /** A run that ends within this time of its own start is a rapid failure. Default 60 s. */
  rapidFailureMs: number;
  /** Give up after this many rapid failures in a row (failed starts included). Default 5. */
  maxRapidFailures: number;
}

export const kDefaultRestartPolicy: Readonly<RestartPolicy> = {
  initialDelayMs: 500,
  maxDelayMs: 30_000,
  rapidFailureMs: 60_000,
  maxRapidFailures: 5,
};

/** What to do after a run of the agent ended unexpectedly. */
export type RestartDecision =
  | { action: "restart"; delayMs: number; rapidFailures: number }
  | { action: "give-up"; rapidFailures: number };

/**
 * `rapidFailures` counts the failures in a row of which each ended within `rapidFailureMs` of
 * its own start; a run that lasted longer is not one and sets the count back to 0. The wait
 * doubles with each rapid failure after the first; at `maxRapidFailures` the client gives up.
 */
export function decideRestart(policy: RestartPolicy, rapidFailuresBefore: number, ranMs: number): RestartDecision {
  const rapidFailures = ranMs < policy.rapidFailureMs ? rapidFailuresBefore + 1 : 0;
  if (rapidFailures >= policy.maxRapidFailures) return { action: "give-up", rapidFailures };
  const doublings = Math.max(0, rapidFailures - 1);
  return { action: "restart", delayMs: Math.min(policy.maxDelayMs, policy.initialDelayMs * 2 ** doublings), rapidFailures };
}
