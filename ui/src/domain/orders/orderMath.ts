import {
  decimalsOf,
  fixedText,
  floorDiv,
  floorText,
  floorTo,
  groupThousands,
  plainText,
  toDecimal,
  toNumber,
  ZERO,
  type Decimal,
} from '../../core/numbers/decimal';
import { baseDecimals as pairBaseDecimals, baseStep, quoteDecimals as pairQuoteDecimals, stepDecimals } from '../market/format';
import type { SymbolInfo } from '../market/types';

// Order arithmetic: what the user types becomes a checked order request.
// Every amount is worked out in exact decimal from the typed text, and every
// text sent is floored, never rounded up, to the pair's precision.

export const FEE_RATE = 0.001;
export const TOLERANCE = 1e-9;
export const STALE_BALANCE_MS = 300000;
export const SELL_PERCENTAGES = [25, 50, 75, 100] as const;
/** The most decimals an order's quantity, price or amount may carry (the backend refuses more). */
export const MAX_ORDER_DECIMALS = 8;
const FEE_DECIMAL = toDecimal(FEE_RATE)!;
const AFTER_FEE = toDecimal(1 - FEE_RATE)!;
const TOLERANCE_DECIMAL = toDecimal(TOLERANCE)!;

/** The catalogue fields the order checks read. */
export type SymbolRules = Pick<SymbolInfo, 'baseAssetPrecision' | 'quoteAssetPrecision' | 'baseSizePrecision'> &
  Partial<SymbolInfo> & { quoteAmountPrecisionMarket?: string | null; quoteAmountPrecision?: string | null };

export interface PlaceOrderParams {
  symbol: string;
  side: 'BUY' | 'SELL';
  orderType: 'LIMIT' | 'MARKET';
  quantity: string | null;
  quoteOrderQty: string | null;
  price: string | null;
  timeInForce: string | null;
  clientOrderId?: string | null;
}

export type OrderType = 'LIMIT' | 'MARKET';
export type OrderIssue =
  | 'noSymbol'
  | 'balanceLoading'
  | 'invalidAmount'
  | 'invalidPrice'
  | 'insufficientBalance'
  | 'belowMin'
  | 'belowNotional';

// ---- numbers ----------------------------------------------------------------

export function parseDecimalInput(text: string | null | undefined): number {
  const t = (text ?? '').trim().replace(',', '.');
  if (t === '') return NaN;
  const n = Number(t);
  return Number.isFinite(n) ? n : NaN;
}

/** The typed text as an exact decimal (first comma read as a point); null when it is no number. */
export function parseDecimalText(text: string | null | undefined): Decimal | null {
  return toDecimal((text ?? '').trim().replace(',', '.'));
}

/** x floored to d decimals, in decimal (525.42 at 5 decimals stays 525.42). */
export function floorToDecimals(x: number, d: number): number {
  const v = toDecimal(x);
  return v ? toNumber(floorTo(v, Math.max(0, Math.floor(d)))) : x;
}

/**
 * x floored to d decimals and written without trailing zeros ("0" for
 * nothing); empty when x is no finite number. A text or decimal is taken
 * digit for digit, a number by its shortest text.
 */
export function decimalText(x: number | string | Decimal, d: number): string {
  const v = toDecimal(x);
  return v ? floorText(v, Math.max(0, Math.floor(d))) : '';
}

/** a × b floored to d decimals, as text ("0" when either is no number). */
export function productText(a: number | string, b: number | string, d: number): string {
  const x = toDecimal(a);
  const y = toDecimal(b);
  return x && y ? floorText(x.times(y), d) : '0';
}

/** a / b floored to d decimals, exactly, as text ("0" when either is no number or b is 0). */
export function quotientText(a: number | string, b: number | string, d: number): string {
  const x = toDecimal(a);
  const y = toDecimal(b);
  const q = x && y ? floorDiv(x, y, d) : null;
  return q ? plainText(q) : '0';
}

/** A pair's decimal count capped at the order limit. */
export function orderDecimals(d: number): number {
  const t = Math.trunc(d);
  return Number.isFinite(t) ? Math.min(MAX_ORDER_DECIMALS, Math.max(0, t)) : 0;
}

/** Decimals of an order's base quantity for the pair (at most 8). */
export function baseDecimals(info: SymbolInfo | SymbolRules | null | undefined): number {
  return orderDecimals(pairBaseDecimals(info as SymbolInfo | null | undefined));
}

