import { describe, expect, it } from 'vitest';
import {
  bookFill,
  costCoversPart,
  derivePositions,
  emptyHoldingsData,
  fromStored,
  heldAmount,
  heldPairsOf,
  mergeAccount,
  switchAccountMode,
  toStored,
  unrealizedOf,
  type BookContext,
} from './holdingsMath';
import { isoWeekKey } from '../market/dates';
import type { HoldingsData, WsFill } from './types';

const NOW = new Date(2026, 5, 10, 12, 0, 0).getTime();

function fill(p: Partial<WsFill> & { id: string }): WsFill {
  return {
    symbol: 'BTCUSDT',
    orderId: 'o1',
    price: '100',
    qty: '1',
    quoteQty: '100',
    commission: '0',
    commissionAsset: 'USDT',
    time: NOW,
    isBuyer: true,
    isMaker: false,
    ...p,
  };
}

function engine() {
  let data: HoldingsData = { ...emptyHoldingsData(NOW), hydrated: true };
  const warnings: string[] = [];
  const ctx: BookContext = { now: NOW, fillsLimit: 2000, processed: new Set(), warn: (m) => warnings.push(m) };
  return {
    get data() {
      return data;
    },
    warnings,
    ctx,
    book(f: WsFill) {
      const out = bookFill(data, f, ctx);
      if (out) data = { ...data, ...out };
      return out;
    },
    set(d: Partial<HoldingsData>) {
      data = { ...data, ...d };
    },
  };
}

