// Order-book maths: grouping by price step, large levels, depth bars,
// flashes, own-order marks, spread and buy/sell balance. No React here.
import { cleanFloat, stepDecimals, stepFromPrecision } from '../market/format';

/** Levels read from each side of a depth payload, before grouping. */
export const BOOK_LEVELS_USED = 100;
/** A row is large when its quantity exceeds this many times the side's other rows' average. */
export const LARGE_FACTOR = 3;
/** Grouped rows of each side that weigh into the buy/sell balance. */
export const BALANCE_ROWS = 10;
/** How long a row whose quantity changed stays highlighted. */
export const FLASH_MS = 300;
/** Row height when the CSS variable does not parse. */
export const DEFAULT_ROW_H = 18;
/** Choices of the rows-per-side preference. */
export const LEVEL_CHOICES = [15, 20, 30, 50, 100] as const;

export interface BookRow {
  price: number;
  qty: number;
}

export type Level = readonly [string, string] | readonly unknown[];

export interface GroupedBook {
  bids: BookRow[];
  asks: BookRow[];
}

/** A level price taken down to the step; unchanged for a step ≤ 0. */
export function groupPrice(price: number, step: number): number {
  if (!(step > 0)) return price;
  return cleanFloat(Math.floor(cleanFloat(price / step)) * step);
}

/**
 * The decimals of a level's price text when that text is a plain decimal
 * short enough that `groupPrice` gives back the very number it reads (at
 * most 12 characters past any sign: fewer significant digits than the
 * rounding in `cleanFloat` keeps); -1 otherwise.
 */
function plainDecimals(text: unknown): number {
  if (typeof text !== 'string' || text.length > 12) return -1;
  let dot = -1;
  for (let i = 0; i < text.length; i++) {
    const c = text.charCodeAt(i);
    if (c === 46 && dot < 0) dot = i;
    else if (c < 48 || c > 57) return -1;
  }
  return dot < 0 ? 0 : text.length - dot - 1;
}

/**
 * Groups one side (best first) by step: the first 100 levels, invalid or
 * empty levels skipped, quantities of equal grouped prices summed, groups in
 * order of first appearance so the side stays best first.
 */
export function groupSide(levels: readonly Level[] | undefined, step: number): BookRow[] {
  if (!Array.isArray(levels)) return [];
  const out: BookRow[] = [];
  // A side comes sorted, so its groups follow one another: while they keep
  // one direction, a price unlike the last group's is a new group. Only a
  // side out of order needs the index of the groups seen.
  let index: Map<number, number> | null = null;
  let dir = 0;
  // With a step of one unit of its last decimal (0.01, 0.1, 1), a price
  // with no more decimals is already on the step: the common case of a book
  // shown at its own tick, and no arithmetic is needed for it.
  const stepDec = stepDecimals(step);
  const unitStep = step > 0 && step <= 1 && step === 10 ** -stepDec;
  const n = Math.min(levels.length, BOOK_LEVELS_USED);
  for (let i = 0; i < n; i++) {
    const level = levels[i];
    if (!Array.isArray(level)) continue;
    const price = Number(level[0]);
    const qty = Number(level[1]);
    if (!Number.isFinite(price) || !Number.isFinite(qty) || qty <= 0) continue;
    const dec = unitStep ? plainDecimals(level[0]) : -1;
    const p = dec >= 0 && dec <= stepDec ? price : groupPrice(price, step);
    if (index === null) {
      const last = out[out.length - 1];
      if (last && last.price === p) {
        last.qty = cleanFloat(last.qty + qty);
        continue;
      }
      const d = last ? Math.sign(p - last.price) : 0;
      if (dir === 0 || d === dir) {
        dir = d;
        out.push({ price: p, qty });
        continue;
      }
      index = new Map(out.map((r, k) => [r.price, k]));
    }
    const at = index.get(p);
    if (at === undefined) {
      index.set(p, out.length);
      out.push({ price: p, qty });
    } else {
      const row = out[at]!;
      row.qty = cleanFloat(row.qty + qty);
    }
  }
  return out;
}

