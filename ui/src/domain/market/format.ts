// Number and price texts shared by every view. All pure; no locale besides
// the fixed en-US grouping of large prices.
import { fixedText, groupThousands, toDecimal, type Decimal } from '../../core/numbers/decimal';
import { num, type SymbolInfo } from './types';

const DASH = '—';
const QUOTES = ['USDT', 'USDC', 'TUSD', 'USD', 'BTC', 'ETH', 'QN'];

/** Splits a pair into base and quote by the first known quote suffix. */
export function splitSymbol(pair: string): { base: string; quote: string } {
  const s = String(pair ?? '').trim().toUpperCase();
  for (const q of QUOTES) {
    if (s.length > q.length && s.endsWith(q)) return { base: s.slice(0, -q.length), quote: q };
  }
  return { base: s, quote: '' };
}

/** "BTCUSDT" → "BTC/USDT"; a pair without a known quote stays as it is. */
export function pairLabel(pair: string): string {
  const { base, quote } = splitSymbol(pair);
  return quote ? `${base}/${quote}` : base;
}

/**
 * Writes a number text that may be in exponent form ("1.234e-7") in plain
 * notation, keeping every digit the text holds.
 */
export function toPlain(text: string): string {
  const m = /^(-?)(\d)(?:\.(\d+))?e([+-]\d+)$/i.exec(text);
  if (!m) return text;
  const [, sign, lead, frac = '', expText] = m;
  const exp = Number(expText);
  const digits = lead! + frac;
  if (exp < 0) return `${sign}0.${'0'.repeat(-exp - 1)}${digits}`;
  const intLen = exp + 1;
  if (digits.length <= intLen) return sign + digits + '0'.repeat(intLen - digits.length);
  return `${sign}${digits.slice(0, intLen)}.${digits.slice(intLen)}`;
}

// Each band rounds the value to its own decimals; a value that rounds up into
// the next band is written as that band writes it (999.99999 → 1,000.00).
const grouped2 = (v: Decimal) => groupThousands(fixedText(v, 2));

export function formatPrice(value: number | null | undefined): string {
  if (value === null || value === undefined || !Number.isFinite(value) || value <= 0) return DASH;
  return quickPrice(value) ?? exactPrice(value);
}

/** `formatPrice` of a positive finite number, through decimals all the way. */
export function exactPrice(value: number): string {
  const v = toDecimal(value);
  if (!v) return DASH;
  if (v.gte(1000)) return grouped2(v);
  if (v.gte(1)) {
    const t = fixedText(v, 4);
    return Number(t) >= 1000 ? grouped2(v) : t;
  }
  if (v.gte(0.01)) {
    const t = fixedText(v, 5);
    return Number(t) >= 1 ? fixedText(v, 4) : t;
  }
  // Four significant digits, trailing zeros kept.
  const r = v.prec(4, 1);
  if (r.gte(0.01)) return fixedText(r, 5);
  const plain = r.toFixed(3 - r.e);
  const m = /^0\.(0*)(\d+)$/.exec(plain);
  if (m && m[1]!.length >= 4) {
    const sig = m[2]!.replace(/0+$/, '') || '0';
    return `0.[${m[1]!.length}]${sig}`;
  }
  return plain;
}

// Prices and changes are written again on every tick (hundreds a second under
// a full stream, a favourite card each), and the exact path builds several
// decimals each time. Below 1e11, a value scaled to its last decimal in
// floating point is within 2e-5 of the scaled exact decimal (the shortest
// text of the number, which the exact path starts from); unless it lies
// within 1e-4 of a half, it rounds the same way. Near a half, the shortest
// text itself says which way: its first digit past the kept ones, half up
// (a book top's middle is often such a half). Where `a` is not the value
// whose decimal is meant (a product), those go the exact way. The text is
// written from the rounded integer or from the shortest text, so it is exact.
const QUICK_SCALED_MAX = 1e11;
const QUICK_TIE = 1e-4;

/** A plain decimal text plus one unit of its last digit ("1.299" → "1.300"). */
function addLastUnit(t: string): string {
  let tail = '';
  for (let i = t.length - 1; i >= 0; i--) {
    const c = t.charCodeAt(i);
    if (c === 46) tail = `.${tail}`;
    else if (c !== 57) return t.slice(0, i) + String.fromCharCode(c + 1) + tail;
    else tail = `0${tail}`;
  }
  return `1${tail}`;
}

