import { describe, expect, it } from 'vitest';
import {
  buildOrderParams,
  checkPositionClose,
  answerMatchesRequest,
  ClientIdKeeper,
  closeReasonKey,
  computeBuy,
  computeSell,
  decimalText,
  floorToDecimals,
  formatEntryPrice,
  formatSignedPct,
  formatSignedUsdt,
  minNotionalOf,
  missingAccess,
  nextClientOrderId,
  parseDecimalInput,
  type BuyContext,
  type PlaceOrderParams,
  type SellContext,
} from './orderMath';

const NOW = 1_800_000_000_000;
const buyCtx: BuyContext = {
  symbol: 'XYZUSDT',
  marketPrice: 4,
  quoteFree: 1000,
  lastAccountUpdate: NOW - 1000,
  now: NOW,
  baseDecimals: 2,
  quoteDecimals: 2,
  paperTrading: false,
};
const sellCtx: SellContext = { ...buyCtx, baseFree: 10, minQuantity: 0.01, minNotional: 1 };

describe('number functions', () => {
  it.each([
    ['0,5', 0.5],
    [' 12.25 ', 12.25],
    ['1,5,3', NaN],
    ['', NaN],
    ['abc', NaN],
    ['1e400', NaN],
  ])('parseDecimalInput(%j) = %d', (text, n) => {
    expect(parseDecimalInput(text)).toEqual(n);
  });

  it.each([
    [1.5, 2, '1.5'],
    [2, 2, '2'],
    [0, 2, '0'],
    [0.001, 2, '0'],
    [100, 0, '100'],
    [0.1234567, 6, '0.123456'],
    [0.3 - 0.1, 1, '0.1'], // 0.19999999999999998 is below 0.2: a number is taken as it reads
    ['683.8', 8, '683.8'],
    [683.8, 8, '683.8'], // not 683.79999999
    [525.42, 5, '525.42'], // not 525.41999
    [1.00000042, 8, '1.00000042'],
    [10000.0009, 4, '10000.0009'],
    [65.059857, 6, '65.059857'],
    ['999999999.12345678', 8, '999999999.12345678'], // a text keeps every digit
    [1e-7, 8, '0.0000001'],
    [9.999, 2, '9.99'],
    [NaN, 2, ''],
  ])('decimalText(%d, %d) = %j', (x, d, text) => {
    expect(decimalText(x, d)).toBe(text);
  });

  it('floors, never rounds up', () => {
    expect(floorToDecimals(3.339, 2)).toBe(3.33);
    expect(floorToDecimals(1005, -1)).toBe(1005); // fewer than 0 decimals count as 0
    expect(floorToDecimals(1.005 * 1000, 0)).toBe(1004); // 1004.9999999999999
    expect(floorToDecimals(525.42, 5)).toBe(525.42);
  });

  it.each([
    [formatEntryPrice, 0.00012345, '0.00012345'],
    [formatEntryPrice, 1234.5, '1,234.50'],
    [formatSignedUsdt, -1234.5, '-1,234.50'],
    [formatSignedPct, 12.5, '+12.5%'],
    [formatSignedPct, -3, '-3%'],
    [formatSignedPct, 0.005, '+0.005%'],
  ])('%o formats', (fn, x, text) => {
    expect(fn(x)).toBe(text);
  });
});

