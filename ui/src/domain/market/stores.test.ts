import { beforeEach, describe, expect, it, vi } from 'vitest';
import {
  flushMarketPushes,
  historySaves,
  lastPriceOf,
  receiveBookTicker,
  receiveDepth,
  receiveTrade,
  resetMarketStoreForTests,
  useMarketStore,
} from './marketStore';
import { useFavoritesStore } from './favoritesStore';
// Registers the channel reconciler the favourites store runs after its changes.
import './subscriptions';
import { cacheIsValid, resetSymbolsStoreForTests, symbolsClock, useSymbolsStore } from './symbolsStore';
import { delistedClock, normalizeRegister, useDelistedStore } from './delistedStore';
import { installStoreFake, settle } from '../../core/test/storeFake';
import { dayChangeFrom, displayChangeFrom, isDelistedOrAbsentIn, lastPriceFrom, rankedFavorites, recentDelistings } from './queries';
import { tradingDayUtc8 } from './tradingDay';
import { registerListProvider, resetProvidersForTests } from './providers';
import { usePreferencesStore } from '../../core/prefs/preferencesStore';
import type { Kline } from './types';

const candle = (openTime: number): Kline => ({
  symbol: 'BTCUSDT', interval: '1m', openTime, open: '1', high: '1', low: '1', close: '1', volume: '1', isClosed: true,
});

beforeEach(() => {
  resetMarketStoreForTests();
  resetSymbolsStoreForTests();
  resetProvidersForTests();
  useFavoritesStore.setState({ favorites: [], selectedSymbol: null, hydrated: false });
});

describe('marketStore', () => {
  it('hydrates the interval, falling back to the default-interval preference, and the history', async () => {
    const fake = installStoreFake({
      'history.json': { kline_history: { entries: { 'BTCUSDT:Min1': [candle(60_000)] }, exhausted: { 'X:Min1': true } } },
    });
    usePreferencesStore.setState({ defaultInterval: 'Min15' });
    await useMarketStore.getState().hydrate();
    const s = useMarketStore.getState();
    expect(s.klineInterval).toBe('Min15');
    expect(s.historyOrder).toEqual(['BTCUSDT:Min1']);
    expect(s.historyExhausted).toEqual({ 'X:Min1': true });

    fake.files['settings.json']!.market_state = { klineInterval: 'Hour4' };
    await useMarketStore.getState().hydrate();
    expect(useMarketStore.getState().klineInterval).toBe('Hour4');
  });

  it('a trade records the price, heads the tape and folds into every interval of its pair in one update', () => {
    usePreferencesStore.setState({ tradesHistorySize: 50 });
    const st = useMarketStore.getState();
    st.appendKline('BTCUSDT', 'Min1', { ...candle(60_000), interval: 'Min1', close: '10', high: '10', low: '10' });
    st.appendKline('BTCUSDT', 'Min5', { ...candle(0), interval: 'Min5', close: '10', high: '10', low: '10' });
    st.appendKline('ETHUSDT', 'Min1', { ...candle(60_000), symbol: 'ETHUSDT' });
    const eth = useMarketStore.getState().klines['ETHUSDT:Min1'];
    const updates = vi.fn();
    const off = useMarketStore.subscribe(updates);
    for (let i = 0; i < 60; i++) {
      useMarketStore.getState().appendTrade('BTCUSDT', {
        symbol: 'BTCUSDT', price: String(11 + i / 100), qty: '1', time: 61_000 + i, tradeType: 1, tradeId: `t${i}`,
      });
    }
    off();
    const s = useMarketStore.getState();
    expect(updates).toHaveBeenCalledTimes(60);
    expect(s.trades.BTCUSDT).toHaveLength(50);
    expect(s.trades.BTCUSDT![0]!.tradeId).toBe('t59');
    expect(s.lastPrice.BTCUSDT).toBe(11.59);
    expect(s.klines['BTCUSDT:Min1']!.at(-1)!.close).toBe('11.59');
    expect(s.klines['BTCUSDT:Min5']!.at(-1)!.high).toBe('11.59');
    expect(s.klines['ETHUSDT:Min1']).toBe(eth);
  });

  it('history: seeding resets the exhausted flag, paging merges, and every change is saved through the queue', async () => {
    const fake = installStoreFake();
    const st = useMarketStore.getState();
    await st.hydrate();
    st.markHistoryExhausted('BTCUSDT:Min1');
    st.seedHistory('BTCUSDT:Min1', [candle(120_000), candle(180_000)]);
    expect(useMarketStore.getState().historyExhausted['BTCUSDT:Min1']).toBe(false);
    st.prependHistory('BTCUSDT:Min1', [candle(60_000)]);
    for (let i = 0; i < 10; i++) st.seedHistory(`P${i}USDT:Min1`, [candle(0)]);
    await historySaves.idle();
    const saved = fake.files['history.json']!.kline_history as { entries: Record<string, Kline[]>; order: string[] };
    expect(Object.keys(saved.entries)).toHaveLength(10);
    expect(saved.entries['BTCUSDT:Min1']).toBeUndefined();
    expect(saved.order.at(-1)).toBe('P9USDT:Min1');
    // Fewer writes than changes: the queue keeps only the newest waiting value.
    expect(fake.commandCalls('plugin:store|set').length).toBeLessThan(12);
    st.clearHistory('P9USDT:Min1');
    expect(useMarketStore.getState().historyOrder).not.toContain('P9USDT:Min1');
  });

  it('changing the interval is written at once; the same interval writes nothing', async () => {
    const fake = installStoreFake();
    await useMarketStore.getState().hydrate();
    useMarketStore.getState().setKlineInterval('Min5');
    useMarketStore.getState().setKlineInterval('Min5');
    useMarketStore.getState().setKlineInterval('');
    await settle();
    expect(fake.files['settings.json']!.market_state).toEqual({ klineInterval: 'Min5' });
    expect(fake.commandCalls('plugin:store|set').filter((a) => a.key === 'market_state')).toHaveLength(1);
  });
});

