import { describe, expect, it } from 'vitest';
import { candlesToDraw, foldTrade, mergeHistory, mergeLiveKline, pruneHistory, touchOrder } from './candles';
import type { Kline, PublicTrade } from './types';

const k = (openTime: number, close = '10', extra: Partial<Kline> = {}): Kline => ({
  symbol: 'BTCUSDT',
  interval: 'Min1',
  openTime,
  open: '10',
  high: '12',
  low: '9',
  close,
  volume: '1',
  isClosed: false,
  ...extra,
});
const trade = (price: string, time: number, qty = '0.5'): PublicTrade => ({
  symbol: 'BTCUSDT', price, qty, time, tradeType: 1, tradeId: String(time),
});

describe('live candles', () => {
  it('drops an older candle, replaces an equal openTime, appends a newer one', () => {
    const list = [k(60_000), k(120_000)];
    expect(mergeLiveKline(list, k(60_000, '99'))).toBe(list);
    expect(mergeLiveKline(list, k(120_000, '11')).map((c) => c.close)).toEqual(['10', '11']);
    expect(mergeLiveKline(list, k(180_000)).map((c) => c.openTime)).toEqual([60_000, 120_000, 180_000]);
    expect(mergeLiveKline([], k(5)).length).toBe(1);
  });
  it('keeps only the newest 500', () => {
    let list: readonly Kline[] = [];
    for (let i = 0; i < 520; i++) list = mergeLiveKline(list, k(i * 60_000));
    expect(list).toHaveLength(500);
    expect(list[0]!.openTime).toBe(20 * 60_000);
  });
});

describe('live candles a chart still has to draw', () => {
  const list = [k(60_000, '1'), k(120_000, '2'), k(180_000, '3')];
  it.each<[string, number | null, number[]]>([
    ['the chart has no bars', null, []],
    ['the chart is at the newest candle: its latest figures', 180, [180_000]],
    ['a candle closed since the last drawing: its final figures first', 120, [120_000, 180_000]],
    ['several closed since (a page kept from drawing)', 60, [60_000, 120_000, 180_000]],
    ['the chart is ahead of the live list (history loaded)', 240, []],
    ['the chart is behind the whole list', 0, [60_000, 120_000, 180_000]],
  ])('%s', (_name, lastBar, want) => {
    expect(candlesToDraw(list, lastBar).map((c) => c.openTime)).toEqual(want);
  });
});

describe('trades folded into the last candle', () => {
  const list = [k(120_000)];
  it.each<[string, PublicTrade, Partial<Kline> | 'same' | 'new']>([
    ['current bucket within range and equal close: untouched', trade('10', 150_000), 'same'],
    ['earlier bucket: untouched', trade('50', 119_999), 'same'],
    ['bad price: untouched', trade('abc', 150_000), 'same'],
    ['zero price: untouched', trade('0', 150_000), 'same'],
    ['new high', trade('13.5', 179_999), { high: '13.5', low: '9', close: '13.5', volume: '1' }],
    ['new low', trade('8.25', 120_000), { high: '12', low: '8.25', close: '8.25' }],
    ['inside the range', trade('11', 130_000), { high: '12', low: '9', close: '11' }],
    ['later bucket opens a candle', trade('14', 241_000, '0.7'), 'new'],
  ])('%s', (_, tr, want) => {
    const out = foldTrade(list, 'Min1', tr);
    if (want === 'same') return expect(out).toBe(list);
    if (want === 'new') {
      expect(out).toHaveLength(2);
      expect(out[1]).toEqual({ ...k(240_000), open: '14', high: '14', low: '14', close: '14', volume: '0.7', isClosed: false });
      return;
    }
    expect(out).toHaveLength(1);
    expect(out[0]).toMatchObject(want);
  });
  it('skips intervals without seconds and empty lists', () => {
    expect(foldTrade(list, 'Weird', trade('20', 150_000))).toBe(list);
    expect(foldTrade([], 'Min1', trade('20', 150_000))).toEqual([]);
  });
});

describe('history cache', () => {
  it('merges by openTime, the new list winning, sorted, capped to the newest', () => {
    const merged = mergeHistory([k(3), k(1), k(2, 'old')], [k(2, 'new'), k(0)]);
    expect(merged.map((c) => [c.openTime, c.close])).toEqual([[0, '10'], [1, '10'], [2, 'new'], [3, '10']]);
    expect(mergeHistory([k(3), k(1)], []).map((c) => c.openTime)).toEqual([1, 3]);
    expect(mergeHistory([k(1), k(2), k(3)], [k(4)], 2).map((c) => c.openTime)).toEqual([3, 4]);
  });
  it('touching an eleventh key drops the least recently touched', () => {
    let order: string[] = [];
    let history: Record<string, number> = {};
    for (let i = 0; i < 10; i++) {
      order = touchOrder(order, `K${i}`);
      history = pruneHistory({ ...history, [`K${i}`]: i }, order);
    }
    order = touchOrder(order, 'K0'); // K0 becomes the most recent; K1 is now the oldest
    order = touchOrder(order, 'K10');
    history = pruneHistory({ ...history, K10: 10 }, order);
    expect(order).toHaveLength(10);
    expect(order[0]).toBe('K2');
    expect(order.at(-1)).toBe('K10');
    expect(Object.keys(history).sort()).toEqual(order.slice().sort());
    expect(history.K1).toBeUndefined();
  });
});
