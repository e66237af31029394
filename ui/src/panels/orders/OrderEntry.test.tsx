import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { act, render, screen } from '@testing-library/react';
import { Profiler } from 'react';
import '../../core/i18n';
import { installStoreFake } from '../../core/test/storeFake';
import { usePreferencesStore } from '../../core/prefs/preferencesStore';
import { resetHoldingsForTests, useHoldingsStore } from '../../domain/holdings/holdingsStore';
import { useFavoritesStore } from '../../domain/market/favoritesStore';
import { resetMarketStoreForTests, useMarketStore } from '../../domain/market/marketStore';
import { resetOrderFormForTests, useOrderFormStore } from '../../domain/orders/orderFormStore';
import { OrderEntry } from './OrderEntry';

const top = (bid: string, ask: string, qty = '1') => ({ bidPrice: bid, bidQty: qty, askPrice: ask, askQty: qty });

beforeEach(() => {
  installStoreFake({}, { api_get_symbols: () => [] });
  resetMarketStoreForTests();
  resetHoldingsForTests();
  resetOrderFormForTests();
  usePreferencesStore.setState({ paperTrading: false, blockBuyWithoutBalance: true, buyPresets: [10] });
  useFavoritesStore.setState({ selectedSymbol: 'BTCUSDT' });
  useHoldingsStore.setState({
    hydrated: true,
    lastAccountUpdate: Date.now(),
    balances: { USDT: { asset: 'USDT', free: 1000, locked: 0 } as never },
  });
  useOrderFormStore.setState({ type: 'LIMIT', side: 'BUY', amountText: '10' });
});
afterEach(() => resetOrderFormForTests());

describe('order form under the stream', () => {
  it('draws once for each new price of its pair, with the field refilled in that draw, and not for pushes that leave the price', () => {
    useMarketStore.getState().setBookTicker('BTCUSDT', top('99', '101'));
    let commits = 0;
    render(
      <Profiler id="form" onRender={() => commits++}>
        <OrderEntry />
      </Profiler>,
    );
    const field = () => (screen.getByTestId('order-price') as HTMLInputElement).value;
    expect(field()).toBe('100');
    const settled = commits;
    act(() => useMarketStore.getState().setBookTicker('BTCUSDT', top('109', '111')));
    expect(field()).toBe('110');
    expect(commits).toBe(settled + 1);
    // The same middle with other quantities, and another pair's prices.
    act(() => useMarketStore.getState().setBookTicker('BTCUSDT', top('109', '111', '7')));
    act(() => useMarketStore.getState().setBookTicker('ETHUSDT', top('9', '11')));
    expect(commits).toBe(settled + 1);
    // A typed price stops the following; the form still shows the new
    // market figures elsewhere, without touching the field.
    act(() => useOrderFormStore.getState().setPriceText('105'));
    act(() => useMarketStore.getState().setBookTicker('BTCUSDT', top('119', '121')));
    expect(field()).toBe('105');
  });
});
