import { describe, expect, it } from 'vitest';
import type { BalanceRecord, PositionRow } from '../holdings/types';
import {
  bodyKind,
  clickClose,
  closeAllItems,
  closeButtons,
  failedDescription,
  hiddenDelistedAssets,
  useShortTabs,
  visibleRows,
  warningOf,
} from './positionsLogic';

const rec = (asset: string, free: number, locked = 0): BalanceRecord => ({
  asset,
  free,
  locked,
  avgEntryPrice: 0,
  totalBought: 0,
  totalSold: 0,
  totalFeesQuote: 0,
  realizedPnl: 0,
  historyAnchor: 0,
  updatedAt: 0,
});

const row = (asset: string, free: number, price: number, locked = 0): PositionRow => ({
  asset,
  symbol: `${asset}USDT`,
  balance: rec(asset, free, locked),
  currentPrice: price,
  unrealizedPnl: 0,
  unrealizedPnlPct: 0,
  valueUsdt: (free + locked) * price,
  hasCost: false,
  costQty: 0,
  hasPrice: price > 0,
});

// A pair with 2 base decimals, a 0.01 minimum and no minimum value (1 USDT).
const info = { symbol: 'XUSDT', baseAssetPrecision: 2, baseSizePrecision: '0.01' };

describe('close amounts', () => {
  it.each([
    // free, price → [quantity, valid, reason] for 25/50/75/100 %
    [0, 10, [[0, false, 'locked'], [0, false, 'locked'], [0, false, 'locked'], [0, false, 'locked']]],
    [1.3, 2.3077, [[0.32, false, 'belowNotional'], [0.65, true, undefined], [0.97, true, undefined], [1.3, true, undefined]]],
    [0.03, 100, [[0, false, 'zero'], [0.01, true, undefined], [0.02, true, undefined], [0.03, true, undefined]]],
  ])('free %f at %f', (free, price, want) => {
    const got = closeButtons(row('X', free, price), info).map((b) => [b.quantity, b.valid, b.reason]);
    expect(got).toEqual(want);
  });

  it('a whole balance locked in orders reads the locked text on every button', () => {
    const b = closeButtons(row('X', 0, 10, 5), info);
    expect(b.every((x) => !x.valid && x.titleKey === 'positions.tooltips.lockedBalance')).toBe(true);
    expect(closeButtons(row('X', 1, 100), info)[0]!.title).toBe('25%');
  });

  it('3 USDT worth: 25 % is below the 1 USDT minimum value, 100 % is not', () => {
    const b = closeButtons(row('X', 3, 1), info);
    expect(b[0]).toMatchObject({ valid: false, titleKey: 'positions.tooltips.belowNotional' });
    expect(b[3]).toMatchObject({ valid: true, quantity: 3 });
  });

  it('close-all keeps the rows valid at 100 %, in row order', () => {
    const rows = [row('A', 10, 5), row('B', 0.001, 5, 9), row('C', 2, 3)];
    expect(closeAllItems(rows, () => info).map((i) => [i.symbol, i.quantity])).toEqual([
      ['AUSDT', '10'],
      ['CUSDT', '2'],
    ]);
    expect(failedDescription([{ symbol: 'AUSDT', message: 'x' }, { symbol: 'CUSDT', message: 'y' }])).toBe('AUSDT: x · CUSDT: y');
  });
});

describe('rows, hidden assets and warnings', () => {
  const gone = (pair: string) => pair === 'OLDUSDT' || pair === 'DUSTUSDT';

  it('hidden delisted assets: held, not stable, delisted or absent; sorted', () => {
    const balances = { OLD: rec('OLD', 0, 2), DUST: rec('DUST', 0), USDT: rec('USDT', 5), BTC: rec('BTC', 1) };
    expect(hiddenDelistedAssets(balances, (p) => gone(p) || p === 'USDTUSDT')).toEqual(['OLD']);
    expect(visibleRows([row('OLD', 1, 1), row('BTC', 1, 1)], gone).map((r) => r.asset)).toEqual(['BTC']);
  });

  it.each([
    [{ paper: false, lastAccountUpdate: 0, now: 1e6, privateStatus: 'disconnected' }, null],
    [{ paper: false, lastAccountUpdate: 1, now: 1e6, privateStatus: 'disconnected' }, 'disconnected'],
    [{ paper: false, lastAccountUpdate: 1e6 - 300000, now: 1e6, privateStatus: 'connected' }, null],
    [{ paper: false, lastAccountUpdate: 1e6 - 300001, now: 1e6, privateStatus: 'connected' }, 'staleBalance'],
    [{ paper: true, lastAccountUpdate: 1, now: 1e6, privateStatus: 'connected' }, null],
    // Figures no load has confirmed are marked, even before any load time.
    [{ paper: false, lastAccountUpdate: 0, now: 1e6, privateStatus: 'connected', accountStale: true }, 'accountStale'],
    [{ paper: false, lastAccountUpdate: 1e6, now: 1e6, privateStatus: 'disconnected', accountStale: true }, 'accountStale'],
  ])('%j → %s', (opts, want) => {
    expect(warningOf(opts)).toBe(want);
  });

  it('empty state only on the positions tab with nothing open; the other tabs keep their history', () => {
    expect(bodyKind({ rows: 0, openOrders: 0, scheduled: 0, tab: 'positions' })).toBe('empty');
    expect(bodyKind({ rows: 0, openOrders: 0, scheduled: 0, tab: 'orders' })).toBe('orders');
    expect(bodyKind({ rows: 0, openOrders: 0, scheduled: 0, tab: 'scheduled' })).toBe('scheduled');
    expect(bodyKind({ rows: 0, openOrders: 0, scheduled: 0, tab: 'performance' })).toBe('performance');
    expect(bodyKind({ rows: 0, openOrders: 1, scheduled: 0, tab: 'positions' })).toBe('positions');
    expect(useShortTabs(300, 1)).toBe(true);
    expect(useShortTabs(400, 1.25)).toBe(true);
    expect(useShortTabs(346, 1)).toBe(false);
  });

  it('a second click on the open percentage closes', () => {
    expect(clickClose(null, 25)).toEqual({ action: 'open', pct: 25 });
    expect(clickClose(25, 25)).toEqual({ action: 'close', pct: 25 });
    expect(clickClose(25, 50)).toEqual({ action: 'open', pct: 50 });
  });
});
