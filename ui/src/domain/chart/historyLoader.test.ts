import { beforeEach, describe, expect, it } from 'vitest';
import { createHistoryLoader } from './historyLoader';
import { resetMarketStoreForTests, useMarketStore } from '../market/marketStore';
import { installStoreFake } from '../../core/test/storeFake';
import type { Kline } from '../market/types';

const k = (openTime: number): Kline => ({
  symbol: 'BTCUSDT', interval: '1m', openTime, open: '1', high: '1', low: '1', close: '1', volume: '1', isClosed: true,
});
const range = (from: number, n: number, step = 60_000) => Array.from({ length: n }, (_, i) => k(from + i * step));

function setup() {
  installStoreFake();
  const calls: Array<{ args: Record<string, unknown>; resolve: (v: unknown) => void; reject: (e: unknown) => void }> = [];
  const loader = createHistoryLoader({
    invoke: (_cmd, args) => new Promise((resolve, reject) => calls.push({ args: args as Record<string, unknown>, resolve, reject })),
    market: () => useMarketStore.getState(),
  });
  return { loader, calls };
}

beforeEach(() => resetMarketStoreForTests());

describe('chart history loading', () => {
  it('first load asks for the preference size with the REST interval and seeds the cache', async () => {
    const { loader, calls } = setup();
    const p = loader.load('BTCUSDT', 'Min60', 250);
    expect(calls[0]!.args).toEqual({ symbol: 'BTCUSDT', interval: '60m', limit: 250, startTime: null, endTime: null });
    calls[0]!.resolve(range(0, 3, 3_600_000));
    expect(await p).toMatchObject({ kind: 'shown' });
    expect(useMarketStore.getState().history['BTCUSDT:Min60']).toHaveLength(3);
  });

  it('returning to a cached view merges the fresh answer into what is held', async () => {
    const { loader, calls } = setup();
    useMarketStore.getState().seedHistory('BTCUSDT:Min1', range(0, 5));
    const p = loader.load('BTCUSDT', 'Min1', 500);
    calls[0]!.resolve(range(240_000, 3));
    const r = await p;
    expect(r.kind === 'shown' && r.candles.map((c) => c.openTime / 60_000)).toEqual([0, 1, 2, 3, 4, 5, 6]);
  });

  it('a late answer after a pair switch is dropped and never lands in the cache', async () => {
    const { loader, calls } = setup();
    const first = loader.load('BTCUSDT', 'Min1', 500);
    const second = loader.load('ETHUSDT', 'Min1', 500);
    calls[1]!.resolve(range(0, 2));
    calls[0]!.resolve(range(0, 9));
    expect(await first).toEqual({ kind: 'dropped' });
    expect(await second).toMatchObject({ kind: 'shown' });
    expect(useMarketStore.getState().history['BTCUSDT:Min1']).toBeUndefined();
    // A failure of the old view is dropped too, without an error.
    const third = loader.load('SOLUSDT', 'Min1', 500);
    loader.load('ADAUSDT', 'Min1', 500);
    calls[2]!.reject('x');
    expect(await third).toEqual({ kind: 'dropped' });
  });

  it('catches up from the last candle shown: the candles in order, a full answer as a gap, a left view dropped', async () => {
    const { loader, calls } = setup();
    const first = loader.load('BTCUSDT', 'Min1', 500);
    calls[0]!.resolve(range(0, 5));
    await first;
    const since = loader.since(240_000);
    expect(calls[1]!.args).toEqual({ symbol: 'BTCUSDT', interval: '1m', limit: 1000, startTime: 240_000, endTime: null });
    calls[1]!.resolve([k(300_000), k(240_000), k(360_000)]);
    const r = await since;
    expect(r.kind === 'candles' && r.candles.map((c) => c.openTime / 60_000)).toEqual([4, 5, 6]);
    const full = loader.since(240_000);
    calls[2]!.resolve(range(240_000, 1000));
    expect(await full).toEqual({ kind: 'gap' });
    const late = loader.since(240_000);
    loader.load('ETHUSDT', 'Min1', 500);
    calls[3]!.resolve(range(240_000, 3));
    expect(await late).toEqual({ kind: 'dropped' });
  });

  it('pages back before the oldest candle, one page at a time, until an empty answer', async () => {
    const { loader, calls } = setup();
    const load = loader.load('BTCUSDT', 'Min1', 500);
    calls[0]!.resolve(range(600_000_000, 10));
    await load;
    const p1 = loader.pageBack();
    expect(await loader.pageBack()).toEqual({ kind: 'none' });
    expect(calls[1]!.args).toEqual({
      symbol: 'BTCUSDT', interval: '1m', limit: 500, startTime: 600_000_000 - 30_000_000, endTime: 599_999_999,
    });
    calls[1]!.resolve(range(600_000_000 - 500 * 60_000, 500));
    expect(await p1).toMatchObject({ kind: 'added', added: 500 });
    const p2 = loader.pageBack();
    calls[2]!.resolve([]);
    expect(await p2).toEqual({ kind: 'exhausted' });
    expect(await loader.pageBack()).toEqual({ kind: 'none' });
    expect(calls).toHaveLength(3);
  });

  it('a page that brings nothing older also ends paging (no request loop)', async () => {
    const { loader, calls } = setup();
    const load = loader.load('BTCUSDT', 'Min1', 500);
    calls[0]!.resolve(range(600_000_000, 10));
    await load;
    const p = loader.pageBack();
    calls[1]!.resolve(range(600_000_000, 3));
    expect(await p).toEqual({ kind: 'exhausted' });
    expect(await loader.pageBack()).toEqual({ kind: 'none' });
  });

  const minute = 60_000;
  const minutes = (list: readonly Kline[]) => list.map((c) => c.openTime / minute);
  const live = (pair: string, m: number, close = '2') =>
    useMarketStore.getState().appendKline(pair, 'Min1', { ...k(m * minute), symbol: pair, close, isClosed: false });

  it('paging back keeps the candles that formed live since the load', async () => {
    const { loader, calls } = setup();
    const load = loader.load('BTCUSDT', 'Min1', 500);
    calls[0]!.resolve(range(1000 * minute, 5));
    await load;
    for (const m of [1005, 1006, 1007, 1008]) live('BTCUSDT', m);
    const page = loader.pageBack();
    calls[1]!.resolve(range(500 * minute, 500));
    const r = await page;
    expect(r.kind).toBe('added');
    if (r.kind !== 'added') return;
    expect(r.added).toBe(500);
    expect(minutes(r.candles).slice(-10)).toEqual([999, 1000, 1001, 1002, 1003, 1004, 1005, 1006, 1007, 1008]);
    expect(r.candles).toHaveLength(509);
  });

  it('a fresh answer that does not reach the cache starts the series again, and paging fills in from it', async () => {
    const { loader, calls } = setup();
    useMarketStore.getState().seedHistory('BTCUSDT:Min1', range(0, 5));
    useMarketStore.getState().markHistoryExhausted('BTCUSDT:Min1');
    const load = loader.load('BTCUSDT', 'Min1', 500);
    calls[0]!.resolve(range(10_000 * minute, 5));
    const r = await load;
    expect(r.kind === 'shown' && minutes(r.candles)).toEqual([10_000, 10_001, 10_002, 10_003, 10_004]);
    expect(minutes(useMarketStore.getState().history['BTCUSDT:Min1']!)).toEqual([10_000, 10_001, 10_002, 10_003, 10_004]);
    void loader.pageBack();
    expect(calls[1]!.args).toMatchObject({ endTime: 10_000 * minute - 1 });
  });

  it("a view's live candles are dropped when it is left and when it is shown again", async () => {
    const { loader, calls } = setup();
    const first = loader.load('BTCUSDT', 'Min1', 500);
    calls[0]!.resolve(range(1000 * minute, 3));
    await first;
    live('BTCUSDT', 1003);
    const other = loader.load('ETHUSDT', 'Min1', 500);
    expect(useMarketStore.getState().klines['BTCUSDT:Min1']).toBeUndefined();
    calls[1]!.resolve(range(1000 * minute, 3));
    await other;
    // A frame that was on its way when the view was left, then a trade folded into it.
    live('BTCUSDT', 1003, '7');
    useMarketStore.getState().appendTrade('BTCUSDT', { symbol: 'BTCUSDT', price: '9', qty: '0.001', time: 1010 * minute, tradeType: 1, tradeId: 't' });
    const back = loader.load('BTCUSDT', 'Min1', 500);
    expect(useMarketStore.getState().klines['BTCUSDT:Min1']).toBeUndefined();
    calls[2]!.resolve(range(1000 * minute, 12));
    const r = await back;
    expect(r.kind === 'shown' && r.candles.every((c) => c.close === '1')).toBe(true);
  });

  it('a failed page leaves the view as it was and may be tried again', async () => {
    const { loader, calls } = setup();
    const load = loader.load('BTCUSDT', 'Min1', 500);
    calls[0]!.resolve(range(600_000_000, 10));
    await load;
    const p = loader.pageBack();
    calls[1]!.reject('timeout');
    expect(await p).toEqual({ kind: 'error', message: 'timeout' });
    expect(useMarketStore.getState().history['BTCUSDT:Min1']).toHaveLength(10);
    void loader.pageBack();
    expect(calls).toHaveLength(3);
  });
});
