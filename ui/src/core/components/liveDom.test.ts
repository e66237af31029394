import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { DueCalls } from './liveDom';

describe('DueCalls', () => {
  beforeEach(() => vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] }));
  afterEach(() => vi.useRealTimers());

  it('calls each key once its time has come, never early, those due together in one task, and the latest set per key', () => {
    let now = 0;
    const calls = new DueCalls(16, () => now);
    const ran: string[] = [];
    const a = {}, b = {}, c = {};
    calls.set(a, 300, () => ran.push('a'));
    calls.set(b, 305, () => ran.push('b'));
    calls.set(c, 400, () => ran.push('c first'));
    calls.set(c, 500, () => ran.push('c')); // replaces c's earlier call
    // The clock and the timers move together.
    const step = (to: number) => {
      const by = to - now;
      now = to;
      vi.advanceTimersByTime(by);
    };
    step(299);
    expect(ran).toEqual([]);
    step(316); // a's end plus the batch: a and b in the same task
    expect(ran).toEqual(['a', 'b']);
    step(510);
    expect(ran).toEqual(['a', 'b']);
    step(516);
    expect(ran).toEqual(['a', 'b', 'c']);
    expect(calls.size).toBe(0);
    expect(vi.getTimerCount()).toBe(0);
  });

  it('a timer that fires before a call is due leaves it for later', () => {
    let now = 0;
    const calls = new DueCalls(0, () => now);
    const ran: number[] = [];
    calls.set({}, 100, () => ran.push(100));
    now = 90; // the clock lags the timer
    vi.advanceTimersByTime(100);
    expect(ran).toEqual([]);
    now = 100;
    vi.advanceTimersByTime(10);
    expect(ran).toEqual([100]);
  });
});
