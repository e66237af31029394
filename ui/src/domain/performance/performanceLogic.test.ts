import { describe, expect, it } from 'vitest';
import type { ClosedTrade, FillRecord, StatsBucket } from '../holdings/types';
import {
  type PerfSource,
  activeSessions,
  activityToday,
  ageText,
  barHeights,
  bars,
  bestWorst,
  bucketFigures,
  exportText,
  perPair,
  periodFigures,
  periodTrades,
  signedAmount,
  streakOf,
  tooltipLeftPct,
  volumeText,
  winRateText,
} from './performanceLogic';

// 2026-03-11 14:30 local (a Wednesday); the tests run in the machine's zone,
// and every key below is built from local dates.
const NOW = new Date(2026, 2, 11, 14, 30).getTime();
const at = (d: number, h: number, m = 0) => new Date(2026, 2, d, h, m).getTime();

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

const trade = (id: string, symbol: string, time: number, pnl: number): ClosedTrade => ({ id, symbol, time, pnl });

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
  realizedPnl: 0,
  closing: false,
  ...over,
});

function source(over: Partial<PerfSource> = {}): PerfSource {
  return {
    dailyStats: {},
    weeklyStats: {},
    monthlyStats: {},
    yearlyStats: {},
    allTimeStats: bucket({}),
    closedTrades: [],
    fills: [],
    ...over,
  };
}

describe('period and bucket figures', () => {
  const s = source({
    dailyStats: {
      '2026-03-11': bucket({ realizedPnl: 5, trades: 2 }),
      '2026-03-09': bucket({ realizedPnl: -1, trades: 1 }),
    },
    weeklyStats: { '2026-W11': bucket({ realizedPnl: 4, trades: 3 }) },
    monthlyStats: { '2026-03': bucket({ realizedPnl: 7 }) },
    yearlyStats: { '2026': bucket({ realizedPnl: 9 }) },
    allTimeStats: bucket({ realizedPnl: 11 }),
    closedTrades: [trade('c', 'ETHUSDT', at(11, 9, 59), -2), trade('b', 'BTCUSDT', at(11, 9, 10), 6), trade('a', 'BTCUSDT', at(11, 8, 59), 1)],
    fills: [fill('2', at(11, 9, 30), { quoteQty: 50, commissionInQuote: 0.05 }), fill('1', at(11, 10, 0))],
  });

  it.each([
    ['today', 5],
    ['week', 4],
    ['month', 7],
    ['year', 9],
    ['all', 11],
  ] as const)('%s → %d', (period, pnl) => {
    expect(periodFigures(s, period, NOW).realizedPnl).toBe(pnl);
  });

  it('a missing bucket is empty', () => {
    expect(periodFigures(source(), 'week', NOW).trades).toBe(0);
  });

  it('the 09:00 bar of today: trades 09:00–09:59 and the fills of that hour', () => {
    const f = bucketFigures(s, 'today', '9', NOW);
    expect(f).toMatchObject({ realizedPnl: 4, trades: 2, wins: 1, losses: 1, volume: 50, fees: 0.05, winRate: 0.5, profitFactor: 3 });
  });

  it('week and month bars are day buckets; year and all are month buckets', () => {
    expect(bucketFigures(s, 'week', '2026-03-09', NOW).realizedPnl).toBe(-1);
    expect(bucketFigures(s, 'month', '2026-03-11', NOW).realizedPnl).toBe(5);
    expect(bucketFigures(s, 'year', '2026-03', NOW).realizedPnl).toBe(7);
  });
});

describe('bars', () => {
  it.each([
    [[0, 0, 0], [2, 2, 2]],
    [[10, -5, 0, 0.1], [46, 23, 2, 2]],
    [[-4], [46]],
  ])('%j → %j px', (pnls, heights) => {
    expect(barHeights(pnls)).toEqual(heights);
  });

  it('today: 24 hourly bars from the closed trades of each hour', () => {
    const b = bars(source({ closedTrades: [trade('x', 'A', at(11, 9, 5), 3), trade('y', 'A', at(11, 9, 50), -1), trade('z', 'A', at(10, 9, 0), 100)] }), 'today', NOW, 'es');
    expect(b).toHaveLength(24);
    expect(b[9]).toMatchObject({ pnl: 2, trades: 2, heightPx: 46, tone: 'up' });
    expect(b[10]).toMatchObject({ pnl: 0, heightPx: 2, tone: 'flat' });
  });

  it('all: from the first active month, 21 bars for 20 months back', () => {
    const daily = { '2024-07-03': bucket({ volume: 10 }), '2023-01-01': bucket({}) };
    const b = bars(source({ dailyStats: daily }), 'all', NOW, 'en');
    expect(b).toHaveLength(21);
    expect(b[0]!.key).toBe('2024-07');
    expect(b.filter((x) => x.label !== '').length).toBe(7); // every third labelled
  });

  it('tooltip position is held between 14 % and 86 %', () => {
    expect(tooltipLeftPct(0, 24)).toBe(14);
    expect(tooltipLeftPct(12, 24)).toBeCloseTo(52.083, 2);
    expect(tooltipLeftPct(23, 24)).toBe(86);
  });
});

