// Exact decimal numbers for prices, quantities and amounts. Binary floats
// cannot hold 0.1 or 525.42, so anything that is floored, rounded, summed,
// compared with a step, sent or written goes through here.
//
// A number read from the exchange or typed by the user arrives as text and is
// taken digit for digit. A JavaScript number is taken by its shortest text
// (String(n)), which is the decimal it was parsed from for every text of up
// to 15 significant digits.
import BigBase from 'big.js';

export type Decimal = BigBase;

// An own constructor, so that its settings never touch another user of the library.
const D = BigBase();
// Division keeps this many decimals; callers that floor a quotient correct
// the last step exactly (floorDiv).
D.DP = 30;
D.RM = BigBase.roundHalfUp;

/** The most characters a decimal text may have. */
export const MAX_DECIMAL_TEXT = 64;
/** The largest power of ten accepted either way (1e-40 … 1e40). */
export const MAX_DECIMAL_EXPONENT = 40;
/** The most decimals any function here writes or floors to. */
export const MAX_DECIMALS = 20;

const NUMBER_TEXT = /^[+-]?(?:\d+\.?\d*|\.\d+)(?:e[+-]?\d{1,4})?$/i;

export const ZERO: Decimal = D(0);

function clampDecimals(d: number): number {
  const t = Math.trunc(d);
  if (!Number.isFinite(t)) return 0;
  return Math.min(MAX_DECIMALS, Math.max(0, t));
}

function bounded(x: Decimal): Decimal | null {
  if (x.c[0] === 0) return ZERO;
  return Math.abs(x.e) > MAX_DECIMAL_EXPONENT ? null : x;
}

/**
 * The exact value of a number, a decimal text ("1.5", "1e-7", " 2 ") or a
 * decimal; null for anything else (not finite, empty, too long, too large).
 */
export function toDecimal(v: unknown): Decimal | null {
  if (v instanceof D) return v;
  if (typeof v === 'number') {
    if (!Number.isFinite(v)) return null;
    return bounded(D(String(v)));
  }
  if (typeof v !== 'string') return null;
  const t = v.trim();
  if (t === '' || t.length > MAX_DECIMAL_TEXT || !NUMBER_TEXT.test(t)) return null;
  return bounded(D(t.startsWith('+') ? t.slice(1) : t));
}

/** The decimal as a JavaScript number (the nearest one). */
export function toNumber(x: Decimal): number {
  return Number(x.toString());
}

/** Largest multiple of 10^-d not above x (d clamped to 0…20). */
export function floorTo(x: Decimal, d: number): Decimal {
  return x.round(clampDecimals(d), x.s < 0 ? BigBase.roundUp : BigBase.roundDown);
}

/** Plain text without exponent or trailing zeros; "0" for zero (never "-0"). */
export function plainText(x: Decimal): string {
  return x.c[0] === 0 ? '0' : x.toFixed();
}

/** x floored to d decimals, written plainly (1.50 → 1.5, 2.00 → 2). */
export function floorText(x: Decimal, d: number): string {
  return plainText(floorTo(x, d));
}

/** x rounded half up to exactly d decimals; a zero result has no minus sign. */
export function fixedText(x: Decimal, d: number): string {
  const r = x.round(clampDecimals(d), BigBase.roundHalfUp);
  return (r.c[0] === 0 ? r.abs() : r).toFixed(clampDecimals(d));
}

/** A plain number text with en-US thousands grouping ("1234567.5" → "1,234,567.5"). */
export function groupThousands(text: string): string {
  const neg = text.startsWith('-');
  const body = neg ? text.slice(1) : text;
  const dot = body.indexOf('.');
  const int = dot < 0 ? body : body.slice(0, dot);
  const frac = dot < 0 ? '' : body.slice(dot);
  let out = '';
  for (let i = int.length; i > 0; i -= 3) out = int.slice(Math.max(0, i - 3), i) + (out ? ',' + out : '');
  return (neg ? '-' : '') + out + frac;
}

/** 10^-k for k = 0 … MAX_DECIMALS. */
const UNITS = Array.from({ length: MAX_DECIMALS + 1 }, (_, k) => D(`1e-${k}`));

/** floor(a / b) to d decimals, exact whatever the digits; null when b is 0. */
export function floorDiv(a: Decimal, b: Decimal, d: number): Decimal | null {
  if (b.c[0] === 0) return null;
  const k = clampDecimals(d);
  const unit = UNITS[k]!;
  let q = floorTo(a.div(b), k);
  // The quotient was cut at D.DP decimals, which can sit one unit off a
  // step boundary: settle it against the exact product.
  const sign = b.s;
  const over = (v: Decimal) => (sign > 0 ? v.times(b).gt(a) : v.times(b).lt(a));
  while (over(q)) q = q.minus(unit);
  while (!over(q.plus(unit))) q = q.plus(unit);
  return q;
}

/** Sum of decimals. */
export function sumOf(values: Iterable<Decimal>): Decimal {
  let s = ZERO;
  for (const v of values) s = s.plus(v);
  return s;
}

/** Decimals the value carries once trailing zeros are dropped (1.50 → 1, 3 → 0). */
export function decimalsOf(x: Decimal): number {
  return Math.max(0, x.c.length - 1 - x.e);
}

export { D as decimal };