/** Decimals of an order's price and quote amount for the pair (at most 8). */
export function quoteDecimals(info: SymbolInfo | SymbolRules | null | undefined): number {
  return orderDecimals(pairQuoteDecimals(info as SymbolInfo | null | undefined));
}

/** Whether the pair's own precision is finer than an order may carry. */
export function precisionCapped(info: SymbolInfo | SymbolRules | null | undefined): boolean {
  const i = info as SymbolInfo | null | undefined;
  return pairBaseDecimals(i) > MAX_ORDER_DECIMALS || pairQuoteDecimals(i) > MAX_ORDER_DECIMALS;
}

export function feeEstimate(x: number): number {
  return Number.isFinite(x) ? x * FEE_RATE : 0;
}

export { baseStep, stepDecimals };

export function minQuantityOf(info: SymbolRules | null | undefined): number {
  return baseStep(info as SymbolInfo | null | undefined);
}

export function minNotionalOf(info: SymbolRules | null | undefined): number {
  const raw = (info?.quoteAmountPrecisionMarket ?? info?.quoteAmountPrecision) as unknown;
  const n = typeof raw === 'string' || typeof raw === 'number' ? Number(raw) : NaN;
  return Number.isFinite(n) && n > 0 ? n : 1;
}

const usdtFmt = new Intl.NumberFormat('en-US', { minimumFractionDigits: 2, maximumFractionDigits: 2 });

export function formatUsdt(x: number): string {
  return Number.isFinite(x) ? usdtFmt.format(x) : '0.00';
}

function trimZeros(s: string): string {
  return s.includes('.') ? s.replace(/0+$/, '').replace(/\.$/, '') : s;
}

export function formatEntryPrice(x: number): string {
  if (!Number.isFinite(x) || x === 0) return '0.00';
  if (x >= 1) return formatUsdt(x);
  const v = toDecimal(x);
  return v ? trimZeros(fixedText(v, 8)) : '0.00';
}

// A signed figure that rounds to zero is written as zero, without a sign:
// it is neither a gain nor a loss.
export function formatSignedUsdt(x: number): string {
  const v = toDecimal(x);
  if (!v) return '0.00';
  const text = fixedText(v.abs(), 2);
  if (Number(text) === 0) return '0.00';
  return (x > 0 ? '+' : '-') + groupThousands(text);
}

export function formatSignedPct(x: number): string {
  const v = toDecimal(x);
  if (!v) return '0.00%';
  const a = v.abs();
  const text = trimZeros(fixedText(a, a.lt(0.01) ? 4 : 2));
  if (Number(text) === 0) return '0.00%';
  return `${x > 0 ? '+' : '-'}${text}%`;
}

/** A free balance with exactly d decimals, floored: what is shown can be spent. */
export function availableText(x: number, d: number): string {
  const digits = Math.min(MAX_ORDER_DECIMALS, Math.max(0, Math.floor(d)));
  const v = toDecimal(x);
  if (!v || !v.gt(0)) return (0).toFixed(digits);
  return groupThousands(floorTo(v, digits).toFixed(digits));
}

export function feeText(x: number, d: number): string {
  const digits = Math.max(0, Math.floor(d));
  if (!Number.isFinite(x) || x <= 0) return (0).toFixed(digits);
  return decimalText(x, Math.max(digits, 8));
}

// ---- checks -----------------------------------------------------------------

export interface OrderInput {
  type: OrderType;
  price: string;
  amount?: string;
  qty?: string;
}

export interface BuyContext {
  symbol: string | null;
  marketPrice: number | null | undefined;
  quoteFree: number;
  lastAccountUpdate: number;
  now: number;
  baseDecimals: number;
  quoteDecimals: number;
  blockWithoutBalance?: boolean;
  paperTrading: boolean;
}

export interface SellContext extends BuyContext {
  baseFree: number;
  minQuantity: number;
  minNotional: number;
}

export interface BuyCheck {
  ok: boolean;
  total: number;
  baseQuantity: number;
  /** `baseQuantity` as the exact text an order sends. */
  baseQuantityText: string;
  received: number;
  fee: number;
  required: number;
  warning?: 'staleBalance';
  issue?: OrderIssue;
}

