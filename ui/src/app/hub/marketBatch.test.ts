// Market pushes delivered in one batch are applied to the store together,
// at the end of the batch, with what a one-by-one application would give.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { guarded } from './quonEvents';
import { marketHandlers } from './handlers/market';
import type { HubEvent } from './events';
import { installCrossingWatcher } from '../../domain/chart/crossingWatcher';
import { useCrossingsStore } from '../../domain/chart/crossingsStore';
import { useDrawingsStore } from '../../domain/chart/drawingsStore';
import { useFavoritesStore } from '../../domain/market/favoritesStore';
import { useLogStore } from '../../domain/logs/logStore';
import { flushMarketPushes, lastPriceOf, resetMarketStoreForTests, useMarketStore } from '../../domain/market/marketStore';
import { lastPriceFrom } from '../../domain/market/queries';

type Push = [HubEvent, Record<string, unknown>];

const P = 'BTCUSDT';
const book = (bid: string, ask: string, qty = '1'): Push => [
  'ws:book_ticker',
  { symbol: P, bidPrice: bid, bidQuantity: qty, askPrice: ask, askQuantity: qty },
];
const trade = (price: string, time: number, id = String(time)): Push => [
  'ws:trade',
  { symbol: P, price, qty: '1', time, tradeType: 1, tradeId: id },
];
const kline = (openTime: number, o: string, h: string, l: string, c: string, v = '1'): Push => [
  'ws:kline',
  { symbol: P, interval: 'Min1', openTime, open: o, high: h, low: l, close: c, volume: v, isClosed: false },
];
const depth = (level: string): Push => ['ws:depth', { symbol: P, bids: [[level, '1']], asks: [], version: level }];

const dispatch = (e: HubEvent, payload: unknown) => guarded(e, [marketHandlers[e]!])(payload);
/** One delivery batch: every push in order, in one task. */
const deliver = (pushes: Push[]) => pushes.forEach(([e, p]) => dispatch(e, p));
const nextMicrotask = () => new Promise<void>((ok) => queueMicrotask(ok));

const M = 60_000;

beforeEach(() => {
  resetMarketStoreForTests();
  // A hidden page runs no animation frames: nothing may wait for one.
  vi.stubGlobal('requestAnimationFrame', () => 0);
});

