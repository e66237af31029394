import { beforeEach, describe, expect, it, vi } from 'vitest';
import {
  applyPreset,
  buildTickerTable,
  clickPreset,
  loadTickerTable,
  resetTickerCache,
  searchSymbols,
} from './explorerLogic';

const sym = (base: string) => ({ symbol: `${base}USDT`, baseAsset: base, quoteAsset: 'USDT' });
const symbols = ['ADA', 'BTC', 'ETH', 'SOL'].map(sym);
const table = buildTickerTable([
  { symbol: 'ADAUSDT', priceChangePercent: '0.05', quoteVolume: '100', lastPrice: '0.5' },
  { symbol: 'btcusdt', priceChangePercent: '-0.02', quoteVolume: '9000', lastPrice: '60000' },
  { symbol: 'ETHUSDT', priceChangePercent: '0.05', quoteVolume: '0', volume: '50', lastPrice: 'x' },
  { symbol: 'SOLUSDT', priceChangePercent: 'bad', quoteVolume: '500' },
]);
const order = (rows: { baseAsset: string }[]) => rows.map((r) => r.baseAsset);

describe('ticker table', () => {
  it('reads change, volume (else base volume) and price, 0 when unparsable', () => {
    expect(table.get('BTCUSDT')).toEqual({ changePct: -0.02, quoteVolume: 9000, lastPrice: 60000 });
    expect(table.get('ETHUSDT')).toEqual({ changePct: 0.05, quoteVolume: 50, lastPrice: 0 });
    expect(table.get('SOLUSDT')!.changePct).toBe(0);
    expect(buildTickerTable('nope').size).toBe(0);
  });
});

describe('search', () => {
  it.each([
    ['', ['ADA', 'BTC', 'ETH', 'SOL']],
    [' Bt ', ['BTC']],
    ['usdt', ['ADA', 'BTC', 'ETH', 'SOL']],
    ['hu', ['ETH']], // ETHUSDT contains "hu"
    ['zzz', []],
  ])('%j → %j', (q, want) => {
    expect(order(searchSymbols(symbols, q))).toEqual(want);
  });
});

describe('sort presets', () => {
  it.each([
    ['all', -1, ['ADA', 'BTC', 'ETH', 'SOL']],
    ['gainers', -1, ['ADA', 'ETH']], // equal changes fall back to the symbol
    ['gainers', 1, ['ADA', 'ETH']],
    ['losers', -1, ['BTC']],
    ['volume', -1, ['BTC', 'SOL', 'ADA', 'ETH']],
    ['volume', 1, ['ETH', 'ADA', 'SOL', 'BTC']],
    ['az', 1, ['ADA', 'BTC', 'ETH', 'SOL']],
    ['az', -1, ['SOL', 'ETH', 'BTC', 'ADA']],
  ] as const)('%s dir %d → %j', (preset, dir, want) => {
    expect(order(applyPreset(symbols, preset, dir, table))).toEqual(want);
  });

  it('losers on all-positive changes shows nothing; without a table, every pair by symbol', () => {
    const up = buildTickerTable(symbols.map((s) => ({ symbol: s.symbol, priceChangePercent: '0.1' })));
    expect(applyPreset(symbols, 'losers', -1, up)).toEqual([]);
    const reversed = symbols.slice().reverse();
    expect(order(applyPreset(reversed, 'losers', -1, null))).toEqual(['ADA', 'BTC', 'ETH', 'SOL']);
    expect(order(applyPreset(reversed, 'gainers', -1, new Map()))).toEqual(['ADA', 'BTC', 'ETH', 'SOL']);
  });

  it('first click sets the default direction, second reverses it', () => {
    expect(clickPreset('all', -1, 'az')).toEqual({ preset: 'az', dir: 1 });
    expect(clickPreset('az', 1, 'az')).toEqual({ preset: 'az', dir: -1 });
    expect(clickPreset('az', -1, 'volume')).toEqual({ preset: 'volume', dir: -1 });
    expect(clickPreset('volume', -1, 'volume')).toEqual({ preset: 'volume', dir: 1 });
  });
});

describe('shared ticker table fetch', () => {
  beforeEach(() => resetTickerCache());

  it('reuses a table younger than 60 s and keeps the last one on failure', async () => {
    let now = 1000;
    const fetchAll = vi.fn(async () => [{ symbol: 'BTCUSDT', priceChangePercent: '0.01' }]);
    const onError = vi.fn();
    const t1 = await loadTickerTable(fetchAll, () => now, onError);
    now += 59999;
    const t2 = await loadTickerTable(fetchAll, () => now, onError);
    expect(t2).toBe(t1);
    expect(fetchAll).toHaveBeenCalledTimes(1);
    now += 1;
    const failing = vi.fn(async () => {
      throw new Error('down');
    });
    const t3 = await loadTickerTable(failing, () => now, onError);
    expect(t3).toBe(t1);
    expect(onError).toHaveBeenCalledTimes(1);
  });

  it('shares one request in flight', async () => {
    let release!: (v: unknown) => void;
    const fetchAll = vi.fn(() => new Promise((r) => (release = r)));
    const a = loadTickerTable(fetchAll, () => 0, () => {});
    const b = loadTickerTable(fetchAll, () => 0, () => {});
    release([]);
    expect(await a).toBe(await b);
    expect(fetchAll).toHaveBeenCalledTimes(1);
  });
});
