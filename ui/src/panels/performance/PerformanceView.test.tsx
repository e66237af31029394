import { act, fireEvent, render, screen } from '@testing-library/react';
import { toast } from 'sonner';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { resetHoldingsForTests, useHoldingsStore } from '../../domain/holdings/holdingsStore';
import type { FillRecord, StatsBucket } from '../../domain/holdings/types';
import '../../core/i18n';
import { dayKey } from '../../domain/market/dates';
import { PerformanceView } from './PerformanceView';

const NOW = new Date(2026, 2, 11, 14, 30).getTime();
const at = (h: number, m = 0) => new Date(2026, 2, 11, h, m).getTime();
const bucket = (over: Partial<StatsBucket>): StatsBucket => ({
  realizedPnl: 0,
  fees: 0,
  volume: 0,
  trades: 0,
  wins: 0,
  losses: 0,
  grossProfit: 0,
  grossLoss: 0,
  winRate: 0,
  profitFactor: 0,
  ...over,
});
const fill = (id: string, time: number, over: Partial<FillRecord> = {}): FillRecord => ({
  id,
  orderId: `o${id}`,
  symbol: 'BTCUSDT',
  assetBase: 'BTC',
  assetQuote: 'USDT',
  side: 'SELL',
  price: 100,
  qty: 1,
  quoteQty: 100,
  commission: 0.1,
  commissionAsset: 'USDT',
  commissionInQuote: 0.1,
  time,
  isMaker: false,
  realizedPnl: 2,
  closing: true,
  ...over,
});

describe('PerformanceView', () => {
  beforeEach(() => {
    vi.useFakeTimers({ toFake: ['Date'] });
    vi.setSystemTime(NOW);
    resetHoldingsForTests();
    useHoldingsStore.setState({
      dailyStats: { [dayKey(NOW)]: bucket({ realizedPnl: -3.2, trades: 2, wins: 1, losses: 1, volume: 200, fees: 0.2, winRate: 0.5 }) },
      closedTrades: [
        { id: 'b', symbol: 'ETHUSDT', time: at(9, 40), pnl: -5.2 },
        { id: 'a', symbol: 'BTCUSDT', time: at(9, 10), pnl: 2 },
      ],
      fills: [fill('2', at(9, 40), { symbol: 'ETHUSDT', realizedPnl: -5.2 }), fill('1', at(9, 10))],
    });
  });
  afterEach(() => {
    vi.useRealTimers();
    resetHoldingsForTests();
  });

  it('shows the day, selects the 09:00 bar and exports its fills', async () => {
    render(<PerformanceView />);
    expect(screen.getByTestId('performance-pnl').textContent).toBe('\u22123.20▼USDT');
    expect(screen.getByText('50.0%')).toBeTruthy();
    expect(screen.getByText(/^1 perdedor/)).toBeTruthy();

    const bars = document.querySelectorAll('.perf-bar-slot');
    expect(bars).toHaveLength(24);
    fireEvent.click(bars[9]!);
    expect(screen.getByTestId('performance-pnl').textContent).toBe('\u22123.20▼USDT');
    expect(screen.getByText(/09:00 – 09:59 ✕/)).toBeTruthy();

    const writeText = vi.fn(async () => {});
    Object.defineProperty(navigator, 'clipboard', { value: { writeText }, configurable: true });
    const ok = vi.spyOn(toast, 'success').mockImplementation(() => 0);
    await act(async () => {
      fireEvent.click(screen.getByText('Exportar'));
    });
    const text = (writeText.mock.calls[0] as unknown as [string])[0];
    expect(text.split('\n')).toHaveLength(3);
    expect(text.split('\n')[2]).toContain('ETHUSDT');
    expect(ok).toHaveBeenCalledWith('Copiado al portapapeles (2 filas)');

    // A second click on the selected bar clears the selection.
    fireEvent.click(bars[9]!);
    expect(screen.queryByText(/✕/)).toBeNull();
  });
});