describe('booking fills', () => {
  it('averages buys with fees into the cost basis and books the closing sell', () => {
    const e = engine();
    e.book(fill({ id: 'a', price: '100', qty: '1', commission: '0.1' }));
    expect(e.data.balances.BTC!.avgEntryPrice).toBeCloseTo(100.1, 10);
    e.book(fill({ id: 'b', price: '110', qty: '1', quoteQty: '110' }));
    expect(e.data.balances.BTC!.avgEntryPrice).toBeCloseTo(105.05, 10);
    e.book(fill({ id: 'c', price: '120', qty: '2', quoteQty: '240', commission: '0.24', isBuyer: false }));
    const btc = e.data.balances.BTC!;
    expect(btc.realizedPnl).toBeCloseTo(29.66, 10);
    expect(btc.avgEntryPrice).toBe(0);
    const marker = e.data.tradeMarkers[0]!;
    expect(marker.closePct).toBeCloseTo(100, 10);
    expect(marker.pnlPct).toBeCloseTo(14.231, 3);
    expect(e.data.closedTrades).toEqual([{ id: 'c', symbol: 'BTCUSDT', time: NOW, pnl: btc.realizedPnl }]);
    expect(e.data.allTimeStats.trades).toBe(1);
    expect(e.data.allTimeStats.fees).toBeCloseTo(0.34, 10);
    expect(e.data.allTimeStats.volume).toBeCloseTo(450, 10);
  });

  it.each([
    ['quote asset', 'USDT', 0.5, 0.5, 0],
    ['base asset at the fill price', 'BTC', 0.001, 50, 0],
    ['a third asset (warned, ignored)', 'QN', 3, 0, 1],
  ])('fee in the %s', (_name, asset, commission, inQuote, warnings) => {
    const e = engine();
    e.book(fill({ id: 'f', price: '50000', commission: String(commission), commissionAsset: asset }));
    expect(e.data.fills[0]!.commissionInQuote).toBeCloseTo(inQuote, 10);
    expect(e.data.balances.BTC!.avgEntryPrice).toBeCloseTo(50000 + inQuote, 8);
    expect(e.warnings.filter((w) => w.includes('no convertible'))).toHaveLength(warnings);
  });

  it('holds what a buy received after a base-asset fee, so selling all of it closes the position', () => {
    const e = engine();
    e.book(fill({ id: 'b1', price: '100', qty: '1', commission: '0.001', commissionAsset: 'BTC' }));
    expect(e.data.balances.BTC!.totalBought).toBe(0.999);
    e.book(fill({ id: 's1', price: '110', qty: '0.999', commission: '0.10989', isBuyer: false }));
    expect(e.data.balances.BTC!.avgEntryPrice).toBe(0);
    // the next buy starts a new cost basis: 200 plus its fee of 0.001 × 200
    e.book(fill({ id: 'b2', price: '200', qty: '1', commission: '0.001', commissionAsset: 'BTC' }));
    expect(e.data.balances.BTC!.avgEntryPrice).toBeCloseTo(200.2, 9);
  });

  it('holds what a paper buy reports: the simulated fill is already net of its base-asset fee', () => {
    const e = engine();
    e.set({ accountMode: 'paper' });
    e.book(fill({ id: 'p1', price: '100', qty: '0.999', commission: '0.001', commissionAsset: 'BTC' }));
    expect(e.data.balances.BTC!.totalBought).toBe(0.999);
    e.book(fill({ id: 'p2', price: '110', qty: '0.999', commission: '0.10989', isBuyer: false }));
    expect(e.data.balances.BTC!.avgEntryPrice).toBe(0);
  });

  it('books against a deposit from held = 0 and resets the basis when sold past it', () => {
    const e = engine();
    e.set({ balances: mergeAccount({}, { balances: [{ asset: 'BTC', free: '10', locked: '0' }] }, false, NOW) });
    e.book(fill({ id: '1', price: '100' }));
    expect(e.data.balances.BTC!.avgEntryPrice).toBe(100);
    e.book(fill({ id: '2', price: '110', qty: '5', isBuyer: false }));
    const btc = e.data.balances.BTC!;
    expect(btc.realizedPnl).toBeCloseTo(10, 10); // only the 1 bought here has a known cost
    expect(e.data.closedTrades[0]!.pnl).toBeCloseTo(10, 10);
    expect(btc.totalBought - btc.totalSold).toBe(-4);
    expect(btc.avgEntryPrice).toBe(0);
    e.book(fill({ id: '3', price: '120', qty: '1', isBuyer: false }));
    expect(e.data.balances.BTC!.realizedPnl).toBeCloseTo(10, 10);
    expect(e.data.tradeMarkers[0]!.pnlPct).toBeNull();
    expect(e.data.allTimeStats.trades).toBe(1); // the unpriced sell is no trade
    expect(e.data.allTimeStats.volume).toBeGreaterThan(0);
    e.book(fill({ id: '4', price: '90' }));
    expect(e.data.balances.BTC!.avgEntryPrice).toBe(90);
  });

  // Sells of coins held from elsewhere (a deposit) leave more sold than
  // bought; a later buy starts a fresh basis, and its own closing sell books
  // its whole profit.
  it.each([
    { name: 'part of a deposit sold, then a buy sold', steps: [['S', '5', '110'], ['B', '3', '100'], ['S', '3', '120']], pnl: 60 - 0.36, wins: 1, entry: 0 },
    { name: 'sold past a buy, then a buy sold', steps: [['B', '1', '100'], ['S', '5', '110'], ['B', '3', '100'], ['S', '3', '120']], pnl: 10 + 60 - 0.36, wins: 2, entry: 0 },
    { name: 'a larger buy after it, partly sold', steps: [['S', '5', '110'], ['B', '10', '100'], ['S', '6', '120']], pnl: 120 - 0.36, wins: 1, entry: 100 },
  ])('$name', ({ steps, pnl, wins, entry }) => {
    const e = engine();
    e.set({ balances: mergeAccount({}, { balances: [{ asset: 'BTC', free: '10', locked: '0' }] }, false, NOW) });
    steps.forEach(([side, qty, price], i) => {
      const last = i === steps.length - 1;
      e.book(fill({ id: String(i), qty, price, isBuyer: side === 'B', commission: last ? '0.36' : '0' }));
    });
    const btc = e.data.balances.BTC!;
    expect(btc.realizedPnl).toBeCloseTo(pnl, 9);
    expect(e.data.closedTrades[0]!.pnl).toBeCloseTo(steps.length === 4 ? 60 - 0.36 : pnl, 9);
    expect(e.data.allTimeStats.wins).toBe(wins);
    expect(e.data.allTimeStats.losses).toBe(0);
    expect(btc.avgEntryPrice).toBeCloseTo(entry, 9);
  });

  it('books a fill id once; an invalid copy does not consume the id', () => {
    const e = engine();
    expect(e.book(fill({ id: 'x', qty: '0' }))).toBeNull();
    expect(e.book(fill({ id: 'x', price: 'abc' }))).toBeNull();
    expect(e.ctx.processed.has('x')).toBe(false);
    e.book(fill({ id: 'x' }));
    const after = e.data;
    expect(e.book(fill({ id: 'x' }))).toBeNull();
    expect(e.data).toBe(after);
    expect(e.data.balances.BTC!.totalBought).toBe(1);
  });

  it('skips a fill quoted in neither USDT nor USDC, with a warning, and books nothing', () => {
    const e = engine();
    expect(e.book(fill({ id: 'eth', symbol: 'ETHBTC' }))).toBeNull();
    expect(e.data.balances).toEqual({});
    expect(e.ctx.processed.size).toBe(0);
    expect(e.warnings.some((w) => w.includes('ETHBTC'))).toBe(true);
    e.book(fill({ id: 'usdc', symbol: 'ethusdc' }));
    expect(e.data.fills[0]!.assetQuote).toBe('USDC');
    expect(e.data.balances.ETH!.totalBought).toBe(1);
  });

  it('counts wins, losses, win rate and profit factor; infinity is stored as null and restored', () => {
    const e = engine();
    let n = 0;
    const roundTrip = (sellPrice: number) => {
      e.book(fill({ id: `b${n}`, price: '100' }));
      e.book(fill({ id: `s${n}`, price: String(sellPrice), isBuyer: false }));
      n++;
    };
    roundTrip(110); // +10
    const onlyGains = toStored(e.data, e.ctx.processed) as { allTimeStats: { profitFactor: unknown } };
    expect(onlyGains.allTimeStats.profitFactor).toBeNull();
    expect(JSON.parse(JSON.stringify(onlyGains)).allTimeStats.profitFactor).toBeNull();
    expect(fromStored(JSON.parse(JSON.stringify(onlyGains)), NOW).data.allTimeStats.profitFactor).toBe(Infinity);
    roundTrip(95); // -5
    roundTrip(100); // 0
    const s = e.data.allTimeStats;
    expect([s.trades, s.wins, s.losses]).toEqual([3, 1, 1]);
    expect(s.winRate).toBeCloseTo(1 / 3, 10);
    expect(s.profitFactor).toBeCloseTo(2, 10);
  });

  it('puts 1 January 2027 into week 2026-W53 and cuts stored day buckets to 90', () => {
    expect(isoWeekKey(new Date(2027, 0, 1, 12).getTime())).toBe('2026-W53');
    expect(isoWeekKey(new Date(2026, 2, 2, 12).getTime())).toBe('2026-W10');
    const e = engine();
    for (let d = 0; d < 91; d++) {
      e.book(fill({ id: `d${d}`, time: new Date(2026, 0, 1 + d, 12).getTime() }));
    }
    expect(Object.keys(e.data.dailyStats)).toHaveLength(91);
    const stored = toStored(e.data, e.ctx.processed) as { dailyStats: Record<string, unknown> };
    expect(Object.keys(stored.dailyStats)).toHaveLength(90);
    expect(stored.dailyStats['2026-01-01']).toBeUndefined();
    expect(Object.keys(e.data.dailyStats)).toHaveLength(91);
  });
});