describe('price queries', () => {
  const base = { lastPrice: {}, bookTickers: {}, tickers24h: {}, dayOpen: {} };
  const book = { bidPrice: '1', askPrice: '3', bidQty: '', askQty: '' };
  it.each([
    ['last trade wins', { lastPrice: { X: 5 }, bookTickers: { X: { bidPrice: '1', askPrice: '3', bidQty: '', askQty: '' } } }, 5],
    ['book mid next', { bookTickers: { X: { bidPrice: '1', askPrice: '3', bidQty: '', askQty: '' } } }, 2],
    ['half a book falls to the ticker', { bookTickers: { X: { bidPrice: '0', askPrice: '3', bidQty: '', askQty: '' } }, tickers24h: { X: { lastPrice: '7' } } }, 7],
    ['nothing', { tickers24h: { X: { lastPrice: 'abc' } } }, null],
    ['a newer book beats an older trade', { lastPrice: { X: 5 }, bookTickers: { X: book }, priceSeen: { X: { trade: 1, book: 2 } } }, 2],
    ['a newer ticker beats both', { lastPrice: { X: 5 }, bookTickers: { X: book }, tickers24h: { X: { lastPrice: '7' } }, priceSeen: { X: { trade: 2, book: 1, ticker: 3 } } }, 7],
    ['a newer but unusable source is passed over', { lastPrice: { X: 5 }, tickers24h: { X: { lastPrice: '0' } }, priceSeen: { X: { trade: 1, ticker: 2 } } }, 5],
  ])('%s', (_, patch, want) => {
    expect(lastPriceFrom({ ...base, ...patch } as never, 'X')).toBe(want);
  });
  it('the store takes whichever source spoke last, for a pair whose trades stopped', () => {
    const m = useMarketStore.getState();
    m.appendTrade('AUSDT', { symbol: 'AUSDT', price: '100', qty: '1', time: 1, tradeType: 1, tradeId: '1' });
    expect(lastPriceOf('AUSDT')).toBe(100);
    m.setBookTicker('AUSDT', { bidPrice: '120', bidQty: '1', askPrice: '121', askQty: '1' });
    expect(lastPriceOf('AUSDT')).toBe(120.5);
    m.setTicker24h('AUSDT', { symbol: 'AUSDT', lastPrice: '125' } as never);
    expect(lastPriceOf('AUSDT')).toBe(125);
    m.appendTrade('AUSDT', { symbol: 'AUSDT', price: '124', qty: '1', time: 2, tradeType: 1, tradeId: '2' });
    expect(lastPriceOf('AUSDT')).toBe(124);
    // A book whose sizes alone changed, and a poll repeating the ticker's price, bring no new price.
    m.setBookTicker('AUSDT', { bidPrice: '120', bidQty: '5', askPrice: '121', askQty: '5' });
    m.setTicker24h('AUSDT', { symbol: 'AUSDT', lastPrice: '125', volume: '9' } as never);
    expect(lastPriceOf('AUSDT')).toBe(124);
  });
  // A second after the trading day turned (16:00 UTC), yesterday's open is no base for today's change.
  const NOW = Date.UTC(2026, 5, 10, 16, 0, 1);
  const TODAY = tradingDayUtc8(NOW);
  it.each([
    { open: { day: TODAY, price: 100 }, pct: '0.5', day: 0.1, shown: 0.1 },
    { open: { day: TODAY, price: 0 }, pct: '0.5', day: null, shown: 0.5 },
    { open: { day: TODAY - 1, price: 100 }, pct: '0.012', day: null, shown: 0.012 },
    { open: { day: TODAY - 1, price: 100 }, pct: undefined, day: null, shown: null },
  ])('day change from $open with the ticker at $pct', ({ open, pct, day, shown }) => {
    const s = { ...base, lastPrice: { X: 110 }, dayOpen: { X: open }, tickers24h: pct ? { X: { priceChangePercent: pct } } : {} } as never;
    const near = (v: number | null) => (v === null ? null : Math.round(v * 1e9) / 1e9);
    expect(near(dayChangeFrom(s, 'X', NOW))).toBe(day);
    expect(near(displayChangeFrom(s, 'X', NOW))).toBe(shown);
  });
  it('absent from a loaded catalogue counts as delisted; an empty or unloaded one does not', () => {
    const cat = { loaded: true, allSymbols: [{ symbol: 'BTCUSDT' }] } as never;
    expect(isDelistedOrAbsentIn({}, cat, 'ETHUSDT')).toBe(true);
    expect(isDelistedOrAbsentIn({}, cat, 'BTCUSDT')).toBe(false);
    expect(isDelistedOrAbsentIn({ BTCUSDT: {} }, cat, 'BTCUSDT')).toBe(true);
    expect(isDelistedOrAbsentIn({}, { loaded: true, allSymbols: [] }, 'ETHUSDT')).toBe(false);
    expect(isDelistedOrAbsentIn({}, { loaded: false, allSymbols: [{ symbol: 'A' }] } as never, 'ETHUSDT')).toBe(false);
  });
  it('ranks held, then open orders, then scheduled, keeping the user order; a failing provider counts as empty', () => {
    registerListProvider('held', () => ['DUSDT']);
    registerListProvider('openOrders', () => ['busdt', 'CUSDT']);
    registerListProvider('scheduled', () => {
      throw new Error('x');
    });
    expect(rankedFavorites(['AUSDT', 'BUSDT', 'CUSDT', 'DUSDT'])).toEqual(['DUSDT', 'BUSDT', 'CUSDT', 'AUSDT']);
  });
  it('recent delistings: within a day and after the acknowledgement', () => {
    const now = 10 * 86_400_000;
    const reg = { A: { detectedAt: now - 86_400_000 }, B: { detectedAt: now - 86_400_001 }, C: { detectedAt: now - 5 } };
    expect(recentDelistings(reg, 0, now)).toEqual(['A', 'C']);
    expect(recentDelistings(reg, now - 10, now)).toEqual(['C']);
  });
});