describe('computeBuy', () => {
  it('LIMIT 10 USDT at 3 buys 3.33 for 9.99, fee 0.00999, receives 3.32', () => {
    const input = { type: 'LIMIT' as const, price: '3', amount: '10' };
    const c = computeBuy(input, buyCtx);
    expect(c).toMatchObject({ ok: true, baseQuantity: 3.33, total: 9.99, received: 3.32 });
    expect(c.fee).toBeCloseTo(0.00999, 12);
    expect(buildOrderParams('BUY', input, buyCtx, c.baseQuantity)).toEqual({
      symbol: 'XYZUSDT',
      side: 'BUY',
      orderType: 'LIMIT',
      quantity: '3.33',
      quoteOrderQty: null,
      price: '3',
      timeInForce: null,
    });
  });

  it('MARKET 10 USDT sends the quote amount and estimates at the live price', () => {
    const input = { type: 'MARKET' as const, price: '999', amount: '10' };
    const c = computeBuy(input, buyCtx);
    expect(c).toMatchObject({ ok: true, baseQuantity: 2.5, total: 10 });
    const p = buildOrderParams('BUY', input, buyCtx, c.baseQuantity);
    expect([p.quantity, p.quoteOrderQty, p.price]).toEqual([null, '10', null]);
  });

  it.each([
    ['no pair', { symbol: null }, { amount: '10' }, 'noSymbol'],
    ['no account answer yet', { lastAccountUpdate: 0 }, { amount: 'x' }, 'balanceLoading'],
    ['empty amount', {}, { amount: '' }, 'invalidAmount'],
    ['no price', {}, { amount: '10', price: '' }, 'invalidPrice'],
    ['amount too small to buy one step', {}, { amount: '0.001' }, 'invalidAmount'],
    ['more than free', { quoteFree: 9.99 }, { amount: '10' }, 'insufficientBalance'],
  ])('first failing check: %s', (_n, ctx, input, issue) => {
    const c = computeBuy({ type: 'LIMIT', price: '3', ...input }, { ...buyCtx, ...ctx });
    expect(c.ok).toBe(false);
    expect(c.issue).toBe(issue);
  });

  it('with blockBuyWithoutBalance off, sends before the first account answer and beyond the balance', () => {
    const c = computeBuy(
      { type: 'LIMIT', price: '3', amount: '10' },
      { ...buyCtx, lastAccountUpdate: 0, quoteFree: 0, blockWithoutBalance: false },
    );
    expect(c.ok).toBe(true);
  });

  it.each([
    [false, NOW - 300001, 'staleBalance'],
    [false, NOW - 300000, undefined],
    [true, NOW - 900000, undefined],
  ])('stale-balance warning (paper %s)', (paper, last, warning) => {
    const c = computeBuy({ type: 'MARKET', price: '', amount: '10' }, { ...buyCtx, paperTrading: paper, lastAccountUpdate: last });
    expect(c.warning).toBe(warning);
  });
});

describe('missingAccess', () => {
  // Only live mode with no keys and no balance yet lacks a way to trade.
  it.each([
    [false, 0, 'no_credentials', true],
    [false, 0, 'unknown', true],
    [true, 0, 'no_credentials', false],
    [false, 0, 'reconnecting', false],
    [false, 0, 'invalid_credentials', false],
    [false, NOW, 'no_credentials', false],
  ])('paper %s, account at %d, private %s → %s', (paperTrading, lastAccountUpdate, privateStatus, missing) => {
    expect(missingAccess({ paperTrading, lastAccountUpdate, privateStatus })).toBe(missing);
  });
});

describe('computeSell', () => {
  it('floors the quantity to base decimals', () => {
    const ctx = { ...sellCtx, baseDecimals: 6 };
    const c = computeSell({ type: 'LIMIT', price: '100', qty: '0.1234567' }, ctx);
    expect(buildOrderParams('SELL', { type: 'LIMIT', price: '100' }, ctx, c.quantity)).toMatchObject({
      quantity: '0.123456',
      price: '100',
      timeInForce: 'GTC',
    });
    const whole = { ...sellCtx, baseDecimals: 0, baseFree: 1000 };
    const c0 = computeSell({ type: 'MARKET', price: '', qty: '100' }, whole);
    expect(buildOrderParams('SELL', { type: 'MARKET', price: '' }, whole, c0.quantity)).toMatchObject({
      quantity: '100',
      price: null,
      timeInForce: null,
    });
  });

  it.each([
    ['below the minimum quantity', { qty: '0.005' }, { baseDecimals: 3 }, 'belowMin'],
    ['below the minimum value', { qty: '0.2' }, {}, 'belowNotional'],
    ['more than free', { qty: '11' }, {}, 'insufficientBalance'],
    ['minimum checked before the balance', { qty: '0.005' }, { baseFree: 0, baseDecimals: 3 }, 'belowMin'],
  ])('%s', (_n, input, ctx, issue) => {
    const c = computeSell({ type: 'LIMIT', price: '4', ...input }, { ...sellCtx, ...ctx });
    expect(c.issue).toBe(issue);
  });

  it('a pair without value minimums has a minimum value of 1', () => {
    expect(minNotionalOf({})).toBe(1);
    expect(minNotionalOf({ quoteAmountPrecision: '5', quoteAmountPrecisionMarket: '2' })).toBe(2);
    expect(minNotionalOf({ quoteAmountPrecision: '5' })).toBe(5);
  });
});

