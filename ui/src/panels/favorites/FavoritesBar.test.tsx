import { act, render } from '@testing-library/react';
import { Profiler } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import '../../core/i18n';
import { resetMarketStoreForTests, useMarketStore } from '../../domain/market/marketStore';
import { tradingDayUtc8 } from '../../domain/market/tradingDay';
import { useFavoritesStore } from '../../domain/market/favoritesStore';
import { installStoreFake } from '../../core/test/storeFake';
import { OrderBookPanel } from '../book/OrderBookPanel';
import { CrossingBanner } from '../chart/CrossingBanner';
import { installCrossingWatcher } from '../../domain/chart/crossingWatcher';
import { useCrossingsStore } from '../../domain/chart/crossingsStore';
import { useDrawingsStore } from '../../domain/chart/drawingsStore';
import { FavoritesBar } from './FavoritesBar';

const PAIRS = ['BTCUSDT', 'ETHUSDT', 'SOLUSDT'];
const top = (mid: number) => ({ bidPrice: String(mid - 0.5), bidQty: '1', askPrice: String(mid + 0.5), askQty: '1' });
const priceOf = (pair: string) => document.querySelector(`[data-pair="${pair}"] .fav-price`);

/** Lets React's microtask-scheduled synchronous work run, without yielding a task. */
async function microtasks(): Promise<void> {
  for (let i = 0; i < 5; i++) await Promise.resolve();
}

const actEnv = globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean };
let savedActEnv: boolean | undefined;
let stopWatcher = () => {};

beforeEach(() => {
  installStoreFake();
  resetMarketStoreForTests();
  useFavoritesStore.setState({ favorites: PAIRS, selectedSymbol: 'BTCUSDT', hydrated: true });
  useCrossingsStore.getState().clear();
  // A line the stream below crosses on every round.
  useDrawingsStore.setState({ lines: { SOLUSDT: [{ id: 'l1', price: 3000 }] }, hydrated: true });
  stopWatcher = installCrossingWatcher();
  savedActEnv = actEnv.IS_REACT_ACT_ENVIRONMENT;
  // The test DOM has no CSS.escape; the bar uses it to find the selected card.
  vi.stubGlobal('CSS', { escape: (s: string) => s });
});
afterEach(() => {
  stopWatcher();
  actEnv.IS_REACT_ACT_ENVIRONMENT = savedActEnv;
});

describe('price displays and crossings under a stream', () => {
  it('take a hundred back-to-back rounds of pushes without a nested-update error and show the last prices', async () => {
    const levels = (from: number, step: number) =>
      Array.from({ length: 5 }, (_, j): [string, string] => [String(from + j * step), '1']);
    useMarketStore.getState().setDepth('BTCUSDT', { symbol: 'BTCUSDT', bids: levels(999, -1), asks: levels(1001, 1) });
    render(
      <>
        <CrossingBanner />
        <FavoritesBar />
        <OrderBookPanel />
      </>,
    );
    // React schedules as in the window: synchronous store renders in
    // microtasks, everything else in later tasks that never get a turn here.
    actEnv.IS_REACT_ACT_ENVIRONMENT = false;
    const errors = vi.spyOn(console, 'error');
    // Twice React's limit of 50 nested commits.
    for (let i = 1; i <= 101; i++) {
      for (const [k, pair] of PAIRS.entries()) {
        // Up and down by turns, so every tick changes every card's price.
        useMarketStore.getState().setBookTicker(pair, top(1000 * (k + 1) + (i % 2 ? i : -i)));
      }
      const price = String(1000 + (i % 2 ? i : -i));
      useMarketStore.getState().appendTrade('BTCUSDT', { symbol: 'BTCUSDT', price, qty: '1', time: i, tradeType: 1, tradeId: String(i) });
      await microtasks();
    }
    expect(errors).not.toHaveBeenCalled();
    expect(priceOf('BTCUSDT')?.textContent).toBe('1,101.00');
    expect(priceOf('SOLUSDT')?.textContent).toBe('3,101.00');
    // The last move was up: coloured so, and the card's flash is running.
    expect(priceOf('SOLUSDT')?.className).toContain('fav-up');
    expect(document.querySelector('[data-pair="SOLUSDT"]')?.className).toMatch(/fav-flash-[01]/);
    expect(document.querySelector('[data-testid="orderbook-last"]')?.className).toContain('ob-up');
    // Each round crossed the line: the card pulses and the banner shows it.
    expect(document.querySelector('[data-pair="SOLUSDT"]')?.className).toContain('fav-pulse');
    expect(document.querySelector('[data-testid="crossing-banner"]')?.textContent).toContain('SOL/USDT');
    // A development build of React is slow on a busy machine.
  }, 120_000);
});

