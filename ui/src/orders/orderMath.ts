import { baseDecimals, baseStep, quoteDecimals, stepDecimals } from '../market/format';
import type { SymbolInfo } from '../market/types';

// Order arithmetic: what the user types becomes a checked order request.
// Amounts are floats inside the page; every text sent is floored, never
// rounded up, to the pair's precision.

export const FEE_RATE = 0.001;
export const TOLERANCE = 1e-9;
export const STALE_BALANCE_MS = 300000;
export const SELL_PERCENTAGES = [25, 50, 75, 100] as const;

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

export function floorToDecimals(x: number, d: number): number {
  const k = 10 ** Math.max(0, d);
  return Math.floor(x * k + 1e-9) / k;
}

export function decimalText(x: number, d: number): string {
  if (!Number.isFinite(x)) return '';
  const digits = Math.max(0, Math.floor(d));
  let s = floorToDecimals(x, digits).toFixed(digits);
  if (s.includes('.')) s = s.replace(/0+$/, '').replace(/\.$/, '');
  if (s === '' || s === '-0' || /^-?0*$/.test(s)) return '0';
  return s;
}

export function feeEstimate(x: number): number {
  return Number.isFinite(x) ? x * FEE_RATE : 0;
}

export { baseDecimals, baseStep, quoteDecimals, stepDecimals };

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
  return trimZeros(x.toFixed(8));
}

export function formatSignedUsdt(x: number): string {
  if (!Number.isFinite(x) || x === 0) return '0.00';
  return (x > 0 ? '+' : '-') + formatUsdt(Math.abs(x));
}

export function formatSignedPct(x: number): string {
  if (!Number.isFinite(x) || x === 0) return '0.00%';
  const a = Math.abs(x);
  return `${x > 0 ? '+' : '-'}${trimZeros(a.toFixed(a < 0.01 ? 4 : 2))}%`;
}

export function availableText(x: number, d: number): string {
  const digits = Math.max(0, Math.floor(d));
  if (!Number.isFinite(x) || x <= 0) return (0).toFixed(digits);
  return new Intl.NumberFormat('en-US', { minimumFractionDigits: digits, maximumFractionDigits: digits }).format(x);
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
  received: number;
  fee: number;
  required: number;
  warning?: 'staleBalance';
  issue?: OrderIssue;
}

export interface SellCheck {
  ok: boolean;
  quantity: number;
  total: number;
  fee: number;
  received: number;
  warning?: 'staleBalance';
  issue?: OrderIssue;
}

function referencePrice(input: OrderInput, ctx: BuyContext): number {
  if (input.type === 'LIMIT') return parseDecimalInput(input.price);
  const p = ctx.marketPrice;
  return typeof p === 'number' ? p : NaN;
}

function staleWarning(ctx: BuyContext): 'staleBalance' | undefined {
  return !ctx.paperTrading && ctx.lastAccountUpdate > 0 && ctx.now - ctx.lastAccountUpdate > STALE_BALANCE_MS
    ? 'staleBalance'
    : undefined;
}

