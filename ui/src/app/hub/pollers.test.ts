import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  ACCOUNT_POLL,
  createPollersForTests,
  jitterDelay,
  pollerEnv,
  registerAccountLoader,
  registerTickerFailureHandler,
  tickerPairs,
} from './pollers';
import { installStoreFake } from '../../core/test/storeFake';
import { useConnectionStore } from '../../domain/market/connectionStore';
import { useFavoritesStore } from '../../domain/market/favoritesStore';
import { resetMarketStoreForTests, useMarketStore } from '../../domain/market/marketStore';
import { suspectedDelisted } from '../../domain/market/delistedStore';
import { registerListProvider, resetProvidersForTests } from '../../domain/market/providers';
import { usePreferencesStore } from '../../core/prefs/preferencesStore';
import { resetSymbolsStoreForTests } from '../../domain/market/symbolsStore';

let pollers = createPollersForTests();

beforeEach(() => {
  vi.useFakeTimers();
  pollers = createPollersForTests();
  resetMarketStoreForTests();
  resetProvidersForTests();
  resetSymbolsStoreForTests();
  suspectedDelisted.clear();
  useFavoritesStore.setState({ favorites: [], selectedSymbol: null, hydrated: true });
  useConnectionStore.setState({ public: 'connected', private: 'no_credentials' });
  usePreferencesStore.setState({ paperTrading: false });
});
afterEach(() => {
  pollers.account.dispose();
  pollers.catalog.dispose();
  pollers.ticker.dispose();
  vi.useRealTimers();
});

describe('jitterDelay', () => {
  it.each([
    [120_000, 30_000, 0, 96_000],
    [120_000, 30_000, 0.5, 120_000],
    [120_000, 30_000, 0.999999, 144_000],
    [10_000, 1_000, 0, 8_000],
    [10_000, 9_000, 0, 9_000],
  ])('base %s min %s u %s → %s', (base, min, u, want) => {
    expect(jitterDelay(base, min, u)).toBe(want);
  });
  it('stays within ± 20 % over many draws', () => {
    for (let i = 0; i < 1000; i++) {
      const d = jitterDelay(300_000, 30_000);
      expect(d).toBeGreaterThanOrEqual(240_000);
      expect(d).toBeLessThanOrEqual(360_000);
    }
  });
});

describe('accountPoller', () => {
  it('never loads in paper mode but keeps re-arming', async () => {
    const load = vi.fn(async () => {});
    registerAccountLoader(load);
    usePreferencesStore.setState({ paperTrading: true });
    useConnectionStore.setState({ private: 'connected' });
    pollers.account.start();
    for (let i = 0; i < 5; i++) await vi.advanceTimersByTimeAsync(ACCOUNT_POLL.base * 1.2 + 1);
    expect(load).not.toHaveBeenCalled();
    expect(vi.getTimerCount()).toBe(1);
  });

  it('polls at once when the private stream becomes usable, not on invalid credentials; timed polls follow', async () => {
    const load = vi.fn(async () => {});
    registerAccountLoader(load);
    vi.spyOn(pollerEnv, 'random').mockReturnValue(0.5);
    pollers.account.start();
    useConnectionStore.getState().setPrivate('invalid_credentials');
    await vi.advanceTimersByTimeAsync(0);
    expect(load).toHaveBeenCalledTimes(0);
    useConnectionStore.getState().setPrivate('connected');
    await vi.advanceTimersByTimeAsync(0);
    expect(load).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(119_999);
    expect(load).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(load).toHaveBeenCalledTimes(2);
  });
});

