import { describe, expect, it, vi } from 'vitest';
import { debounce, throttleLatest } from './debounce';
import { persistQueue } from './persistQueue';

describe('persistQueue', () => {
  it('runs one save at a time and saves the newest value last', async () => {
    const saved: number[] = [];
    let release!: () => void;
    const q = persistQueue<number>(async (v) => {
      saved.push(v);
      if (v === 1) await new Promise<void>((ok) => (release = ok));
    });
    q.push(1);
    q.push(2);
    q.push(3);
    release();
    await q.idle();
    expect(saved).toEqual([1, 3]);
  });

  it('goes on after a failed save', async () => {
    const saved: number[] = [];
    const q = persistQueue<number>(async (v) => {
      if (v === 1) throw new Error('disco lleno');
      saved.push(v);
    });
    q.push(1);
    await q.idle();
    q.push(2);
    await q.idle();
    expect(saved).toEqual([2]);
  });
});

describe('debounce', () => {
  it('calls once with the last value; flush and cancel', () => {
    vi.useFakeTimers();
    const fn = vi.fn();
    const d = debounce<number>(500, fn);
    d(1);
    vi.advanceTimersByTime(400);
    d(2);
    vi.advanceTimersByTime(400);
    expect(fn).not.toHaveBeenCalled();
    vi.advanceTimersByTime(100);
    expect(fn).toHaveBeenCalledExactlyOnceWith(2);
    d(3);
    d.flush();
    expect(fn).toHaveBeenLastCalledWith(3);
    d(4);
    d.cancel();
    vi.advanceTimersByTime(1000);
    expect(fn).toHaveBeenCalledTimes(2);
    vi.useRealTimers();
  });
});

describe('throttleLatest', () => {
  it('hands over at once, then at most once an interval with the newest value; cancel drops it', () => {
    vi.useFakeTimers();
    const fn = vi.fn();
    const t = throttleLatest<number>(100, fn, () => Date.now());
    t(1);
    expect(fn).toHaveBeenCalledExactlyOnceWith(1);
    t(2);
    t(3);
    vi.advanceTimersByTime(99);
    expect(fn).toHaveBeenCalledTimes(1);
    vi.advanceTimersByTime(1);
    expect(fn).toHaveBeenLastCalledWith(3);
    expect(fn).toHaveBeenCalledTimes(2);
    vi.advanceTimersByTime(500); // quiet for longer than an interval: the next goes at once
    t(4);
    expect(fn).toHaveBeenLastCalledWith(4);
    t(5);
    t.cancel();
    vi.advanceTimersByTime(1000);
    expect(fn).toHaveBeenCalledTimes(3);
    vi.useRealTimers();
  });
});