/**
 * `fixedText(toDecimal(a), d)` read off the shortest text of `a` (what
 * `toDecimal` starts from): its digits cut after `d` decimals, one unit
 * added when the first digit cut is 5 or more. Null for a text with an
 * exponent or without more than `d` decimals (no half to decide).
 */
function halfUpOfText(a: number, d: number): string | null {
  const s = String(a);
  const dot = s.indexOf('.');
  if (dot < 0 || s.length <= dot + 1 + d || s.indexOf('e') >= 0) return null;
  const head = s.slice(0, d === 0 ? dot : dot + 1 + d);
  return s.charCodeAt(dot + 1 + d) >= 53 ? addLastUnit(head) : head;
}

/**
 * `fixedText(toDecimal(a), d)` of a ≥ 0 where floating point is certain of
 * the rounding (half up), or, near a half, where `a`'s own text is (`own`:
 * `a` is the value meant, not a product); null where neither is.
 */
function quickFixed(a: number, d: number, own = false): string | null {
  const unit = 10 ** d;
  const scaled = a * unit;
  if (!(scaled < QUICK_SCALED_MAX)) return null;
  const whole = Math.floor(scaled);
  const rest = scaled - whole;
  if (Math.abs(rest - 0.5) < QUICK_TIE) return own ? halfUpOfText(a, d) : null;
  const k = rest > 0.5 ? whole + 1 : whole;
  if (d === 0) return String(k);
  const frac = k % unit;
  return `${(k - frac) / unit}.${String(frac).padStart(d, '0')}`;
}

/** `exactPrice` from 0.01 up where floating point is certain; null elsewhere. */
export function quickPrice(v: number): string | null {
  if (!(v >= 0.01)) return null;
  if (v >= 1000) {
    const t = quickFixed(v, 2, true);
    return t === null ? null : groupThousands(t);
  }
  if (v >= 1) {
    const t = quickFixed(v, 4, true);
    if (t === null || Number(t) < 1000) return t;
    const g = quickFixed(v, 2, true);
    return g === null ? null : groupThousands(g);
  }
  const t = quickFixed(v, 5, true);
  return t === null || Number(t) < 1 ? t : quickFixed(v, 4, true);
}

const COMPACT_UNITS = [
  { size: 1, suffix: '' },
  { size: 1e3, suffix: 'K' },
  { size: 1e6, suffix: 'M' },
  { size: 1e9, suffix: 'B' },
] as const;

// The value in one unit: 2 decimals without a unit, else 1 decimal below 100
// and none from 100 (also when the 1-decimal text rounds up to 100).
function inUnit(v: Decimal, unit: number): string {
  if (unit === 0) return fixedText(v, 2);
  const x = v.div(COMPACT_UNITS[unit]!.size);
  if (x.gte(100)) return fixedText(x, 0);
  const t = fixedText(x, 1);
  return Number(t) >= 100 ? fixedText(x, 0) : t;
}

// Volumes change with the 24-hour tickers only, but every card draws its own
// on each of its price changes: the texts of the volumes in view are kept.
const compactTexts = new Map<number, string>();
const COMPACT_TEXTS_CAP = 256;

export function formatCompact(value: number | string | null | undefined): string {
  const n = num(value);
  const known = compactTexts.get(n);
  if (known !== undefined) return known;
  const text = compactText(n);
  if (compactTexts.size >= COMPACT_TEXTS_CAP) compactTexts.clear();
  compactTexts.set(n, text);
  return text;
}

function compactText(n: number): string {
  if (!Number.isFinite(n) || n <= 0) return DASH;
  const v = toDecimal(n);
  if (!v) return DASH;
  let unit = COMPACT_UNITS.length - 1;
  while (unit > 0 && v.lt(COMPACT_UNITS[unit]!.size)) unit--;
  for (;;) {
    const t = inUnit(v, unit);
    // 999,999 is 1.0M, not 1000K.
    if (Number(t) >= 1000 && unit < COMPACT_UNITS.length - 1) unit++;
    else return t + COMPACT_UNITS[unit]!.suffix;
  }
}