/** Both sides grouped, each cut to the rows shown per side. */
export function groupBook(
  depth: { bids?: readonly Level[]; asks?: readonly Level[] } | undefined,
  step: number,
  rowsPerSide: number,
): GroupedBook {
  return {
    bids: groupSide(depth?.bids, step).slice(0, rowsPerSide),
    asks: groupSide(depth?.asks, step).slice(0, rowsPerSide),
  };
}

/**
 * Large-level marks of one side: with at least 3 rows, a row whose quantity
 * exceeds 3 × the average of the side's other rows (when that is above 0).
 */
export function largeMarks(rows: readonly BookRow[]): boolean[] {
  if (rows.length < 3) return rows.map(() => false);
  const total = rows.reduce((s, r) => s + r.qty, 0);
  return rows.map((r) => {
    const avgOthers = (total - r.qty) / (rows.length - 1);
    return avgOthers > 0 && r.qty > LARGE_FACTOR * avgOthers;
  });
}

/** The largest level value (price × qty) among the shown rows of both sides. */
export function maxLevelValue(book: GroupedBook): number {
  let v = 0;
  for (const r of book.bids) v = Math.max(v, r.price * r.qty);
  for (const r of book.asks) v = Math.max(v, r.price * r.qty);
  return v;
}

/** Width of a row's depth bar in percent of the row. */
export function depthBarPct(value: number, maxValue: number): number {
  if (!(maxValue > 0) || !Number.isFinite(value)) return 0;
  return Math.min(100, (value / maxValue) * 100);
}

/**
 * Quantity per grouped price of both sides, the memory for flashes; written
 * into `into` (cleared first) when given.
 */
export function qtyByPrice(book: GroupedBook, into = new Map<number, number>()): Map<number, number> {
  into.clear();
  for (const r of book.asks) into.set(r.price, r.qty);
  for (const r of book.bids) into.set(r.price, r.qty);
  return into;
}

/**
 * Prices that were shown in the previous drawing with another quantity;
 * written into `into` (cleared first) when given.
 */
export function changedPrices(prev: ReadonlyMap<number, number>, book: GroupedBook, into = new Set<number>()): Set<number> {
  into.clear();
  for (const rows of [book.asks, book.bids]) {
    for (const r of rows) {
      const before = prev.get(r.price);
      if (before !== undefined && before !== r.qty) into.add(r.price);
    }
  }
  return into;
}

/**
 * The rows' flashes from one drawing to the next: a price shown before with
 * another quantity flashes for FLASH_MS, and each change gives the price a
 * new flash number (never used before, not even across a reset), so a row
 * can tell a new flash from one it has already ended. Only prices of the
 * latest drawing are remembered, so a book whose levels keep moving holds no
 * more entries than it shows.
 */
export class BookFlashes {
  private prev = new Map<number, number>();
  private spare = new Map<number, number>();
  private seq = new Map<number, number>();
  private at = new Map<number, number>();
  private changed = new Set<number>();
  private count = 0;

  /**
   * Takes a new drawing at time `now` (ms). Its collections are kept from
   * book to book: a book arrives several times a second.
   */
  update(book: GroupedBook, now: number): void {
    const prev = this.prev;
    changedPrices(prev, book, this.changed);
    this.prev = qtyByPrice(book, this.spare);
    this.spare = prev;
    for (const p of this.changed) {
      this.seq.set(p, ++this.count);
      this.at.set(p, now);
    }
    for (const p of this.seq.keys()) {
      if (!this.prev.has(p)) {
        this.seq.delete(p);
        this.at.delete(p);
      }
    }
  }

  /** The price's flash number while it flashes at `now`, else 0. */
  flashOf(price: number, now: number): number {
    const fresh = this.changed.has(price) || now - (this.at.get(price) ?? -Infinity) < FLASH_MS;
    return fresh ? (this.seq.get(price) ?? 0) : 0;
  }

  /** Forgets everything (another pair or step). */
  reset(): void {
    this.prev = new Map();
    this.spare = new Map();
    this.seq = new Map();
    this.at = new Map();
    this.changed = new Set();
  }

  /** Prices remembered, for tests. */
  get size(): number {
    return Math.max(this.prev.size, this.seq.size, this.at.size);
  }
}

export interface Spread {
  spread: number;
  pct: number;
}