describe('favoritesStore', () => {
  it('hydrates normalised favourites and reconciles the channels before answering', async () => {
    const fake = installStoreFake(
      { 'settings.json': { favorites_state: { favorites: [' btcusdt', 'BTCUSDT', 3, 'ethusdt'], selectedSymbol: ' solusdt ' } } },
      { subscribe_depth: () => null, subscribe_kline: () => null, subscribe_trades: () => null, subscribe_ticker: () => null },
    );
    await useFavoritesStore.getState().hydrate();
    expect(useFavoritesStore.getState()).toMatchObject({ favorites: ['BTCUSDT', 'ETHUSDT'], selectedSymbol: 'SOLUSDT', hydrated: true });
    expect(fake.bridge.calls.filter((c) => c.command.startsWith('subscribe_')).map((c) => c.command)).toEqual([
      'subscribe_depth', 'subscribe_kline', 'subscribe_trades', 'subscribe_ticker', 'subscribe_ticker',
    ]);
  });

  it('a failed read leaves the stored value untouched after later changes', async () => {
    const fake = installStoreFake({ 'settings.json': { favorites_state: { favorites: ['KEEPUSDT'], selectedSymbol: null } } }, {
      subscribe_ticker: () => null,
    });
    fake.failing.add('favorites_state');
    await useFavoritesStore.getState().hydrate();
    useFavoritesStore.getState().addFavorite('xrpusdt');
    await settle();
    expect(useFavoritesStore.getState().favorites).toEqual(['XRPUSDT']);
    expect(fake.files['settings.json']!.favorites_state).toEqual({ favorites: ['KEEPUSDT'], selectedSymbol: null });
    // A reorder made meanwhile moves its pair, and replays over the stored list once it reads.
    useFavoritesStore.getState().addFavorite('adausdt');
    useFavoritesStore.getState().reorder(1, 0);
    fake.failing.delete('favorites_state');
    useFavoritesStore.getState().addFavorite('dotusdt');
    await settle();
    const kept = ['KEEPUSDT', 'ADAUSDT', 'XRPUSDT', 'DOTUSDT'];
    expect(useFavoritesStore.getState().favorites).toEqual(kept);
    expect(fake.files['settings.json']!.favorites_state).toEqual({ favorites: kept, selectedSymbol: null });
  });

  it('adds, removes, reorders and selects with the documented no-ops', async () => {
    const fake = installStoreFake({}, { subscribe_ticker: () => null, unsubscribe_ticker: () => null });
    await useFavoritesStore.getState().hydrate();
    const f = useFavoritesStore.getState();
    f.addFavorite(' aUSDT');
    f.addFavorite('AUSDT');
    f.addFavorite('  ');
    f.addFavorite('BUSDT');
    f.addFavorite('CUSDT');
    f.reorder(2, 0);
    f.reorder(0, 9);
    f.removeFavorite('ZUSDT');
    f.removeFavorite('busdt');
    await settle();
    expect(useFavoritesStore.getState().favorites).toEqual(['CUSDT', 'AUSDT']);
    expect(fake.files['settings.json']!.favorites_state).toEqual({ favorites: ['CUSDT', 'AUSDT'], selectedSymbol: null });
  });
});