describe('market pushes batched per delivery', () => {
  it.each<{ name: string; batch: Push[]; price: number; trades?: string[]; candle?: Record<string, string>; top?: Record<string, string>; bids?: string }>([
    {
      name: 'a trade then a moved book: the book mid is the price',
      batch: [trade('100', M + 1), book('120', '121')],
      price: 120.5,
    },
    {
      name: 'a moved book then a trade: the trade is the price',
      batch: [book('120', '121'), trade('124', M + 1)],
      price: 124,
    },
    {
      name: 'a book that only changes size after a trade keeps the trade as the price; the newest sizes are kept',
      batch: [book('120', '121'), trade('124', M + 1), book('120', '121', '7')],
      price: 124,
      top: { bidPrice: '120', bidQty: '7', askPrice: '121', askQty: '7' },
    },
    {
      name: 'every trade is kept, newest first, and folded in receive order around a candle',
      batch: [kline(M, '10', '10', '10', '10'), trade('12', M + 1), trade('9', M + 2), trade('11', M + 3), book('1', '2')],
      price: 1.5,
      trades: ['11', '9', '12'],
      candle: { open: '10', high: '12', low: '9', close: '11' },
    },
    {
      name: 'a candle after its trades replaces what they folded; later trades fold into it',
      batch: [kline(M, '10', '10', '10', '10'), trade('15', M + 1), kline(M, '10', '13', '10', '13', '2'), trade('14', M + 2)],
      price: 14,
      trades: ['14', '15'],
      candle: { high: '14', close: '14' },
    },
    {
      name: 'a new minute from a trade, then that minute\'s candle: both candles kept',
      batch: [kline(M, '10', '10', '10', '10'), trade('11', 2 * M + 1), kline(2 * M, '11', '12', '11', '12')],
      price: 11,
      trades: ['11'],
      candle: { open: '11', close: '12' },
    },
    {
      name: 'of several books of a pair the newest is kept',
      batch: [depth('1'), book('5', '6'), depth('2'), depth('3')],
      price: 5.5,
      bids: '3',
    },
  ])('$name', async ({ batch, price, trades, candle, top, bids }) => {
    let changes = 0;
    const off = useMarketStore.subscribe(() => changes++);
    deliver(batch);
    // Nothing applied while the batch is being delivered…
    expect(changes).toBe(0);
    expect(useMarketStore.getState().trades[P]).toBeUndefined();
    // …then all of it in one change, without an animation frame.
    await nextMicrotask();
    off();
    expect(changes).toBe(1);
    const s = useMarketStore.getState();
    expect(lastPriceFrom(s, P)).toBe(price);
    if (trades) expect(s.trades[P]!.map((t) => t.price)).toEqual(trades);
    if (candle) expect(s.klines[`${P}:Min1`]!.at(-1)).toMatchObject(candle);
    if (top) expect(s.bookTickers[P]).toEqual(top);
    if (bids) expect(s.depth[P]!.bids).toEqual([[bids, '1']]);
  });

  it('a batch gives the store what the same pushes gave applied one by one', async () => {
    const batch = [
      kline(M, '10', '10', '10', '10'), trade('12', M + 1), book('11', '12'), trade('9', M + 2), kline(M, '10', '12', '9', '9.5'),
      book('11', '12', '3'), trade('13', 2 * M), depth('4'), trade('8', 2 * M + 5), book('7', '9'),
    ];
    for (const [e, p] of batch) {
      dispatch(e, p);
      flushMarketPushes();
    }
    const one = useMarketStore.getState();
    const oneByOne = { trades: one.trades, klines: one.klines, bookTickers: one.bookTickers, depth: one.depth, lastPrice: one.lastPrice, price: lastPriceFrom(one, P) };
    resetMarketStoreForTests();
    deliver(batch);
    await nextMicrotask();
    const b = useMarketStore.getState();
    expect({ trades: b.trades, klines: b.klines, bookTickers: b.bookTickers, depth: b.depth, lastPrice: b.lastPrice, price: lastPriceFrom(b, P) }).toEqual(oneByOne);
  });

  it('the price read while a batch is held is the newest received; any other event first applies the batch', () => {
    deliver([book('120', '121'), trade('124', M + 1)]);
    expect(lastPriceOf(P)).toBe(124);
    expect(useMarketStore.getState().trades[P]).toBeUndefined();
    deliver([book('130', '131')]);
    expect(lastPriceOf(P)).toBe(130.5);
    let seen: number | null = null;
    guarded('ws:fill', [() => (seen = lastPriceFrom(useMarketStore.getState(), P))])({});
    expect(seen).toBe(130.5);
    expect(useMarketStore.getState().trades[P]).toHaveLength(1);
  });
});

describe('line crossings under batched pushes', () => {
  let off = () => {};
  beforeEach(() => {
    useCrossingsStore.getState().clear();
    useLogStore.setState({ entries: [] });
    useDrawingsStore.setState({ lines: { [P]: [{ id: 'l1', price: 100 }] }, hydrated: true });
    useFavoritesStore.setState({ favorites: [], selectedSymbol: P, hydrated: true });
  });
  afterEach(() => off());

  it('sees every price of a batch: a line crossed and crossed back within one is reported twice, and once only', async () => {
    off = installCrossingWatcher();
    deliver([trade('99', M + 1)]);
    await nextMicrotask();
    deliver([trade('101', M + 2), book('98', '99'), trade('99.5', M + 3)]);
    await nextMicrotask();
    expect(useCrossingsStore.getState().crossings.map((c) => `${c.direction}@${c.price}`).sort()).toEqual(['down@98.5', 'up@101']);
  });
});
