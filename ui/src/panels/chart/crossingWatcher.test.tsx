import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, render, screen } from '@testing-library/react';
import { installCrossingWatcher } from '../../domain/chart/crossingWatcher';
import { CrossingBanner } from './CrossingBanner';
import { crossingsClock, useCrossingsStore } from '../../domain/chart/crossingsStore';
import { useDrawingsStore } from '../../domain/chart/drawingsStore';
import { resetMarketStoreForTests, useMarketStore } from '../../domain/market/marketStore';
import { useFavoritesStore } from '../../domain/market/favoritesStore';
import { useLogStore } from '../../domain/logs/logStore';
import { installStoreFake } from '../../core/test/storeFake';

const trade = (price: string, time: number) =>
  useMarketStore.getState().appendTrade('BTCUSDT', { symbol: 'BTCUSDT', price, qty: '1', time, tradeType: 1, tradeId: String(time) });

let off = () => {};
beforeEach(() => {
  installStoreFake({}, { subscribe_ticker: () => null, subscribe_depth: () => null, subscribe_kline: () => null, subscribe_trades: () => null });
  resetMarketStoreForTests();
  useCrossingsStore.getState().clear();
  useLogStore.setState({ entries: [] });
  useDrawingsStore.setState({ lines: { BTCUSDT: [{ id: 'l1', price: 100 }] }, hydrated: true });
  useFavoritesStore.setState({ favorites: [], selectedSymbol: 'BTCUSDT', hydrated: true });
});
afterEach(() => off());

describe('line-crossing watcher', () => {
  it('reports a rise to the line and a fall below it, logs each, and forgets prices when the pair changes', () => {
    off = installCrossingWatcher();
    trade('99', 1);
    trade('100', 2);
    trade('99.5', 3);
    trade('101', 4);
    trade('100', 5);
    expect(useCrossingsStore.getState().crossings.map((c) => `${c.direction}@${c.price}`)).toEqual(['up@101', 'down@99.5', 'up@100']);
    expect(useLogStore.getState().entries.filter((e) => e.level === 'warn' && e.source === 'system')).toHaveLength(3);
    useFavoritesStore.setState({ selectedSymbol: 'ETHUSDT' });
    trade('99', 6);
    expect(useCrossingsStore.getState().crossings).toHaveLength(3);
  });

  it('fires on a pair left earlier when its book moves past the line', () => {
    useDrawingsStore.setState({ lines: { ETHUSDT: [{ id: 'e1', price: 110 }] }, hydrated: true });
    off = installCrossingWatcher();
    const m = useMarketStore.getState();
    m.appendTrade('ETHUSDT', { symbol: 'ETHUSDT', price: '100', qty: '1', time: 1, tradeType: 1, tradeId: '1' });
    useFavoritesStore.setState({ selectedSymbol: 'SOLUSDT' });
    m.setBookTicker('ETHUSDT', { bidPrice: '100', bidQty: '1', askPrice: '101', askQty: '1' });
    m.setBookTicker('ETHUSDT', { bidPrice: '120', bidQty: '1', askPrice: '121', askQty: '1' });
    expect(useCrossingsStore.getState().crossings.map((c) => `${c.symbol} ${c.direction}@${c.price}`)).toEqual(['ETHUSDT up@120.5']);
  });
});

describe('crossing banner', () => {
  it('shows the two newest crossings younger than 8 s, counts the rest, and "Ver" selects the pair', () => {
    vi.spyOn(crossingsClock, 'now').mockReturnValue(100_000);
    const c = useCrossingsStore.getState();
    c.push({ symbol: 'OLDUSDT', linePrice: 1, price: 1, direction: 'up', at: 91_000 });
    c.push({ symbol: 'AUSDT', linePrice: 2, price: 2, direction: 'up', at: 97_000 });
    c.push({ symbol: 'BUSDT', linePrice: 3, price: 3, direction: 'down', at: 98_000 });
    c.push({ symbol: 'CUSDT', linePrice: 4, price: 4, direction: 'up', at: 99_000 });
    render(<CrossingBanner />);
    const banner = screen.getByTestId('crossing-banner');
    expect(banner.textContent).toContain('C/USDT');
    expect(banner.textContent).toContain('B/USDT');
    expect(banner.textContent).not.toContain('A/USDT');
    expect(banner.textContent).not.toContain('OLD');
    expect(banner.querySelectorAll('.crossing-item')).toHaveLength(2);
    expect(banner.querySelector('.crossing-more')).not.toBeNull();
    act(() => banner.querySelector<HTMLButtonElement>('.crossing-open')!.click());
    expect(useFavoritesStore.getState().selectedSymbol).toBe('CUSDT');
    expect(useCrossingsStore.getState().crossings.some((x) => x.symbol === 'CUSDT')).toBe(false);
  });
});