/** A fraction as a percentage with 2 decimals; null when it is no number. */
// The last fraction written: its text and its direction are asked one after
// the other for each change shown.
let lastPct: { v: number; text: string | null } = { v: NaN, text: null };

function pctText(fraction: number | string | null | undefined): string | null {
  const v = num(fraction);
  if (!Number.isFinite(v)) return null;
  if (Object.is(v, lastPct.v)) return lastPct.text;
  const text = quickPctText(v) ?? exactPctText(v);
  lastPct = { v, text };
  return text;
}

/** The percentage of the fraction's decimal text, rounded half up to 2 decimals. */
export function exactPctText(v: number): string | null {
  const d = toDecimal(v);
  return d ? fixedText(d.times(100), 2) : null;
}

/** `exactPctText` where floating point is certain of the rounding (see quickFixed); null elsewhere. */
export function quickPctText(v: number): string | null {
  // |v| × 100 is a second rounding, well within the margin below 1e6.
  if (!(Math.abs(v) <= 1e6)) return null;
  const t = quickFixed(Math.abs(v) * 100, 2);
  return t === null || !(v < 0) || t === '0.00' ? t : `-${t}`;
}

/**
 * A fraction (0.0123) as a signed percentage text (+1.23%). A change that
 * rounds to 0.00% is written without a sign: it is neither a rise nor a fall.
 */
export function formatChangePct(fraction: number | string | null | undefined): string {
  const pct = pctText(fraction);
  if (pct === null) return DASH;
  const shown = Number(pct);
  return `${shown > 0 ? '+' : ''}${shown === 0 ? '0.00' : pct}%`;
}

export type Direction = 'up' | 'down' | 'flat';

/** `changeDirection` of the value a `formatChangePct` text was made from, read off the text. */
export function directionOfChangeText(text: string): Direction {
  return text.startsWith('+') ? 'up' : text.startsWith('-') ? 'down' : 'flat';
}

/** The colour of a change: by the percentage shown (2 decimals), so "0.00%" is flat. */
export function changeDirection(value: number | string | null | undefined): Direction {
  const shown = Number(pctText(value) ?? 0);
  if (shown === 0) return 'flat';
  return shown > 0 ? 'up' : 'down';
}

/** Removes floating-point noise: 0.1 + 0.2 → 0.3. */
export function cleanFloat(n: number): number {
  if (!Number.isFinite(n)) return n;
  return Number(n.toPrecision(Math.abs(n) < 1 ? 12 : 15));
}

/** Number of decimals a step carries (0.001 → 3, 1 → 0); 2 for a bad step. */
export function stepDecimals(step: number): number {
  if (!Number.isFinite(step) || step <= 0) return 2;
  const text = step.toFixed(15).replace(/0+$/, '');
  const dot = text.indexOf('.');
  return dot < 0 ? 0 : text.length - dot - 1;
}

function clampPrecision(n: number): number {
  const t = Math.trunc(n);
  if (!Number.isFinite(t)) return 0;
  return Math.min(15, Math.max(0, t));
}

export function stepFromPrecision(n: number): number {
  return cleanFloat(10 ** -clampPrecision(n));
}

export function baseStep(info: SymbolInfo | null | undefined): number {
  const size = num(info?.baseSizePrecision);
  if (Number.isFinite(size) && size > 0) return size;
  const p = typeof info?.baseAssetPrecision === 'number' ? info.baseAssetPrecision : 8;
  return stepFromPrecision(p);
}

export function baseDecimals(info: SymbolInfo | null | undefined): number {
  return stepDecimals(baseStep(info));
}

export function quoteDecimals(info: SymbolInfo | null | undefined): number {
  const p = typeof info?.quoteAssetPrecision === 'number' ? info.quoteAssetPrecision : 2;
  return stepDecimals(stepFromPrecision(p));
}

export function chartPriceFormat(decimals: number): { type: 'price'; precision: number; minMove: number } {
  const precision = clampPrecision(decimals);
  return { type: 'price', precision, minMove: stepFromPrecision(precision) };
}

/** Shortest text that reads back as the same number (used inside candles). */
export function numText(n: number): string {
  return toPlain(String(n));
}