export interface SellCheck {
  ok: boolean;
  quantity: number;
  /** `quantity` as the exact text an order sends. */
  quantityText: string;
  total: number;
  fee: number;
  received: number;
  warning?: 'staleBalance';
  issue?: OrderIssue;
}

// The price an order is reckoned at: the typed one for LIMIT, else the live one.
function referencePrice(input: OrderInput, ctx: BuyContext): Decimal | null {
  if (input.type === 'LIMIT') return parseDecimalText(input.price);
  const p = ctx.marketPrice;
  return typeof p === 'number' ? toDecimal(p) : null;
}

/**
 * Whether nothing can ever fill the balance: live mode, no account answer yet
 * and no keys stored (the private stream reports "no_credentials", or a status
 * the interface does not know). The form then says what is missing instead of
 * waiting for a balance that will not come.
 */
export function missingAccess(opts: { paperTrading: boolean; lastAccountUpdate: number; privateStatus: string }): boolean {
  if (opts.paperTrading || opts.lastAccountUpdate > 0) return false;
  return opts.privateStatus === 'no_credentials' || opts.privateStatus === 'unknown' || opts.privateStatus === '';
}

/** Whether the balance is too old to trust at `now` (live mode only). */
export function balanceStaleAt(ctx: Pick<BuyContext, 'paperTrading' | 'lastAccountUpdate'>, now: number): boolean {
  return !ctx.paperTrading && ctx.lastAccountUpdate > 0 && now - ctx.lastAccountUpdate > STALE_BALANCE_MS;
}

function staleWarning(ctx: BuyContext): 'staleBalance' | undefined {
  return balanceStaleAt(ctx, ctx.now) ? 'staleBalance' : undefined;
}

const positive = (x: Decimal | null): x is Decimal => x !== null && x.gt(0);

// The checks both sides make first, in order; `size` is the floored amount
// the order would trade (base quantity), `n` what the user typed. A LIMIT
// price finer than the pair's quote decimals is refused rather than cut:
// the price estimated, confirmed and sent is always the one typed.
function commonIssue(
  ctx: BuyContext,
  input: OrderInput,
  n: Decimal | null,
  ref: Decimal | null,
  size: Decimal,
): OrderIssue | undefined {
  if (!ctx.symbol) return 'noSymbol';
  if (ctx.blockWithoutBalance !== false && ctx.lastAccountUpdate === 0) return 'balanceLoading';
  if (!positive(n)) return 'invalidAmount';
  if (!positive(ref)) return 'invalidPrice';
  if (input.type === 'LIMIT' && decimalsOf(ref) > ctx.quoteDecimals) return 'invalidPrice';
  if (!size.gt(0)) return 'invalidAmount';
  return undefined;
}

function withNotes<T extends { ok: boolean; warning?: 'staleBalance'; issue?: OrderIssue }>(
  out: T,
  ctx: BuyContext,
  issue: OrderIssue | undefined,
): T {
  const warning = staleWarning(ctx);
  if (warning) out.warning = warning;
  if (issue) out.issue = issue;
  return out;
}

/** A free balance as a decimal (0 when it is none). */
const freeOf = (x: number) => toDecimal(x) ?? ZERO;

export function computeBuy(input: OrderInput, ctx: BuyContext): BuyCheck {
  const n = parseDecimalText(input.amount);
  const ref = referencePrice(input, ctx);
  const spend = positive(n) ? floorTo(n, ctx.quoteDecimals) : ZERO;
  const baseQuantity = spend.gt(0) && positive(ref) ? (floorDiv(spend, ref, ctx.baseDecimals) ?? ZERO) : ZERO;
  const total =
    input.type === 'LIMIT' && baseQuantity.gt(0) && ref ? floorTo(baseQuantity.times(ref), ctx.quoteDecimals) : spend;
  const fee = total.times(FEE_DECIMAL);
  const required = total.plus(fee);
  const received = floorTo(baseQuantity.times(AFTER_FEE), ctx.baseDecimals);
  const short =
    ctx.blockWithoutBalance !== false && required.gt(freeOf(ctx.quoteFree).plus(TOLERANCE_DECIMAL));
  const issue = commonIssue(ctx, input, n, ref, baseQuantity) ?? (short ? 'insufficientBalance' : undefined);
  return withNotes(
    {
      ok: !issue,
      total: toNumber(total),
      baseQuantity: toNumber(baseQuantity),
      baseQuantityText: floorText(baseQuantity, ctx.baseDecimals),
      received: toNumber(received),
      fee: toNumber(fee),
      required: toNumber(required),
    },
    ctx,
    issue,
  );
}