describe('tickerPoller', () => {
  function tickerFake(opts: { fail?: Set<string>; delay?: number } = {}) {
    let inFlight = 0;
    let maxInFlight = 0;
    const fake = installStoreFake({}, {
      api_get_ticker_24h: async (a) => {
        const { symbol } = a as { symbol: string };
        inFlight++;
        maxInFlight = Math.max(maxInFlight, inFlight);
        await new Promise((r) => setTimeout(r, opts.delay ?? 10));
        inFlight--;
        if (opts.fail?.has(symbol)) throw 'Invalid symbol. (código -1121)';
        return { symbol, lastPrice: '1', priceChangePercent: '0', volume: '0', highPrice: '1', lowPrice: '1', quoteVolume: '0', openTime: 0, closeTime: 0 };
      },
      api_get_day_open: () => 42,
    });
    return { fake, maxInFlight: () => maxInFlight };
  }

  it('asks nothing without favourites, even for the selected and held pairs; the first favourite starts a pass at once', async () => {
    const { fake } = tickerFake();
    registerListProvider('held', () => ['HUSDT']);
    useFavoritesStore.setState({ selectedSymbol: 'SUSDT' });
    pollers.ticker.start();
    await vi.advanceTimersByTimeAsync(60_000);
    expect(fake.commandCalls('api_get_ticker_24h')).toHaveLength(0);
    useFavoritesStore.setState({ favorites: ['FUSDT'] });
    await vi.advanceTimersByTimeAsync(100);
    expect(fake.commandCalls('api_get_ticker_24h').map((a) => a.symbol)).toEqual(['FUSDT', 'SUSDT', 'HUSDT']);
    // The loop stops when the last favourite goes.
    useFavoritesStore.setState({ favorites: [] });
    await vi.advanceTimersByTimeAsync(60_000);
    expect(fake.commandCalls('api_get_ticker_24h')).toHaveLength(3);
  });

  it('keeps at most five requests in flight, in list order', async () => {
    const t = tickerFake({ delay: 50 });
    useFavoritesStore.setState({ favorites: Array.from({ length: 12 }, (_, i) => `P${i}USDT`) });
    pollers.ticker.start();
    await vi.advanceTimersByTimeAsync(5_000);
    expect(t.maxInFlight()).toBe(5);
    expect(t.fake.commandCalls('api_get_ticker_24h').map((a) => a.symbol)).toEqual(
      Array.from({ length: 12 }, (_, i) => `P${i}USDT`),
    );
  });

  it('asks the day open once per trading day, again after 16:00 UTC', async () => {
    const { fake } = tickerFake();
    const day1 = Date.UTC(2026, 2, 7, 15, 0);
    vi.spyOn(pollerEnv, 'now').mockReturnValue(day1);
    useFavoritesStore.setState({ favorites: ['BTCUSDT'] });
    pollers.ticker.start();
    await vi.advanceTimersByTimeAsync(100);
    await vi.advanceTimersByTimeAsync(13_000);
    expect(fake.commandCalls('api_get_ticker_24h').length).toBeGreaterThanOrEqual(2);
    expect(fake.commandCalls('api_get_day_open')).toHaveLength(1);
    expect(useMarketStore.getState().dayOpen.BTCUSDT!.price).toBe(42);
    vi.spyOn(pollerEnv, 'now').mockReturnValue(Date.UTC(2026, 2, 7, 16, 0));
    await vi.advanceTimersByTimeAsync(13_000);
    expect(fake.commandCalls('api_get_day_open')).toHaveLength(2);
  });

  it('hands a failed pair to the delisted check and leaves suspected pairs out of later passes', async () => {
    const { fake } = tickerFake({ fail: new Set(['GONEUSDT']) });
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const handler = vi.fn((pair: string) => {
      suspectedDelisted.add(pair);
      return false;
    });
    registerTickerFailureHandler(handler);
    useFavoritesStore.setState({ favorites: ['GONEUSDT', 'BTCUSDT'] });
    pollers.ticker.start();
    await vi.advanceTimersByTimeAsync(100);
    expect(handler).toHaveBeenCalledWith('GONEUSDT', expect.anything());
    expect(warn).toHaveBeenCalledWith('[tickerPoller]', 'no se pudo obtener el ticker de GONEUSDT', expect.any(String));
    expect(fake.commandCalls('api_get_day_open').map((a) => a.symbol)).toEqual(['BTCUSDT']);
    await vi.advanceTimersByTimeAsync(13_000);
    expect(fake.commandCalls('api_get_ticker_24h').filter((a) => a.symbol === 'GONEUSDT')).toHaveLength(1);
    expect(tickerPairs()).toEqual(['BTCUSDT']);
  });
});

describe('catalogPoller', () => {
  it('refreshes at once, then about every five minutes', async () => {
    const fake = installStoreFake({}, { api_get_symbols: () => [] });
    vi.spyOn(pollerEnv, 'random').mockReturnValue(0);
    pollers.catalog.start();
    await vi.advanceTimersByTimeAsync(0);
    expect(fake.commandCalls('api_get_symbols')).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(239_999);
    expect(fake.commandCalls('api_get_symbols')).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(fake.commandCalls('api_get_symbols')).toHaveLength(2);
  });
});
