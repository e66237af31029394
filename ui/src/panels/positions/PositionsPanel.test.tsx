import { afterEach, describe, expect, it, vi } from 'vitest';
import { act, render, screen } from '@testing-library/react';
import { Profiler } from 'react';
import { installStoreFake } from '../../core/test/storeFake';
import { usePreferencesStore } from '../../core/prefs/preferencesStore';
import { resetHoldingsForTests, useHoldingsStore } from '../../domain/holdings/holdingsStore';
import { useConnectionStore } from '../../domain/market/connectionStore';
import { useMarketStore } from '../../domain/market/marketStore';
import { STALE_ACCOUNT_MS } from '../../domain/positions/positionsLogic';
import { PositionsPanel } from './PositionsPanel';

afterEach(() => vi.useRealTimers());

describe('positions panel clock', () => {
  it('an idle panel does not draw again at each tick; the stale warning still shows once the balance ages', () => {
    vi.useFakeTimers();
    installStoreFake({}, { api_get_symbols: () => [] });
    resetHoldingsForTests();
    usePreferencesStore.setState({ paperTrading: false, positionsTab: 'positions' });
    useConnectionStore.setState({ private: 'connected' });
    useMarketStore.setState({ lastPrice: { BTCUSDT: 100 } });
    useHoldingsStore.setState({
      hydrated: true,
      lastAccountUpdate: Date.now(),
      balances: { BTC: { asset: 'BTC', free: 1, locked: 0, avgEntryPrice: 90 } as never },
    });
    let commits = 0;
    render(
      <Profiler id="positions" onRender={() => commits++}>
        <PositionsPanel />
      </Profiler>,
    );
    act(() => void vi.advanceTimersByTime(1000));
    const settled = commits;
    expect(screen.queryByTestId('positions-warning')).toBeNull();
    act(() => void vi.advanceTimersByTime(STALE_ACCOUNT_MS - 60_000));
    expect(commits).toBe(settled);
    act(() => void vi.advanceTimersByTime(120_000));
    expect(screen.getByTestId('positions-warning')).toBeTruthy();
    expect(commits).toBe(settled + 1);
  });
});