// The checks both sides make first, in order; `size` is the floored amount
// the order would trade (base quantity), `n` what the user typed.
function commonIssue(ctx: BuyContext, n: number, ref: number, size: number): OrderIssue | undefined {
  if (!ctx.symbol) return 'noSymbol';
  if (ctx.blockWithoutBalance !== false && ctx.lastAccountUpdate === 0) return 'balanceLoading';
  if (!Number.isFinite(n) || n <= 0) return 'invalidAmount';
  if (!(ref > 0)) return 'invalidPrice';
  if (size <= 0) return 'invalidAmount';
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

export function computeBuy(input: OrderInput, ctx: BuyContext): BuyCheck {
  const n = parseDecimalInput(input.amount);
  const ref = referencePrice(input, ctx);
  const spend = Number.isFinite(n) && n > 0 ? floorToDecimals(n, ctx.quoteDecimals) : 0;
  const baseQuantity = spend > 0 && ref > 0 ? floorToDecimals(spend / ref, ctx.baseDecimals) : 0;
  const total =
    input.type === 'LIMIT' && baseQuantity > 0 ? floorToDecimals(baseQuantity * ref, ctx.quoteDecimals) : spend;
  const fee = total * FEE_RATE;
  const required = total + fee;
  const received = floorToDecimals(baseQuantity * (1 - FEE_RATE), ctx.baseDecimals);
  const short = ctx.blockWithoutBalance !== false && total + fee > ctx.quoteFree + TOLERANCE;
  const issue = commonIssue(ctx, n, ref, baseQuantity) ?? (short ? 'insufficientBalance' : undefined);
  return withNotes({ ok: !issue, total, baseQuantity, received, fee, required }, ctx, issue);
}

// A sell's own checks after the common ones: the pair's minimums, then the free balance.
function sellLimitIssue(ctx: SellContext, quantity: number, notional: number): OrderIssue | undefined {
  if (ctx.minQuantity > 0 && quantity < ctx.minQuantity) return 'belowMin';
  if (ctx.minNotional > 0 && notional > 0 && notional < ctx.minNotional) return 'belowNotional';
  if (ctx.blockWithoutBalance !== false && quantity > ctx.baseFree + TOLERANCE) return 'insufficientBalance';
  return undefined;
}

export function computeSell(input: OrderInput, ctx: SellContext): SellCheck {
  const n = parseDecimalInput(input.qty);
  const ref = referencePrice(input, ctx);
  const quantity = Number.isFinite(n) && n > 0 ? floorToDecimals(n, ctx.baseDecimals) : 0;
  const notional = quantity > 0 && ref > 0 ? quantity * ref : 0;
  const total = notional > 0 ? floorToDecimals(notional, ctx.quoteDecimals) : 0;
  const fee = total * FEE_RATE;
  const received = Math.max(0, total - fee);
  const issue = commonIssue(ctx, n, ref, quantity) ?? sellLimitIssue(ctx, quantity, notional);
  return withNotes({ ok: !issue, quantity, total, fee, received }, ctx, issue);
}

/**
 * The request of a checked order. A LIMIT order sends its base quantity and
 * price (a sell also "GTC"); a MARKET buy sends the quote amount typed, a
 * MARKET sell its base quantity.
 */
export function buildOrderParams(
  side: 'BUY' | 'SELL',
  input: OrderInput,
  ctx: Pick<BuyContext, 'symbol' | 'baseDecimals' | 'quoteDecimals'>,
  quantity: number,
): PlaceOrderParams {
  const limit = input.type === 'LIMIT';
  const marketBuy = side === 'BUY' && !limit;
  return {
    symbol: (ctx.symbol ?? '').toUpperCase(),
    side,
    orderType: input.type,
    quantity: marketBuy ? null : decimalText(quantity, ctx.baseDecimals),
    quoteOrderQty: marketBuy ? decimalText(parseDecimalInput(input.amount), ctx.quoteDecimals) : null,
    price: limit ? decimalText(parseDecimalInput(input.price), ctx.quoteDecimals) : null,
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

export function checkPositionClose(
  row: { balance: { free: number }; currentPrice: number },
  percentage: number,
  info: SymbolRules | null | undefined,
): { quantity: number; valid: boolean; reason?: CloseReason } {
  const free = row.balance.free;
  if (!Number.isFinite(free) || free <= 0) return { quantity: 0, valid: false, reason: 'locked' };
  const quantity = floorToDecimals((free * percentage) / 100, baseDecimals(info as SymbolInfo | null | undefined));
  if (!Number.isFinite(quantity) || quantity <= 0) return { quantity, valid: false, reason: 'zero' };
  if (quantity < minQuantityOf(info)) return { quantity, valid: false, reason: 'belowMin' };
  const price = Number.isFinite(row.currentPrice) ? row.currentPrice : 0;
  const minNotional = minNotionalOf(info);
  if (minNotional > 0 && quantity * price < minNotional) return { quantity, valid: false, reason: 'belowNotional' };
  return { quantity, valid: true };
}

/** Translation key of a close reason ("zero" reads as belowMin, "locked" as lockedBalance). */
export function closeReasonKey(reason: CloseReason): string {
  const leaf = reason === 'zero' ? 'belowMin' : reason === 'locked' ? 'lockedBalance' : reason;
  return `positions.tooltips.${leaf}`;
}