describe('a card\'s figures', () => {
  it('follow the price without drawing the card again, and survive a draw for another reason', () => {
    useMarketStore.getState().setDayOpen('ETHUSDT', tradingDayUtc8(Date.now()), 2000);
    let commits = 0;
    render(
      <Profiler id="bar" onRender={() => commits++}>
        <FavoritesBar />
      </Profiler>,
    );
    const card = () => document.querySelector('[data-pair="ETHUSDT"]');
    const changeOf = () => card()?.querySelector('.fav-change');
    expect(priceOf('ETHUSDT')?.textContent).toBe('—');
    expect(priceOf('ETHUSDT')?.className).toContain('fav-muted');
    const settled = commits;
    // Up, then down: text, tone, change and the flash class that restarts
    // the animation on each change.
    act(() => useMarketStore.getState().setBookTicker('ETHUSDT', top(2200)));
    expect(priceOf('ETHUSDT')?.textContent).toBe('2,200.00');
    expect(card()?.className).not.toMatch(/fav-flash/);
    act(() => useMarketStore.getState().setBookTicker('ETHUSDT', top(2300)));
    expect(priceOf('ETHUSDT')?.className).toBe('fav-price fav-up');
    const first = card()?.className.match(/fav-flash-[01]/)?.[0];
    expect(first).toBeTruthy();
    act(() => useMarketStore.getState().setBookTicker('ETHUSDT', top(1900)));
    expect(priceOf('ETHUSDT')?.className).toBe('fav-price fav-down');
    const second = card()?.className.match(/fav-flash-[01]/)?.[0];
    expect(second).toBeTruthy();
    expect(second).not.toBe(first);
    expect(commits).toBe(settled);
    const shownChange = changeOf()?.textContent;
    expect(changeOf()?.className).toBe('fav-change fav-down');
    // Selecting the card draws it: the figures, the tone and the running
    // flash stay as they were.
    act(() => useFavoritesStore.getState().setSelected('ETHUSDT'));
    expect(commits).toBeGreaterThan(settled);
    expect(card()?.className).toContain('fav-selected');
    expect(card()?.className).toContain(second);
    expect(priceOf('ETHUSDT')?.textContent).toBe('1,900.00');
    expect(priceOf('ETHUSDT')?.className).toBe('fav-price fav-down');
    expect(changeOf()?.textContent).toBe(shownChange);
    // The volume follows the ticker, and stays through prices and draws.
    const volumeOf = () => card()?.querySelector('.fav-vol')?.textContent;
    const ticker = (quoteVolume: string) => ({
      symbol: 'ETHUSDT', lastPrice: '1900', priceChangePercent: '0.01', volume: '1', highPrice: '2400', lowPrice: '1800',
      quoteVolume, openTime: 0, closeTime: 0,
    });
    act(() => useMarketStore.getState().setTicker24h('ETHUSDT', ticker('1234567')));
    expect(volumeOf()).toBe('1.2M');
    act(() => useMarketStore.getState().setBookTicker('ETHUSDT', top(1950)));
    act(() => useFavoritesStore.getState().setSelected(null));
    expect(volumeOf()).toBe('1.2M');
    act(() => useMarketStore.getState().setTicker24h('ETHUSDT', ticker('2500')));
    expect(volumeOf()).toBe('2.5K');
  });
});