describe('channels left', () => {
  it('forget what was shown of the pair and drop its late pushes until asked for again', async () => {
    const ok = () => null;
    installStoreFake({}, Object.fromEntries(
      ['depth', 'trades', 'ticker', 'kline'].flatMap((k) => [[`subscribe_${k}`, ok], [`unsubscribe_${k}`, ok]]),
    ));
    await useFavoritesStore.getState().hydrate();
    const top = { bidPrice: '10', bidQty: '1', askPrice: '11', askQty: '1' };
    const book = { symbol: 'AUSDT', bids: [['10', '1']], asks: [['11', '1']], version: 1, cts: 0 } as never;
    const trade = { symbol: 'AUSDT', price: '10.5', qty: '1', time: 1, tradeType: 1, tradeId: '1' };
    const push = () => {
      receiveDepth('AUSDT', book);
      receiveTrade('AUSDT', trade);
      receiveBookTicker('AUSDT', top.bidPrice, top.bidQty, top.askPrice, top.askQty);
      flushMarketPushes();
    };
    const held = () => {
      const s = useMarketStore.getState();
      return [s.depth.AUSDT, s.trades.AUSDT, s.lastPrice.AUSDT, s.bookTickers.AUSDT, s.priceSeen.AUSDT?.trade, s.priceSeen.AUSDT?.book].map((v) => v !== undefined);
    };
    const f = useFavoritesStore.getState();
    f.addFavorite('AUSDT');
    f.setSelected('AUSDT');
    await settle();
    push();
    expect(held()).toEqual([true, true, true, true, true, true]);
    // Another pair selected: the book and tape go; the favourite keeps its best bid/ask.
    f.setSelected('BUSDT');
    await settle();
    push();
    expect(held()).toEqual([false, false, false, true, false, true]);
    f.removeFavorite('AUSDT');
    await settle();
    push();
    expect(held()).toEqual([false, false, false, false, false, false]);
    expect(lastPriceFrom(useMarketStore.getState(), 'AUSDT')).toBeNull();
    // Selected again, no longer a favourite: its book and tape count again, its best bid/ask channel stays closed.
    f.setSelected('AUSDT');
    await settle();
    push();
    expect(held()).toEqual([true, true, true, false, true, false]);
  });
});