describe('account updates', () => {
  const acct = (...bs: Array<[string, string, string]>) => ({
    balances: bs.map(([asset, free, locked]) => ({ asset, free, locked })),
  });

  it('creates no record for an unknown zero asset; replace drops unlisted records', () => {
    let b = mergeAccount({}, acct(['BTC', '1', '0'], ['ETH', '0', '0']), false, NOW);
    expect(Object.keys(b)).toEqual(['BTC']);
    b = mergeAccount(b, acct(['SOL', '2', '0.5']), false, NOW);
    expect(Object.keys(b).sort()).toEqual(['BTC', 'SOL']);
    b = mergeAccount(b, acct(['SOL', '3', '0']), true, NOW);
    expect(b).toEqual({ SOL: expect.objectContaining({ free: 3, locked: 0 }) });
  });

  it('a live → paper → live switch keeps the live cost basis; paper starts without it', () => {
    const live = mergeAccount({}, acct(['BTC', '1', '0']), false, NOW);
    live.BTC = { ...live.BTC!, avgEntryPrice: 100, realizedPnl: 7 };
    let d = { balances: live, accountMode: 'live' as const, parkedBalances: {} };
    d = switchAccountMode(d, 'paper') as typeof d;
    expect(d.balances).toEqual({});
    d = { ...d, balances: mergeAccount(d.balances, acct(['BTC', '5', '0']), true, NOW) };
    expect(d.balances.BTC!.avgEntryPrice).toBe(0);
    d = switchAccountMode(d, 'live') as typeof d;
    expect(d.balances.BTC).toMatchObject({ avgEntryPrice: 100, realizedPnl: 7, free: 1 });
    // The stored form keeps both and reads back.
    const data = { ...emptyHoldingsData(NOW), ...d };
    const back = fromStored(JSON.parse(JSON.stringify(toStored(data, []))), NOW).data;
    expect(back.balances.BTC!.avgEntryPrice).toBe(100);
    expect(back.parkedBalances.paper!.BTC!.free).toBe(5);
  });
});

