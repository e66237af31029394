import { describe, expect, it } from 'vitest';
import {
  baseDecimals,
  changeDirection,
  chartPriceFormat,
  cleanFloat,
  formatChangePct,
  formatCompact,
  formatPrice,
  quoteDecimals,
  splitSymbol,
  stepDecimals,
  stepFromPrecision,
} from './format';
import { intervalEntry, intervalSeconds } from './intervals';
import { tradingDayStartMs, tradingDayUtc8 } from './tradingDay';

describe('formatPrice', () => {
  it.each([
    [1234.5, '1,234.50'],
    [1234567.891, '1,234,567.89'],
    [1000, '1,000.00'],
    [12.3, '12.3000'],
    [1, '1.0000'],
    [0.5, '0.50000'],
    [0.01, '0.01000'],
    [0.005, '0.005000'],
    [0.001234, '0.001234'],
    [0.00001234, '0.[4]1234'],
    [0.00001, '0.[4]1'],
    [1.5e-9, '0.[8]15'],
    [0, '—'],
    [-3, '—'],
    [NaN, '—'],
    [Infinity, '—'],
    [null, '—'],
    [undefined, '—'],
  ])('%s → %s', (v, want) => {
    expect(formatPrice(v as number)).toBe(want);
  });
});

describe('formatCompact', () => {
  it.each([
    [1234, '1.2K'],
    [150_000_000, '150M'],
    [999, '999.00'],
    [12_300, '12.3K'],
    [2_500_000_000, '2.5B'],
    ['1234', '1.2K'],
    [0, '—'],
    ['abc', '—'],
    ['', '—'],
  ])('%s → %s', (v, want) => {
    expect(formatCompact(v)).toBe(want);
  });
});

describe('formatChangePct and changeDirection', () => {
  it.each([
    [0.0123, '+1.23%', 'up'],
    ['-0.005', '-0.50%', 'down'],
    [0, '0.00%', 'flat'],
    ['x', '—', 'flat'],
    [null, '—', 'flat'],
  ])('%s → %s / %s', (v, pct, dir) => {
    expect(formatChangePct(v as number)).toBe(pct);
    expect(changeDirection(v as number)).toBe(dir);
  });
});

describe('splitSymbol', () => {
  it.each([
    ['BTCUSDT', 'BTC', 'USDT'],
    ['ethbtc', 'ETH', 'BTC'],
    ['BTCUSDC', 'BTC', 'USDC'],
    ['USDT', 'USDT', ''],
    ['XQN', 'X', 'QN'],
    ['FOOBAR', 'FOOBAR', ''],
  ])('%s → %s + %s', (pair, base, quote) => {
    expect(splitSymbol(pair)).toEqual({ base, quote });
  });
});

describe('cleanFloat, steps and decimals', () => {
  it('removes floating noise', () => {
    expect(cleanFloat(0.1 + 0.2)).toBe(0.3);
    expect(cleanFloat(1.1 * 3)).toBe(3.3);
    expect(cleanFloat(NaN)).toBeNaN();
  });
  it.each([
    [0.001, 3],
    [1, 0],
    [0.5, 1],
    [1e-8, 8],
    [0, 2],
    [-1, 2],
    [NaN, 2],
  ])('stepDecimals(%s) = %s', (step, n) => {
    expect(stepDecimals(step)).toBe(n);
  });
  it('derives steps and precisions from catalogue entries', () => {
    expect(stepFromPrecision(3)).toBe(0.001);
    expect(stepFromPrecision(3.9)).toBe(0.001);
    expect(stepFromPrecision(-2)).toBe(1);
    expect(stepFromPrecision(40)).toBe(1e-15);
    const info = { symbol: 'BTCUSDT', baseAsset: 'BTC', quoteAsset: 'USDT', status: '1' };
    expect(baseDecimals({ ...info, baseSizePrecision: '0.0001' })).toBe(4);
    expect(baseDecimals({ ...info, baseSizePrecision: '0', baseAssetPrecision: 5 })).toBe(5);
    expect(baseDecimals(undefined)).toBe(8);
    expect(quoteDecimals({ ...info, quoteAssetPrecision: 6 })).toBe(6);
    expect(quoteDecimals(null)).toBe(2);
    expect(chartPriceFormat(4.7)).toEqual({ type: 'price', precision: 4, minMove: 0.0001 });
    expect(chartPriceFormat(99)).toEqual({ type: 'price', precision: 15, minMove: 1e-15 });
  });
});

describe('interval table', () => {
  it('looks names up in either column with the documented fallbacks', () => {
    expect(intervalEntry('60m').ws).toBe('Min60');
    expect(intervalEntry('Hour4').rest).toBe('4h');
    expect(intervalEntry('nope').ws).toBe('Min1');
    expect(intervalSeconds('1d')).toBe(86400);
    expect(intervalSeconds('nope')).toBe(0);
  });
});

describe('trading day (UTC+8)', () => {
  it('changes at 16:00 UTC', () => {
    const before = Date.UTC(2026, 2, 7, 15, 59, 59, 999);
    const at = Date.UTC(2026, 2, 7, 16, 0, 0, 0);
    expect(tradingDayUtc8(at)).toBe(tradingDayUtc8(before) + 1);
    expect(tradingDayUtc8(Date.UTC(2026, 2, 8, 15, 59))).toBe(tradingDayUtc8(at));
    expect(tradingDayStartMs(Date.UTC(2026, 2, 8, 3))).toBe(at);
  });
});