// A sell's own checks after the common ones: the pair's minimums, then the free balance.
function sellLimitIssue(ctx: SellContext, quantity: Decimal, notional: Decimal): OrderIssue | undefined {
  const minQuantity = freeOf(ctx.minQuantity);
  const minNotional = freeOf(ctx.minNotional);
  if (minQuantity.gt(0) && quantity.lt(minQuantity)) return 'belowMin';
  if (minNotional.gt(0) && notional.gt(0) && notional.lt(minNotional)) return 'belowNotional';
  if (ctx.blockWithoutBalance !== false && quantity.gt(freeOf(ctx.baseFree).plus(TOLERANCE_DECIMAL))) {
    return 'insufficientBalance';
  }
  return undefined;
}

export function computeSell(input: OrderInput, ctx: SellContext): SellCheck {
  const n = parseDecimalText(input.qty);
  const ref = referencePrice(input, ctx);
  const quantity = positive(n) ? floorTo(n, ctx.baseDecimals) : ZERO;
  const notional = quantity.gt(0) && positive(ref) ? quantity.times(ref) : ZERO;
  const total = notional.gt(0) ? floorTo(notional, ctx.quoteDecimals) : ZERO;
  const fee = total.times(FEE_DECIMAL);
  const received = total.minus(fee);
  const issue = commonIssue(ctx, input, n, ref, quantity) ?? sellLimitIssue(ctx, quantity, notional);
  return withNotes(
    {
      ok: !issue,
      quantity: toNumber(quantity),
      quantityText: floorText(quantity, ctx.baseDecimals),
      total: toNumber(total),
      fee: toNumber(fee),
      received: toNumber(received.gt(0) ? received : ZERO),
    },
    ctx,
    issue,
  );
}

/**
 * The request of a checked order. A LIMIT order sends its base quantity and
 * price (a sell also "GTC"); a MARKET buy sends the quote amount typed, a
 * MARKET sell its base quantity. Texts are taken from what was typed, not
 * from floats.
 */
export function buildOrderParams(
  side: 'BUY' | 'SELL',
  input: OrderInput,
  ctx: Pick<BuyContext, 'symbol' | 'baseDecimals' | 'quoteDecimals'>,
  quantity: number | string | Decimal,
): PlaceOrderParams {
  const limit = input.type === 'LIMIT';
  const marketBuy = side === 'BUY' && !limit;
  const typed = (text: string | undefined, d: number) => {
    const v = parseDecimalText(text);
    return v ? floorText(v, d) : '';
  };
  return {
    symbol: (ctx.symbol ?? '').toUpperCase(),
    side,
    orderType: input.type,
    quantity: marketBuy ? null : decimalText(quantity, ctx.baseDecimals),
    quoteOrderQty: marketBuy ? typed(input.amount, ctx.quoteDecimals) : null,
    price: limit ? typed(input.price, ctx.quoteDecimals) : null,
    timeInForce: limit && side === 'SELL' ? 'GTC' : null,
  };
}

/** "hlx-", the time in base 36, "-", six random base-36 characters; at most 32. */
export function nextClientOrderId(now: number = Date.now(), random: () => number = Math.random): string {
  let tail = random().toString(36).substring(2, 8);
  while (tail.length < 6) tail += '0';
  return `hlx-${now.toString(36)}-${tail}`.slice(0, 32);
}

/**
 * Keeps the client id of a failed order for the next order sent, whatever
 * that one holds. A failure can hide an order the exchange took (the answer
 * was lost and the look-up failed too); sending the next order under the same
 * id makes the exchange refuse it as a duplicate, and the look-up then answers
 * the earlier order, instead of a second real order being placed.
 */
export class ClientIdKeeper {
  private kept: string | null = null;
  private uses = 0;

  constructor(private readonly make: () => string = () => nextClientOrderId()) {}

  /** The id for the next request: the kept one after a failure, else a new one. */
  take(): string {
    if (this.kept === null) {
      this.kept = this.make();
      this.uses = 0;
    }
    this.uses += 1;
    return this.kept;
  }