describe('trades of the period', () => {
  const trades = [
    trade('4', 'ETHUSDT', at(11, 12), 0),
    trade('3', 'BTCUSDT', at(11, 11), 5),
    trade('2', 'ETHUSDT', at(11, 10), -3),
    trade('1', 'BTCUSDT', at(11, 9), 5),
    trade('0', 'SOLUSDT', at(1, 9), 50), // other week
  ];

  it('filters by period and bucket', () => {
    expect(periodTrades(trades, 'week', NOW, null).map((c) => c.id)).toEqual(['4', '3', '2', '1']);
    expect(periodTrades(trades, 'today', NOW, '10').map((c) => c.id)).toEqual(['2']);
    expect(periodTrades(trades, 'month', NOW, null)).toHaveLength(5);
  });

  it('per pair sums, sorted by the sum', () => {
    expect(perPair(periodTrades(trades, 'week', NOW, null))).toEqual([
      { symbol: 'BTCUSDT', pnl: 10, trades: 2, wins: 2, losses: 0, winRate: 1 },
      { symbol: 'ETHUSDT', pnl: -3, trades: 2, wins: 0, losses: 1, winRate: 0 },
    ]);
  });

  it('best and worst take the newest on ties; none without', () => {
    const { best, worst } = bestWorst(trades.slice(0, 4));
    expect(best!.id).toBe('3');
    expect(worst!.id).toBe('2');
    expect(bestWorst([trade('z', 'A', 0, 0)])).toEqual({ best: null, worst: null });
  });

  it.each([
    [[5, 0, 3, -1, 2], { type: 'win', count: 2 }], // zero skipped, not breaking
    [[-1, 0, -2, 4], { type: 'loss', count: 2 }],
    [[0, 0], { type: 'none', count: 0 }],
    [[], { type: 'none', count: 0 }],
  ])('streak of %j → %j', (pnls, want) => {
    expect(streakOf(pnls.map((p, i) => trade(String(i), 'A', 0, p)))).toEqual(want);
  });
});

describe('sessions and activity', () => {
  const daily = {
    '2026-03-11': bucket({ trades: 1 }),
    '2026-03-09': bucket({ volume: 5 }),
    '2026-03-02': bucket({ volume: 5 }),
    '2026-02-20': bucket({ trades: 2 }),
    '2025-12-31': bucket({ trades: 1 }),
    '2026-03-10': bucket({}), // no activity
  };
  it.each([
    ['all', 5],
    ['today', 1],
    ['week', 2],
    ['month', 3],
    ['year', 4],
  ] as const)('%s → %d', (period, n) => {
    expect(activeSessions(daily, period, NOW)).toBe(n);
  });

  it('activity today from the bucket or a fill of today', () => {
    expect(activityToday(source(), NOW)).toBe(false);
    expect(activityToday(source({ fills: [fill('1', at(11, 1))] }), NOW)).toBe(true);
    expect(activityToday(source({ dailyStats: { '2026-03-11': bucket({ volume: 1 }) } }), NOW)).toBe(true);
  });
});

describe('texts', () => {
  it.each([
    [-3.2, '\u22123.20'],
    [0, '0.00'],
    [12.5, '+12.50'],
  ])('signed %f → %s', (v, text) => {
    expect(signedAmount(v)).toBe(text);
  });

  it.each([
    [90_000, '2min'],
    [59 * 60000, '59min'],
    [90 * 60000, '2h'],
    [36 * 3600000, '2d'],
    [1000, '1min'],
  ])('age %d ms → %s', (ms, text) => {
    expect(ageText(ms)).toBe(text);
  });

  it('tiles', () => {
    expect(winRateText({ ...bucket({ trades: 3, winRate: 1 / 3 }) })).toBe('33.3%');
    expect(winRateText(bucket({}))).toBe('—');
    expect(volumeText(0, String)).toBe('—');
    expect(volumeText(1234.5, String)).toBe('1,234.50');
    expect(volumeText(12000, () => '12.0K')).toBe('12.0K');
  });
});

describe('export', () => {
  const t = (k: string) => k.replace('performance.csv.', '');
  it('the period fills oldest first with a header; null without rows', () => {
    const fills = [
      fill('2', at(11, 10, 5), { closing: true, realizedPnl: 1.234, side: 'SELL', price: 0.00000012 }),
      fill('1', at(11, 9), { side: 'BUY' }),
      fill('0', at(1, 9)),
    ];
    const out = exportText(fills, 'today', NOW, null, t)!;
    expect(out.rows).toBe(2);
    expect(out.text.split('\n')).toEqual([
      'date\ttime\tpair\tside\tprice\tqty\tquoteQty\tcommission\tcommissionAsset\tpnl\torderId',
      '2026-03-11\t09:00:00\tBTCUSDT\tbuy\t100\t1\t100\t0.1\tUSDT\t\to1',
      '2026-03-11\t10:05:00\tBTCUSDT\tsell\t0.00000012\t1\t100\t0.1\tUSDT\t1.23\to2',
    ]);
    expect(exportText(fills, 'today', NOW, '15', t)).toBeNull();
  });
});