describe('client order ids', () => {
  it('has the form hlx-<base36 ms>-<6 base36> within 32 characters', () => {
    const id = nextClientOrderId(NOW, () => 0.123456789);
    expect(id).toMatch(/^hlx-[0-9a-z]+-[0-9a-z]{6}$/);
    expect(id.startsWith(`hlx-${NOW.toString(36)}-`)).toBe(true);
    expect(id.length).toBeLessThanOrEqual(32);
    expect(nextClientOrderId(NOW, () => 0.5)).toMatch(/-[0-9a-z]{6}$/); // short random still six
  });

  it('a failed order\'s id goes with the next order whatever it holds; a success takes a new one', () => {
    let n = 0;
    const keeper = new ClientIdKeeper(() => `id${++n}`);
    expect(keeper.take()).toBe('id1');
    expect(keeper.resent).toBe(false);
    expect(keeper.take()).toBe('id1'); // failed; next order edited or not
    expect(keeper.resent).toBe(true);
    keeper.succeeded();
    expect(keeper.take()).toBe('id2');
    expect(keeper.resent).toBe(false);
  });

  it.each([
    ['the same LIMIT buy, trailing zeros', { symbol: 'BTCUSDT', side: 'BUY', orderType: 'LIMIT', price: '10.00', origQty: '1.000' }, true],
    ['another LIMIT price', { symbol: 'BTCUSDT', side: 'BUY', orderType: 'LIMIT', price: '11', origQty: '1' }, false],
    ['another quantity', { symbol: 'BTCUSDT', side: 'BUY', orderType: 'LIMIT', price: '10', origQty: '2' }, false],
    ['another side', { symbol: 'BTCUSDT', side: 'SELL', orderType: 'LIMIT', price: '10', origQty: '1' }, false],
    ['another type', { symbol: 'BTCUSDT', side: 'BUY', orderType: 'MARKET', price: '0', origQty: '1' }, false],
    ['another pair', { symbol: 'ETHUSDT', side: 'BUY', orderType: 'LIMIT', price: '10', origQty: '1' }, false],
  ])('an answer against the LIMIT buy of 1 at 10: %s', (_, answer, matches) => {
    const sent: PlaceOrderParams = {
      symbol: 'BTCUSDT',
      side: 'BUY',
      orderType: 'LIMIT',
      quantity: '1',
      quoteOrderQty: null,
      price: '10',
      timeInForce: null,
    };
    expect(answerMatchesRequest(answer, sent)).toBe(matches);
  });
});

describe('checkPositionClose', () => {
  const info = { baseSizePrecision: '0.001', quoteAmountPrecision: '1' };
  it.each([
    [0.004, 25, 10000, { quantity: 0.001, quantityText: '0.001', valid: true }],
    [0.003, 25, 10000, { quantity: 0, quantityText: '0', valid: false, reason: 'zero' }],
    [0, 100, 10000, { quantity: 0, quantityText: '0', valid: false, reason: 'locked' }],
    [0.004, 25, 500, { quantity: 0.001, quantityText: '0.001', valid: false, reason: 'belowNotional' }],
  ])('free %s at %s%% (price %s)', (free, pct, price, expected) => {
    expect(checkPositionClose({ balance: { free }, currentPrice: price }, pct, info)).toEqual(expected);
  });
  it('below the step with a coarser precision reads as belowMin', () => {
    expect(checkPositionClose({ balance: { free: 0.0015 }, currentPrice: 1e6 }, 100, { baseAssetPrecision: 4, baseSizePrecision: '0.01' }))
      .toMatchObject({ valid: false });
    expect(closeReasonKey('zero')).toBe('positions.tooltips.belowMin');
    expect(closeReasonKey('locked')).toBe('positions.tooltips.lockedBalance');
  });
});