describe('symbolsStore', () => {
  const T = 1_800_000_000_000;
  it.each([
    [T - 3_600_000, true],
    [T - 3_600_001, false],
  ])('a cache stamped %s is valid: %s', (timestamp, valid) => {
    expect(cacheIsValid({ symbols: [{ symbol: 'A' }], timestamp }, T)).toBe(valid);
    expect(cacheIsValid({ symbols: [], timestamp }, T)).toBe(false);
  });

  it('one request at a time, filtered to USDT pairs with status "1", sorted by base then symbol', async () => {
    let release!: (v: unknown) => void;
    const fake = installStoreFake({}, {
      api_get_symbols: () =>
        new Promise((r) => {
          release = r;
        }),
    });
    vi.spyOn(symbolsClock, 'now').mockReturnValue(T);
    const a = useSymbolsStore.getState().loadSymbols();
    await settle();
    const b = useSymbolsStore.getState().loadSymbols({ force: true });
    const c = useSymbolsStore.getState().refreshInBackground();
    release([
      { symbol: 'ETHUSDT', baseAsset: 'ETH', quoteAsset: 'USDT', status: '1' },
      { symbol: 'ETHBTC', baseAsset: 'ETH', quoteAsset: 'BTC', status: '1' },
      { symbol: 'OFFUSDT', baseAsset: 'OFF', quoteAsset: 'USDT', status: '2' },
      { symbol: 'ADAUSDT', baseAsset: 'ADA', quoteAsset: 'USDT', status: '1' },
    ]);
    await Promise.all([a, b]);
    expect(await c).toBe(true);
    expect(fake.commandCalls('api_get_symbols')).toHaveLength(1);
    expect(useSymbolsStore.getState()).toMatchObject({ loaded: true, loading: false, error: null, lastFetch: T });
    expect(useSymbolsStore.getState().allSymbols.map((s) => s.symbol)).toEqual(['ADAUSDT', 'ETHUSDT']);
    await settle();
    expect(fake.files['settings.json']!.symbols_cache).toMatchObject({ timestamp: T });
  });

  it('a failed load keeps what it had and shows the error; refreshIfStale with lastFetch 0 always asks', async () => {
    const fake = installStoreFake({}, {
      api_get_symbols: () => {
        throw 'sin conexión';
      },
    });
    await useSymbolsStore.getState().loadSymbols();
    expect(useSymbolsStore.getState()).toMatchObject({ loaded: false, loading: false, error: 'sin conexión' });
    useSymbolsStore.getState().refreshIfStale(60_000);
    await settle();
    expect(fake.commandCalls('api_get_symbols')).toHaveLength(2);
    expect(useSymbolsStore.getState().error).toBe('sin conexión');
  });
});

describe('delistedStore', () => {
  const now = 1_800_000_000_000;
  it('reads entries exactly seven days old, drops older ones and cleans fields', () => {
    const reg = normalizeRegister(
      {
        ' aUSDT ': { detectedAt: now - 604_800_000, action: 'bogus', reason: '' },
        BUSDT: { detectedAt: now - 604_800_001 },
        CUSDT: 'x',
        '': { detectedAt: now },
        DUSDT: { detectedAt: now, action: 'orderCancelled', reason: 'live', notified: 'yes' },
      },
      now,
    );
    expect(reg).toEqual({
      AUSDT: { detectedAt: now - 604_800_000, action: 'positionAlert', reason: 'bootstrap', notified: false },
      DUSDT: { detectedAt: now, action: 'orderCancelled', reason: 'live', notified: false },
    });
  });
  it('marks once, keeps the first detection, saves every change', async () => {
    const fake = installStoreFake();
    vi.spyOn(delistedClock, 'now').mockReturnValue(now);
    await useDelistedStore.getState().hydrate();
    const d = useDelistedStore.getState();
    d.markDelisted('xusdt', 'live', 'favoriteRemoved');
    vi.spyOn(delistedClock, 'now').mockReturnValue(now + 5);
    d.markDelisted('XUSDT', 'periodic', 'orderCancelled');
    d.markNotified('XUSDT');
    d.acknowledge(now + 10);
    d.acknowledge(now + 1);
    await settle();
    expect(fake.files['settings.json']!.delisted_symbols_state).toEqual({
      delisted: { XUSDT: { detectedAt: now, reason: 'live', action: 'favoriteRemoved', notified: true } },
      acknowledgedAt: now + 10,
    });
    expect(d.clearOld(now + 604_800_001)).toBe(1);
    expect(useDelistedStore.getState().delisted).toEqual({});
  });
});
