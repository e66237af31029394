// Number and price texts shared by every view. All pure; no locale besides
// the fixed en-US grouping of large prices.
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

const grouped2 = new Intl.NumberFormat('en-US', { minimumFractionDigits: 2, maximumFractionDigits: 2 });

export function formatPrice(value: number | null | undefined): string {
  if (value === null || value === undefined || !Number.isFinite(value) || value <= 0) return DASH;
  if (value >= 1000) return grouped2.format(value);
  if (value >= 1) return value.toFixed(4);
  if (value >= 0.01) return value.toFixed(5);
  const plain = toPlain(value.toPrecision(4));
  const m = /^0\.(0*)(\d+)$/.exec(plain);
  if (m && m[1]!.length >= 4) {
    const sig = m[2]!.replace(/0+$/, '') || '0';
    return `0.[${m[1]!.length}]${sig}`;
  }
  return plain;
}

export function formatCompact(value: number | string | null | undefined): string {
  const v = num(value);
  if (!Number.isFinite(v) || v <= 0) return DASH;
  const scaled = (x: number, suffix: string) => `${x.toFixed(x >= 100 ? 0 : 1)}${suffix}`;
  if (v >= 1e9) return scaled(v / 1e9, 'B');
  if (v >= 1e6) return scaled(v / 1e6, 'M');
  if (v >= 1e3) return scaled(v / 1e3, 'K');
  return v.toFixed(2);
}

/** A fraction (0.0123) as a signed percentage text (+1.23%). */
export function formatChangePct(fraction: number | string | null | undefined): string {
  const v = num(fraction);
  if (!Number.isFinite(v)) return DASH;
  const pct = (v * 100).toFixed(2);
  return `${v > 0 ? '+' : ''}${pct}%`;
}

export type Direction = 'up' | 'down' | 'flat';

export function changeDirection(value: number | string | null | undefined): Direction {
  const v = num(value);
  if (!Number.isFinite(v) || v === 0) return 'flat';
  return v > 0 ? 'up' : 'down';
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