  /** Whether the id handed out last had already gone out with a failed request. */
  get resent(): boolean {
    return this.uses > 1;
  }

  succeeded(): void {
    this.kept = null;
    this.uses = 0;
  }

  get current(): string | null {
    return this.kept;
  }
}

/** The same decimal number in two texts ("0.10" and ".1"), compared as text. */
export function sameDecimalText(a: string, b: string): boolean {
  const norm = (t: string) => {
    let [int = '', frac = ''] = t.trim().split('.');
    int = int.replace(/^0+/, '');
    frac = frac.replace(/0+$/, '');
    return `${int}.${frac}`;
  };
  return norm(a) === norm(b);
}

/** The figures of a placed order as the exchange answered them. */
export interface PlacedFigures {
  symbol?: string;
  side?: string;
  orderType?: string;
  price?: string;
  origQty?: string;
}

/**
 * Whether an answer can be the order just sent: no figure it carries
 * contradicts the request (pair, side, type, and the quantity and LIMIT price
 * the request fixed). An answer to a request under a kept id that fails this
 * is the earlier order placed under that id. A MARKET buy fixes only its quote
 * amount, which the answer does not echo, so two MARKET buys of one pair can
 * only be told apart by their answers' figures.
 */
export function answerMatchesRequest(answer: PlacedFigures, sent: PlaceOrderParams): boolean {
  const given = (v: unknown): v is string => typeof v === 'string' && v !== '';
  const up = (v: string) => v.trim().toUpperCase();
  if (given(answer.symbol) && up(answer.symbol) !== up(sent.symbol)) return false;
  if (given(answer.side) && up(answer.side) !== up(sent.side)) return false;
  if (given(answer.orderType) && up(answer.orderType) !== up(sent.orderType)) return false;
  if (sent.quantity != null && given(answer.origQty) && !sameDecimalText(answer.origQty, sent.quantity)) return false;
  if (up(sent.orderType) === 'LIMIT' && sent.price != null && given(answer.price) && !sameDecimalText(answer.price, sent.price))
    return false;
  return true;
}

// ---- position close ---------------------------------------------------------

export type CloseReason = 'locked' | 'zero' | 'belowMin' | 'belowNotional';

/** percentage % of a free balance, floored to d decimals, as the text an order sends. */
export function shareText(free: number, percentage: number, d: number): string {
  return floorText(shareOf(free, percentage, d), d);
}

function shareOf(free: number, percentage: number, d: number): Decimal {
  const f = toDecimal(free);
  const pct = toDecimal(percentage);
  return positive(f) && pct ? floorTo(f.times(pct).div(100), d) : ZERO;
}

export interface PositionClose {
  quantity: number;
  /** The quantity as the exact text the close sends. */
  quantityText: string;
  valid: boolean;
  reason?: CloseReason;
}

/**
 * How much of a position a close of `percentage` % sells: the free balance ×
 * percentage / 100 floored to the pair's decimals, in decimal, so a 100 %
 * close sells exactly the free balance floored to the step.
 */
export function checkPositionClose(
  row: { balance: { free: number }; currentPrice: number },
  percentage: number,
  info: SymbolRules | null | undefined,
): PositionClose {
  if (!positive(toDecimal(row.balance.free))) return { quantity: 0, quantityText: '0', valid: false, reason: 'locked' };
  const q = shareOf(row.balance.free, percentage, baseDecimals(info));
  const out = (valid: boolean, reason?: CloseReason): PositionClose => {
    const r: PositionClose = { quantity: toNumber(q), quantityText: plainText(q), valid };
    if (reason) r.reason = reason;
    return r;
  };
  if (!q.gt(0)) return out(false, 'zero');
  if (q.lt(freeOf(minQuantityOf(info)))) return out(false, 'belowMin');
  const price = toDecimal(row.currentPrice) ?? ZERO;
  const minNotional = freeOf(minNotionalOf(info));
  if (minNotional.gt(0) && q.times(price).lt(minNotional)) return out(false, 'belowNotional');
  return out(true);
}

/** Translation key of a close reason ("zero" reads as belowMin, "locked" as lockedBalance). */
export function closeReasonKey(reason: CloseReason): string {
  const leaf = reason === 'zero' ? 'belowMin' : reason === 'locked' ? 'lockedBalance' : reason;
  return `positions.tooltips.${leaf}`;
}
