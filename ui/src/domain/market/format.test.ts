import { describe, expect, it } from 'vitest';
import { SLOW } from '../../core/test/timeouts';
import {
  baseDecimals,
  changeDirection,
  directionOfChangeText,
  chartPriceFormat,
  cleanFloat,
  exactPctText,
  exactPrice,
  formatChangePct,
  formatCompact,
  formatPrice,
  quickPctText,
  quickPrice,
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
    expect(directionOfChangeText(pct)).toBe(dir);
  });

  it('the direction read off the text is the direction of the value, around every rounding', () => {
    const next = sequence(11);
    for (let i = 0; i < 5000; i++) {
      const v = (next() - 0.5) * 10 ** -Math.floor(next() * 6);
      for (const x of [v, -v, 0.00005, -0.00005, 0.000049999, -0.0000500001]) {
        expect(directionOfChangeText(formatChangePct(x)), String(x)).toBe(changeDirection(x));
      }
    }
  });
});

/** A fixed sequence of pseudo-random numbers in [0, 1), so a failure can be replayed. */
function sequence(seed: number): () => number {
  return () => (seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648;
}

/**
 * Checks that a quick text matches the exact one wherever it answers, and
 * returns the share of the ordinary values (no ties) it answered.
 */
function quickShare(quick: (v: number) => string | null, exact: (v: number) => string | null, edges: number[], ordinary: number[]): number {
  for (const v of edges) {
    const text = quick(v);
    if (text !== null) expect([v, text]).toEqual([v, exact(v)]);
  }
  let answered = 0;
  for (const v of ordinary) {
    const text = quick(v);
    if (text === null) continue;
    answered++;
    expect([v, text]).toEqual([v, exact(v)]);
  }
  return answered / ordinary.length;
}

describe('the quick percentage text', () => {
  it('writes what the exact decimal writes, or leaves the value to it', SLOW, () => {
    const next = sequence(12345);
    const values: number[] = [0, -0, 1e6, -1e6, 1e6 + 1, 1e-12, 5e-5, -5e-5, 0.000125, -0.000125, 0.001235, 0.1235, 1.005, -1.005, 0.99995, 0.999949999];
    const ordinary: number[] = [];
    for (let i = 0; i < 40000; i++) {
      const sign = next() < 0.5 ? -1 : 1;
      const scale = 10 ** Math.floor(next() * 12 - 8);
      ordinary.push(sign * next() * scale);
      // A day's change as the cards work it out, from a price and an open.
      const open = 1 + next() * 70000;
      ordinary.push((open * (1 + (next() - 0.5) * 0.2)) / open - 1);
      // Ties of the exact decimal, and their neighbours in floating point.
      const tie = sign * (Math.floor(next() * 1e6) + 0.5) / 1e4;
      values.push(tie, tie + Number.EPSILON * Math.abs(tie), tie - Number.EPSILON * Math.abs(tie));
    }
    // Nearly every value that is no tie takes the quick way.
    expect(quickShare(quickPctText, exactPctText, values, ordinary)).toBeGreaterThan(0.99);
    // Halves go the exact way, which rounds them up (away from zero).
    expect(quickPctText(0.00015)).toBeNull();
    expect(quickPctText(2e6)).toBeNull();
    expect(formatChangePct(0.00015)).toBe('+0.02%');
    expect(formatChangePct(-0.00005)).toBe('-0.01%');
    expect(formatChangePct(0.000149)).toBe('+0.01%');
  });
});

describe('the quick price text', () => {
  it('writes what the exact decimal writes in every band, or leaves the value to it', SLOW, () => {
    const next = sequence(777);
    // Band edges and values that round up into the next band.
    const values: number[] = [0.01, 0.0099999, 0.999995, 0.999996, 0.9999949, 1, 999.99995, 999.99996, 999.9999499, 1000, 1e9 - 0.001, 1e9, 1e10, 0.005];
    const ordinary: number[] = [];
    for (let i = 0; i < 40000; i++) {
      ordinary.push(10 ** (next() * 11 - 2));
      // A price as a book or a trade gives it: a text with up to 8 decimals.
      ordinary.push(Number((10 ** (next() * 7 - 2)).toFixed(Math.floor(next() * 9))));
      // Halves of each band's last decimal, and their neighbours.
      const d = [2, 4, 5][i % 3]!;
      const base = d === 2 ? 1000 : d === 4 ? 1 : 0.01;
      const tie = (Math.floor((base + next() * base * 99) * 10 ** d) + 0.5) / 10 ** d;
      values.push(tie, tie * (1 + Number.EPSILON), tie * (1 - Number.EPSILON));
    }
    expect(quickShare(quickPrice, exactPrice, values, ordinary)).toBeGreaterThan(0.97);
    // Halves of the exact decimal take the quick way too, read off the text,
    // carries included.
    for (const [v, text] of [[65000.005, '65,000.01'], [65000.015, '65,000.02'], [1.23455, '1.2346'], [9.99995, '10.0000'], [999.99995, '1,000.00'], [0.012345, '0.01235'], [0.099995, '0.10000']] as const) {
      expect(quickPrice(v)).toBe(text);
      expect(exactPrice(v)).toBe(text);
    }
    expect(quickPrice(0.005)).toBeNull();
    expect(formatPrice(999.99995)).toBe('1,000.00');
    expect(formatPrice(0.999995)).toBe('1.0000');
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
