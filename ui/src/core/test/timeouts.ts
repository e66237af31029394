// Test helper: the timeout of the sweeps that check thousands of cases. On a
// busy two-core machine they take seconds, past Vitest's default 5 s; the
// timeout is there to catch a hang, not slowness.
export const SLOW = { timeout: 120_000 };