/** Spread of the best grouped bid and ask; none unless both > 0 and ask ≥ bid. */
export function spreadOf(book: GroupedBook): Spread | null {
  const b = book.bids[0]?.price ?? 0;
  const a = book.asks[0]?.price ?? 0;
  if (!(b > 0) || !(a > 0) || a < b) return null;
  const spread = cleanFloat(a - b);
  return { spread, pct: (spread / ((a + b) / 2)) * 100 };
}

/** Share of bid quantity in the first 10 grouped rows of each side (0.5 when empty). */
export function bidRatio(book: GroupedBook): number {
  const sum = (rows: BookRow[]) => rows.slice(0, BALANCE_ROWS).reduce((s, r) => s + r.qty, 0);
  const B = sum(book.bids);
  const A = sum(book.asks);
  return B + A <= 0 ? 0.5 : B / (B + A);
}

/** Balance bar labels: whole percentages, each shown only above 12. */
export function balanceLabels(ratio: number): { bid: number; ask: number; showBid: boolean; showAsk: boolean } {
  const bid = Math.round(ratio * 100);
  const ask = 100 - bid;
  return { bid, ask, showBid: bid > 12, showAsk: ask > 12 };
}

/**
 * Key of a price for own-order marks: the price taken down to the step as
 * the rows are (groupPrice), 8 decimals, so an order marks the row that holds it.
 */
export function ownOrderKey(price: number, step: number): string {
  return groupPrice(price, step).toFixed(8);
}

export interface OpenOrderLike {
  symbol: string;
  side: string;
  price: string | number | null | undefined;
}

/** Keys of the user's open orders of a pair, BUY to bids and SELL to asks. */
export function ownOrderKeys(
  orders: readonly OpenOrderLike[],
  symbol: string,
  step: number,
): { bids: Set<string>; asks: Set<string> } {
  const bids = new Set<string>();
  const asks = new Set<string>();
  const pair = symbol.trim().toUpperCase();
  for (const o of orders) {
    if (String(o.symbol ?? '').trim().toUpperCase() !== pair) continue;
    const p = Number(o.price);
    if (!Number.isFinite(p) || p <= 0) continue;
    const side = String(o.side ?? '').toUpperCase();
    if (side === 'BUY') bids.add(ownOrderKey(p, step));
    else if (side === 'SELL') asks.add(ownOrderKey(p, step));
  }
  return { bids, asks };
}

/**
 * Base grouping step: from the catalogue's quote precision when known, else
 * the smallest positive gap among the first 5 asks and 5 bids, else 0.01.
 */
export function baseStepOf(
  quoteAssetPrecision: number | undefined,
  depth: { bids?: readonly Level[]; asks?: readonly Level[] } | undefined,
): number {
  if (quoteAssetPrecision !== undefined && Number.isFinite(quoteAssetPrecision)) {
    return stepFromPrecision(quoteAssetPrecision);
  }
  let best = Infinity;
  for (const side of [depth?.asks, depth?.bids]) {
    if (!Array.isArray(side)) continue;
    const prices = side
      .slice(0, 5)
      .map((l) => (Array.isArray(l) ? Number(l[0]) : NaN))
      .filter((p) => Number.isFinite(p));
    for (let i = 1; i < prices.length; i++) {
      const gap = cleanFloat(Math.abs(prices[i]! - prices[i - 1]!));
      if (gap > 0 && gap < best) best = gap;
    }
  }
  return Number.isFinite(best) ? best : 0.01;
}

/** The five step choices: base × 1, 10, 100, 1000, 10000 (base ≤ 0 counts as 0.01). */
export function stepOptions(base: number): number[] {
  const b = base > 0 ? base : 0.01;
  return [1, 10, 100, 1000, 10000].map((m) => cleanFloat(b * m));
}

/** The step in use: the stored choice when it parses above 0, else the base step. */
export function stepInUse(stored: unknown, base: number): number {
  const n = typeof stored === 'number' ? stored : typeof stored === 'string' && stored.trim() !== '' ? Number(stored) : NaN;
  return Number.isFinite(n) && n > 0 ? n : base;
}

/** Label of a step option: en-US with up to the step's decimals. */
export function stepLabel(step: number): string {
  return upToEnUs(step, stepDecimals(step));
}

