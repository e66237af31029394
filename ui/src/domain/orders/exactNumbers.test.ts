// Prices, quantities and amounts against an exact reference built on scaled
// BigInt integers: what is floored, written and sent must be the decimal
// result digit for digit, whatever the magnitude or the pair's decimals.
import { describe, expect, it } from 'vitest';
import { installFakeBridge } from '../../core/test/fakeBridge';
import { SLOW } from '../../core/test/timeouts';
import { plainText, toDecimal } from '../../core/numbers/decimal';
import { candleChangeText, candleChangeUp, markerQty, signedPercent } from '../chart/chartMath';
import { changeDirection, formatChangePct, formatCompact, formatPrice } from '../market/format';
import { sellAtMarket } from './orderActions';
import {
  availableText,
  baseDecimals,
  buildOrderParams,
  checkPositionClose,
  computeBuy,
  computeSell,
  decimalText,
  formatSignedPct,
  formatSignedUsdt,
  precisionCapped,
  quoteDecimals,
  type BuyContext,
  type SellContext,
} from './orderMath';
import { averageFillPrice, groupFills, historyTsv } from './ordersLogic';
import type { WsFill } from '../holdings/types';

// ---- the reference --------------------------------------------------------

const SCALE = 24;
const TEN = 10n;

/** A plain positive decimal text as an integer of 10^-SCALE units. */
function scaled(text: string): bigint {
  const [int, frac = ''] = text.split('.');
  return BigInt(int! + (frac + '0'.repeat(SCALE)).slice(0, SCALE));
}

/** An integer of 10^-d units as plain text without trailing zeros. */
function unscaled(v: bigint, d: number): string {
  const s = v.toString().padStart(d + 1, '0');
  const int = s.slice(0, s.length - d);
  const frac = s.slice(s.length - d).replace(/0+$/, '');
  return frac ? `${int}.${frac}` : int;
}

const refFloor = (text: string, d: number) => unscaled(scaled(text) / TEN ** BigInt(SCALE - d), d);
/** floor(a / b) to d decimals. */
const refQuotient = (a: string, b: string, d: number) => unscaled((scaled(a) * TEN ** BigInt(d)) / scaled(b), d);

// ---- random decimals --------------------------------------------------------