describe('positions and held pairs', () => {
  const balances = mergeAccount(
    {},
    {
      balances: [
        { asset: 'USDT', free: '100', locked: '0' },
        { asset: 'USDC', free: '50', locked: '0' },
        { asset: 'BTC', free: '0.5', locked: '0.5' },
        { asset: 'ETH', free: '2', locked: '0' },
        { asset: 'DUST', free: '0.00000000001', locked: '0' },
        { asset: 'SMALL', free: '0.0005', locked: '0' },
        { asset: 'NOPRICE', free: '3', locked: '0' },
      ],
    },
    false,
    NOW,
  );
  balances.ETH = { ...balances.ETH!, avgEntryPrice: 1000, totalBought: 2 };
  const prices: Record<string, number> = { BTCUSDT: 50000, ETHUSDT: 1100, SMALLUSDT: 10, DUSTUSDT: 1 };

  it('leaves out stables, dust, amounts below the step and unpriced assets; sorts by value', () => {
    const rows = derivePositions(balances, (p) => prices[p], (a) => (a === 'SMALL' ? 0.001 : 0));
    expect(rows.map((r) => r.asset)).toEqual(['BTC', 'ETH']);
    expect(rows[0]).toMatchObject({ hasCost: false, unrealizedPnl: 0, valueUsdt: 50000 });
    expect(rows[1]!.unrealizedPnl).toBeCloseTo(200, 10);
    expect(rows[1]!.unrealizedPnlPct).toBeCloseTo(10, 10);
  });

  it('a small buy prices only what it bought: coins held with no known cost keep none', () => {
    const e = engine();
    e.set({ balances: mergeAccount({}, { balances: [{ asset: 'BTC', free: '0.05', locked: '0' }] }, false, NOW) });
    const before = derivePositions(e.data.balances, () => 65000);
    expect(before[0]).toMatchObject({ hasCost: false, costQty: 0, unrealizedPnl: 0 });
    e.book(fill({ id: 'small', price: '62500', qty: '0.0008', quoteQty: '50' }));
    const [row] = derivePositions(e.data.balances, () => 65000);
    expect(row!.balance.avgEntryPrice).toBeCloseTo(62500, 6);
    expect(row!.costQty).toBeCloseTo(0.0008, 12);
    expect(row!.unrealizedPnl).toBeCloseTo(2, 9); // (65000 − 62500) × 0.0008, not × 0.0508
    expect(row!.unrealizedPnlPct).toBeCloseTo(4, 9);
    expect(row!.valueUsdt).toBeCloseTo(0.0508 * 65000, 6); // the value is still of all of it
    expect(costCoversPart(row!)).toBe(true);
    expect(unrealizedOf(e.data.balances, 'BTC', 65000)).toBeCloseTo(2, 9);
    // A sale books profit only on the part whose cost is known.
    e.book(fill({ id: 'sell', price: '65000', qty: '0.01', quoteQty: '650', isBuyer: false }));
    expect(e.data.balances.BTC!.realizedPnl).toBeCloseTo(2, 9); // not (65000 − 62500) × 0.01
    // Everything bought here: the entry covers the whole holding.
    const f = engine();
    f.book(fill({ id: 'all', price: '62500', qty: '0.0008', quoteQty: '50' }));
    const [whole] = derivePositions(f.data.balances, () => 65000);
    expect(costCoversPart(whole!)).toBe(false);
    expect(whole!.unrealizedPnl).toBeCloseTo(2, 9);
  });

  it('heldPairs uses the catalogue step, 1e-8 when the pair is unknown', () => {
    expect(heldPairsOf(balances, (p) => (p === 'SMALLUSDT' ? 0.001 : undefined))).toEqual([
      'BTCUSDT',
      'ETHUSDT',
      'NOPRICEUSDT',
    ]);
  });

  it('sums free and locked exactly: 0.7 + 0.1 reaches a step or minimum of 0.8', () => {
    const held = mergeAccount({}, { balances: [{ asset: 'ETH', free: '0.7', locked: '0.1' }] }, false, NOW);
    expect(heldAmount(held.ETH!).toString()).toBe('0.8');
    expect(heldPairsOf(held, () => 0.8)).toEqual(['ETHUSDT']);
    expect(derivePositions(held, () => 1000, () => 0.8).map((r) => r.valueUsdt)).toEqual([800]);
  });
});

describe('stored form', () => {
  it('drops malformed markers and trades, names id-less trades, restarts an old session', () => {
    const v = {
      tradeMarkers: [{ symbol: 'BTCUSDT', side: 'BUY', time: 1, qty: 1 }, { symbol: 'X', side: 'HOLD', time: 1, qty: 1 }, 3],
      closedTrades: [{ symbol: 'BTCUSDT', time: 5, pnl: 1 }, { symbol: 'BTCUSDT', time: 'x', pnl: 1 }],
      lastSessionStart: NOW - 3 * 86400000,
      processedFillIds: ['a', 2, 'b'],
    };
    const { data, processedFillIds } = fromStored(v, NOW);
    expect(data.tradeMarkers).toHaveLength(1);
    expect(data.closedTrades).toEqual([{ id: 'BTCUSDT-5', symbol: 'BTCUSDT', time: 5, pnl: 1 }]);
    expect(data.lastSessionStart).toBe(new Date(2026, 5, 10).getTime());
    expect(processedFillIds).toEqual(['a', 'b']);
    expect(data.allTimeStats.date).toBe('all');
  });
});