// Number formatters are costly to build; the book formats hundreds of cells
// per frame, so one formatter per decimal count is kept.
const fixedFmt = new Map<number, Intl.NumberFormat>();
const upToFmt = new Map<number, Intl.NumberFormat>();
const clampDec = (d: number) => Math.min(20, Math.max(0, Math.trunc(d) || 0));

/** en-US text with exactly `d` decimals. */
export function fixedEnUs(value: number, d: number): string {
  const k = clampDec(d);
  let f = fixedFmt.get(k);
  if (!f) fixedFmt.set(k, (f = new Intl.NumberFormat('en-US', { minimumFractionDigits: k, maximumFractionDigits: k })));
  return f.format(value);
}

/** en-US text with up to `d` decimals. */
export function upToEnUs(value: number, d: number): string {
  const k = clampDec(d);
  let f = upToFmt.get(k);
  if (!f) upToFmt.set(k, (f = new Intl.NumberFormat('en-US', { minimumFractionDigits: 0, maximumFractionDigits: k })));
  return f.format(value);
}

/** Decimals of the quantity column: min(8, max(2, base decimals or 4 when 0)). */
export function qtyDecimals(baseDecimals: number): number {
  return Math.min(8, Math.max(2, baseDecimals === 0 ? 4 : baseDecimals));
}

/** Row height: the larger of the CSS variable (18 when unparsable) and area height / rows. */
export function rowHeight(cssValue: string | null | undefined, areaHeight: number, rowsPerSide: number): number {
  const parsed = Number.parseFloat(String(cssValue ?? ''));
  const base = Number.isFinite(parsed) && parsed > 0 ? parsed : DEFAULT_ROW_H;
  const fill = rowsPerSide > 0 && areaHeight > 0 ? areaHeight / rowsPerSide : 0;
  return Math.max(base, fill);
}

/**
 * The rows of a side's scroll area that can be seen: from the row at the
 * area's scroll edge (the bottom for asks, the top for bids; `scrollOffset`
 * is the distance scrolled away from that edge, either sign) through the
 * last row that the area's height reaches, plus one row partly shown.
 * Unknown sizes answer every row, so nothing is left out before a measure.
 */
export function rowsInView(scrollOffset: number, areaHeight: number, rowH: number): { first: number; last: number } {
  if (!(rowH > 0) || !(areaHeight > 0)) return { first: 0, last: Number.POSITIVE_INFINITY };
  const first = Math.max(0, Math.floor(Math.abs(scrollOffset) / rowH));
  return { first, last: first + Math.ceil(areaHeight / rowH) };
}

/** Rows drawn past the last one in view, so a short scroll never shows a gap. */
export const ROWS_AHEAD = 10;

/**
 * How many of a side's rows, counted from its edge, are put in the page: the
 * rows in view and ROWS_AHEAD more. The rest of the side is an empty block
 * of the same height, so the scroll extent does not change; a deep book
 * would otherwise rebuild, restyle and lay out five times the rows anyone
 * can see on every update.
 */
export function rowsToDraw(total: number, view: { last: number }): number {
  return Math.max(0, Math.min(total, view.last + 1 + ROWS_AHEAD));
}

/** Shortest text of a number, as handed to the order form. */
export function priceText(n: number): string {
  return String(n);
}

/**
 * Takes over a changing value at most once per animation frame: every
 * `push` keeps only the newest value, and the frame callback draws it.
 */
export class FrameGate<T> {
  private pending: { value: T } | null = null;
  private handle: number | null = null;

  constructor(
    private readonly draw: (value: T) => void,
    private readonly request: (cb: () => void) => number = (cb) => requestAnimationFrame(cb),
    private readonly cancelFrame: (h: number) => void = (h) => cancelAnimationFrame(h),
  ) {}

  push(value: T): void {
    this.pending = { value };
    if (this.handle !== null) return;
    this.handle = this.request(() => {
      this.handle = null;
      const p = this.pending;
      this.pending = null;
      if (p) this.draw(p.value);
    });
  }

  dispose(): void {
    if (this.handle !== null) this.cancelFrame(this.handle);
    this.handle = null;
    this.pending = null;
  }
}