function rng(seed: number) {
  let s = seed >>> 0;
  return () => {
    // mulberry32
    s = (s + 0x6d2b79f5) >>> 0;
    let t = s;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

/**
 * A random plain decimal of magnitude 1e-8 … 1e9 with 1 … maxDigits
 * significant digits (digits past the 8th decimal included, so floors bite).
 */
function randomDecimal(rnd: () => number, maxDigits: number): string {
  const exp = -8 + Math.floor(rnd() * 18); // first digit at 10^exp, exp in -8..9
  const k = 1 + Math.floor(rnd() * maxDigits);
  let digits = String(1 + Math.floor(rnd() * 9));
  for (let i = 1; i < k; i++) digits += String(Math.floor(rnd() * 10));
  // value = digits × 10^(exp − k + 1)
  const point = exp + 1; // digits before the decimal point
  if (point <= 0) return `0.${'0'.repeat(-point)}${digits}`;
  if (point >= k) return digits + '0'.repeat(point - k);
  return `${digits.slice(0, point)}.${digits.slice(point)}`;
}

const RUNS = 4000;

const info = (d: number, qd = 8) => ({
  baseAssetPrecision: d,
  quoteAssetPrecision: qd,
  baseSizePrecision: d === 0 ? '1' : `0.${'0'.repeat(d - 1)}1`,
  quoteAmountPrecision: '0.00000001',
});

describe('exact decimal against a scaled-integer reference', () => {
  it('floors and writes texts of up to 18 digits, and numbers by the decimal they were read from', SLOW, () => {
    const rnd = rng(25);
    for (let i = 0; i < RUNS; i++) {
      const d = Math.floor(rnd() * 9);
      const text = randomDecimal(rnd, 18);
      expect(decimalText(text, d), `${text} @${d}`).toBe(refFloor(text, d));
      // A number holds every decimal of up to 15 significant digits.
      const short = randomDecimal(rnd, 15);
      expect(decimalText(Number(short), d), `${short} @${d}`).toBe(refFloor(short, d));
    }
  });

  it('the order payload is the typed quantity, price and amount floored to the pair, digit for digit', SLOW, () => {
    const rnd = rng(7);
    for (let i = 0; i < RUNS; i++) {
      const bd = Math.floor(rnd() * 9);
      const qd = Math.floor(rnd() * 9);
      const qty = randomDecimal(rnd, 18);
      const amount = randomDecimal(rnd, 18);
      const price = refFloor(randomDecimal(rnd, 18), qd); // a price the pair allows
      if (scaled(price) === 0n) continue;
      const base: BuyContext = {
        symbol: 'XUSDT',
        marketPrice: Number(price),
        quoteFree: 0,
        lastAccountUpdate: 1,
        now: 1,
        baseDecimals: bd,
        quoteDecimals: qd,
        blockWithoutBalance: false,
        paperTrading: true,
      };
      const sellCtx: SellContext = { ...base, baseFree: 0, minQuantity: 0, minNotional: 0 };
      const label = `qty ${qty} amount ${amount} price ${price} @${bd}/${qd}`;

      const sellInput = { type: 'LIMIT' as const, price, qty };
      const sell = computeSell(sellInput, sellCtx);
      const sellParams = buildOrderParams('SELL', sellInput, sellCtx, sell.quantityText);
      expect(sell.quantityText, label).toBe(refFloor(qty, bd));
      expect(sellParams.quantity, label).toBe(refFloor(qty, bd));
      expect(sellParams.price, label).toBe(price);
      // the sell helper floors again: a floored text stays as it is
      expect(decimalText(sell.quantityText, bd), label).toBe(sell.quantityText);

      const buyInput = { type: 'LIMIT' as const, price, amount };
      const buy = computeBuy(buyInput, base);
      const spend = refFloor(amount, qd);
      const wanted = scaled(spend) > 0n ? refQuotient(spend, price, bd) : '0';
      expect(buy.baseQuantityText, label).toBe(wanted);
      expect(buildOrderParams('BUY', buyInput, base, buy.baseQuantityText).quantity, label).toBe(wanted);

      const marketInput = { type: 'MARKET' as const, price: '', amount };
      expect(buildOrderParams('BUY', marketInput, base, 0).quoteOrderQty, label).toBe(spend);
    }
  });

  it('a 100 % close of any balance sends exactly the balance floored to the step and leaves less than a step', SLOW, async () => {
    const sent: string[] = [];
    installFakeBridge({
      api_place_order: (args) => {
        sent.push((args as { params: { quantity: string } }).params.quantity);
        return { orderId: '1' };
      },
    });
    const rnd = rng(100);
    let closes = 0;
    for (let i = 0; i < RUNS; i++) {
      const d = Math.floor(rnd() * 9);
      // The account's balance text, as the store keeps it (a number).
      const balance = randomDecimal(rnd, 15);
      const rules = info(d);
      const check = checkPositionClose({ balance: { free: Number(balance) }, currentPrice: 1e12 }, 100, rules);
      const want = refFloor(balance, d);
      const label = `${balance} @${d}`;
      if (scaled(want) === 0n) {
        expect(check.valid, label).toBe(false);
        continue;
      }
      expect(check.quantityText, label).toBe(want);
      await sellAtMarket('XUSDT', check.quantityText, { symbolInfo: rules, refresh: false });
      expect(sent.at(-1), label).toBe(want);
      // what stays is below one step: nothing the pair could still sell
      expect(scaled(balance) - scaled(want) < TEN ** BigInt(SCALE - d), label).toBe(true);
      closes++;
    }
    expect(closes).toBeGreaterThan(RUNS / 2);
  });
});

describe('reading decimals', () => {
  it.each([
    ['+5', '5'],
    [' 0.50 ', '0.5'],
    ['.5', '0.5'],
    ['5.', '5'],
    ['1e-7', '0.0000001'],
    ['1e41', null], // beyond any amount: refused, not expanded
    ['1e-41', null],
    ['1'.repeat(65), null], // longer than any amount
    ['abc', null],
    ['1,5', null],
    ['0x10', null],
    ['', null],
    [Infinity, null],
    [NaN, null],
    [1e21, '1000000000000000000000'],
  ] as Array<[string | number, string | null]>)('%j → %s', (input, out) => {
    const v = toDecimal(input);
    expect(v === null ? null : plainText(v)).toBe(out);
  });
});

describe('reported cases', () => {
  it('525.42 SOL on a 0.00001 step: the form, the close and the quantity sent read 525.42', () => {
    const sol = { baseAssetPrecision: 5, quoteAssetPrecision: 2, baseSizePrecision: '0.00001' };
    expect(decimalText(525.42, baseDecimals(sol))).toBe('525.42');
    expect(checkPositionClose({ balance: { free: 525.42 }, currentPrice: 150 }, 100, sol)).toMatchObject({
      valid: true,
      quantityText: '525.42',
    });
  });

  it.each([
    // price typed, quote decimals, side → issue or the price sent
    ['3.009', 2, 'BUY', 'invalidPrice'],
    ['3.009', 2, 'SELL', 'invalidPrice'],
    ['3.000', 2, 'SELL', '3'], // trailing zeros carry no decimals
    ['3.01', 2, 'SELL', '3.01'],
    ['0.123456789', 12, 'SELL', 'invalidPrice'], // a finer pair is held to 8 decimals
    ['0.12345678', 12, 'SELL', '0.12345678'],
  ])('a LIMIT price %s with %d quote decimals (%s) → %s', (price, pairDecimals, side, out) => {
    const qd = quoteDecimals({ baseAssetPrecision: 2, quoteAssetPrecision: pairDecimals });
    const ctx: SellContext = {
      symbol: 'XUSDT',
      marketPrice: 3,
      quoteFree: 1e6,
      baseFree: 1e6,
      lastAccountUpdate: 1,
      now: 1,
      baseDecimals: 2,
      quoteDecimals: qd,
      paperTrading: true,
      minQuantity: 0,
      minNotional: 0,
    };
    const input = { type: 'LIMIT' as const, price, qty: '10', amount: '100' };
    const check = side === 'BUY' ? computeBuy(input, ctx) : computeSell(input, ctx);
    if (out === 'invalidPrice') {
      expect(check.issue).toBe('invalidPrice');
      return;
    }
    expect(check.ok).toBe(true);
    expect(buildOrderParams('SELL', input, ctx, (check as { quantityText: string }).quantityText).price).toBe(out);
    // the estimate is reckoned at the price sent: 10 × price, less the fee
    expect((check as { total: number }).total).toBe(Number(refFloor(unscaled(scaled(out) * 10n, SCALE), qd)));
  });

  it('a pair with more than 8 decimals is held to 8, and says so', () => {
    const fine = { baseAssetPrecision: 12, quoteAssetPrecision: 10 };
    expect([baseDecimals(fine), quoteDecimals(fine), precisionCapped(fine)]).toEqual([8, 8, true]);
    expect(precisionCapped({ baseAssetPrecision: 8, quoteAssetPrecision: 2 })).toBe(false);
  });

  it('open orders and the history export show the exchange numbers, with fills summed in decimal', () => {
    expect(decimalText(683.8, 8)).toBe('683.8');
    const fill = (id: string, qty: string, price: string): WsFill => ({
      symbol: 'XUSDT',
      id,
      orderId: 'o1',
      price,
      qty,
      quoteQty: '',
      commission: '0',
      commissionAsset: 'USDT',
      time: 1,
      isBuyer: true,
      isMaker: false,
    });
    const [row] = groupFills('XUSDT', [fill('a', '0.1', '683.8'), fill('b', '0.2', '683.8')]);
    expect(row!.executedQty).toBe(0.3);
    expect(averageFillPrice(row!)).toBe(683.8);
    const tsv = historyTsv([row!], 1, (k) => k).split('\n')[1]!.split('\t');
    expect(tsv.slice(4, 6)).toEqual(['683.8', '0.3']);
    // 0.3 / 3 is 0.09999999999999999 in floats; an exponent form is written out
    const lines = historyTsv(
      [
        { ...row!, executedQty: 3, cumulativeQuoteQty: 0.3 },
        { ...row!, executedQty: 1e-7, cumulativeQuoteQty: 0, price: 5 },
      ],
      1,
      (k) => k,
    ).split('\n');
    expect(lines[1]).toContain('\t0.1\t3\t');
    expect(lines[2]).toContain('\t5\t0.0000001\t');
  });
});

describe('formatting edges', () => {
  it.each([
    [formatPrice, 999.99999, '1,000.00'], // rounds up into the next band, grouped
    [formatPrice, 0.999999, '1.0000'],
    [formatPrice, 0.0099999, '0.01000'],
    [formatPrice, 1.00005, '1.0001'], // half up on the decimal, not on the float below it
    [formatPrice, 0.00001234, '0.[4]1234'],
    [formatCompact, 999_999, '1.0M'],
    [formatCompact, 999_499, '999K'],
    [formatCompact, 99_960, '100K'],
    [formatCompact, 999.996, '1.0K'],
    [formatCompact, 999_999_999, '1.0B'],
    [formatCompact, 1_234, '1.2K'],
    [formatChangePct, -0.000001, '0.00%'], // zero has no sign
    [formatChangePct, 0.000001, '0.00%'],
    [formatChangePct, -0.0001, '-0.01%'],
    [changeDirection, -0.000001, 'flat'],
    [changeDirection, -0.0001, 'down'],
    [signedPercent, -0.001, '0.00%'],
    [signedPercent, 0.006, '+0.01%'],
    [formatSignedPct, -0.00001, '0.00%'],
    [formatSignedUsdt, -0.001, '0.00'],
    [formatSignedUsdt, -1234.567, '-1,234.57'],
    [markerQty, 4e-7, '0.0000004'],
    [(v: number) => availableText(v, 2), 999.999, '999.99'], // never more than can be spent
    [(v: number) => availableText(v, 2), 1234567.891, '1,234,567.89'],
    [markerQty, 0.1234567, '0.123457'],
  ] as Array<[(v: number) => string, number, string]>)('%o(%d) → %s', (fn, v, text) => {
    expect(fn(v)).toBe(text);
  });

  it('a candle change that rounds to zero reads +0.00% in the rising colour', () => {
    expect(candleChangeText(100, 99.9999)).toBe('+0.00%');
    expect(candleChangeUp(100, 99.9999)).toBe(true);
    expect(candleChangeText(100, 99.99)).toBe('-0.01%');
    expect(candleChangeUp(100, 99.99)).toBe(false);
  });
});
