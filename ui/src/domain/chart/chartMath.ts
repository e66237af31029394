// The chart panel's arithmetic, kept apart from the charting library so it
// can be tested: visible windows, paging, the focus scale, measurements,
// trade markers and line crossings.
import { fixedText, plainText, toDecimal } from '../../core/numbers/decimal';

export interface LogicalRange {
  from: number;
  to: number;
}

export const FIRST_LOAD_DEFAULT = 500;
export const PAGE_SIZE = 500;
export const PREFETCH_INDEX = 40;
export const SCALE_MARGIN_TOP = 0.1;
export const SCALE_MARGIN_BOTTOM = 0.25;
export const SNAP_PX = 8;
export const LINE_HIT_PX = 6;
export const MARKER_OFFSET_PX = 12;
export const NOTES_DEFAULT_PX = 104;
export const NOTES_MIN_PX = 72;
export const NARROW_HEADER_PX = 430;
export const BANNER_MAX_AGE_MS = 8000;
export const BANNER_MAX_SHOWN = 2;

/** The last 50 candles (all when fewer, at least 10 counted) and 1.5 bars of room. */
export function defaultVisibleRange(n: number): LogicalRange {
  return { from: n - Math.max(10, Math.min(50, n)) - 0.5, to: n + 1.5 };
}

/** Whether a remembered range still fits a view of n candles. */
export function rangeAccepted(r: LogicalRange | null | undefined, n: number): r is LogicalRange {
  if (!r || !Number.isFinite(r.from) || !Number.isFinite(r.to)) return false;
  return r.to - r.from >= 3 && r.from >= -200 && r.to >= 0 && r.to <= n + 200 && r.from <= n;
}

/** The range to show when a view is fitted. */
export function fitRange(remembered: LogicalRange | null | undefined, n: number): LogicalRange {
  return rangeAccepted(remembered, n) ? remembered : defaultVisibleRange(n);
}

/** Whether a visible range asks for an older page. */
export function wantsOlderPage(r: LogicalRange | null | undefined): boolean {
  return !!r && Number.isFinite(r.from) && r.from <= PREFETCH_INDEX;
}

/** Arguments of the request for the page before the oldest candle held. */
export function olderPageRequest(oldestOpenTime: number, intervalSeconds: number) {
  return {
    limit: PAGE_SIZE,
    startTime: oldestOpenTime - PAGE_SIZE * intervalSeconds * 1000,
    endTime: oldestOpenTime - 1,
  };
}

/** The same candles stay on screen after `added` candles were put in front. */
export function shiftRange(r: LogicalRange, added: number): LogicalRange {
  return { from: r.from + added, to: r.to + added };
}

/**
 * Whether a fresh answer and the cached candles form one unbroken series:
 * they overlap or touch within one interval. Joining two series with a gap
 * between them would show it as one and page back from the wrong end.
 */
export function candlesMeet(
  cached: readonly { openTime: number }[],
  fresh: readonly { openTime: number }[],
  intervalSeconds: number,
): boolean {
  if (cached.length === 0 || fresh.length === 0) return true;
  const step = Math.max(1, intervalSeconds) * 1000;
  const cFirst = cached[0]!.openTime;
  const cLast = cached[cached.length - 1]!.openTime;
  const fFirst = fresh[0]!.openTime;
  const fLast = fresh[fresh.length - 1]!.openTime;
  return fFirst <= cLast + step && fLast + step >= cFirst;
}

/**
 * The history with the live candles of the same view on top: the history
 * holds closed candles from the exchange's answers, the live list the candles
 * that formed since. A live candle replaces the history's at or after the
 * history's newest one (that candle may still have been forming) and fills
 * any time the history lacks; one per open time, ascending.
 */
export function withLiveCandles<T extends { openTime: number }>(history: readonly T[], live: readonly T[] | undefined): T[] {
  if (!live || live.length === 0) return [...history];
  const newest = history.length > 0 ? history[history.length - 1]!.openTime : -Infinity;
  const byTime = new Map<number, T>();
  for (const c of history) byTime.set(c.openTime, c);
  for (const c of live) {
    if (!Number.isFinite(c.openTime)) continue;
    if (c.openTime >= newest || !byTime.has(c.openTime)) byTime.set(c.openTime, c);
  }
  return [...byTime.values()].sort((a, b) => a.openTime - b.openTime);
}

/** First load size: the klinesCacheSize preference, 500 when unset. */
export function firstLoadSize(pref: unknown): number {
  return typeof pref === 'number' && Number.isFinite(pref) && pref > 0 ? Math.floor(pref) : FIRST_LOAD_DEFAULT;
}

const clamp01 = (v: number) => Math.min(1, Math.max(0, Number.isFinite(v) ? v : 0));

/**
 * The price range that keeps [min, max] inside the pane and puts `focus` at
 * height `ratio` of the usable pane; null when the library's own range stands.
 */
export function focusScale(
  range: { min: number; max: number },
  focus: number | null,
  ratio: number | null,
  top = SCALE_MARGIN_TOP,
  bottom = SCALE_MARGIN_BOTTOM,
): { min: number; max: number } | null {
  if (focus === null || !Number.isFinite(focus)) return null;
  const t = clamp01(top);
  const b = clamp01(bottom);
  const u = 1 - t - b;
  if (u <= 0) return null;
  const r = ratio !== null && ratio > 0 && ratio < 1 ? ratio : (0.5 - b) / u;
  const d = Math.max((focus - range.min) / r, (range.max - focus) / (1 - r));
  const f = 1.06 * d;
  return { min: focus - r * f, max: focus + (1 - r) * f };
}

/** Scroll position that puts the last candle in the middle of the pane. */
export function centreScrollPosition(
  visible: LogicalRange,
  lastIndex: number,
  lastX: number | null,
  paneWidth: number,
): number {
  const a = visible.to - visible.from;
  const o = visible.to - lastIndex;
  if (lastX === null || !Number.isFinite(lastX) || paneWidth <= 0 || a <= 0) return o + a / 2;
  return o + (lastX - paneWidth / 2) / (paneWidth / a);
}

/** The ratio that places the focus at the pane's vertical centre, or null. */
export function centreRatio(y1: number, y2: number, height: number): number | null {
  if (y2 === y1) return null;
  const r = (y2 - height / 2) / (y2 - y1);
  return r > 0 && r < 1 ? r : null;
}

// --- measurements ----------------------------------------------------------

export interface ChartPoint {
  time: number;
  price: number;
  logical: number;
}

export function measureFigures(a: ChartPoint, b: ChartPoint, intervalSeconds: number) {
  const change = b.price - a.price;
  const percent = a.price === 0 ? 0 : (change / a.price) * 100;
  const seconds = Math.abs(b.time - a.time);
  const bars = intervalSeconds > 0 ? Math.round(seconds / intervalSeconds) : 0;
  return { change, percent, seconds, bars };
}

/** 1d 2h, 3d, 2h 5m, 4h, 7m, 12s; "0s" for a value that is not finite. */
export function formatDuration(seconds: number): string {
  if (!Number.isFinite(seconds)) return '0s';
  const s = Math.max(0, Math.round(seconds));
  const d = Math.floor(s / 86400);
  const h = Math.floor((s % 86400) / 3600);
  const m = Math.floor((s % 3600) / 60);
  if (d > 0) return h > 0 ? `${d}d ${h}h` : `${d}d`;
  if (h > 0) return m > 0 ? `${h}h ${m}m` : `${h}h`;
  if (m > 0) return `${m}m`;
  return `${s}s`;
}

// A percentage with 2 decimals, rounded in decimal; a value that rounds to
// zero is zero (never "-0.00").
function pct2(v: number): string {
  const d = toDecimal(v);
  return d ? fixedText(d, 2) : '0.00';
}

/** +1.23% / -0.50%; "0.00%" when not finite or when it rounds to zero. */
export function signedPercent(v: number): string {
  if (!Number.isFinite(v)) return '0.00%';
  const t = pct2(v);
  return `${Number(t) > 0 ? '+' : ''}${t}%`;
}

/** A candle's change (close − open) / open × 100 as shown (2 decimals). */
function candleChangeShown(open: number, close: number): string {
  return open === 0 ? '0.00' : pct2(((close - open) / open) * 100);
}

/** A candle's change text, "+" when the shown value is ≥ 0. */
export function candleChangeText(open: number, close: number): string {
  const t = candleChangeShown(open, close);
  return `${Number(t) >= 0 ? '+' : ''}${t}%`;
}

/** Whether a candle's change text reads as a rise (≥ 0 as shown). */
export function candleChangeUp(open: number, close: number): boolean {
  return Number(candleChangeShown(open, close)) >= 0;
}

/** en-US number with a sign and fixed decimals (for measurement changes). */
export function signedFixed(v: number, decimals: number): string {
  const d = Math.min(15, Math.max(0, Math.trunc(decimals) || 0));
  const text = new Intl.NumberFormat('en-US', { minimumFractionDigits: d, maximumFractionDigits: d }).format(Math.abs(v));
  return `${v > 0 ? '+' : v < 0 ? '-' : ''}${text}`;
}

// --- pointer helpers -------------------------------------------------------

/** The candle's open/high/low/close nearest to the price within the tolerance. */
export function snapPrice(
  price: number,
  candle: { open: number; high: number; low: number; close: number } | null,
  tolerance: number,
): number {
  if (!candle) return price;
  let best = price;
  let bestDist = Infinity;
  for (const v of [candle.open, candle.high, candle.low, candle.close]) {
    const dist = Math.abs(v - price);
    if (dist <= tolerance && dist < bestDist) {
      best = v;
      bestDist = dist;
    }
  }
  return best;
}

/** The line nearest to the price within the tolerance; later lines win ties. */
export function hitLine<T extends { price: number }>(lines: readonly T[], price: number, tolerance: number): T | null {
  let hit: T | null = null;
  let best = Infinity;
  for (const l of lines) {
    const d = Math.abs(l.price - price);
    if (d <= tolerance && d <= best) {
      hit = l;
      best = d;
    }
  }
  return hit;
}

/** The line editor's text read with a comma as decimal point; null unless > 0. */
export function parseLinePrice(text: string): number | null {
  const t = text.trim().replace(',', '.');
  if (!/^\d*\.?\d+(e[+-]?\d+)?$|^\d+\.$/i.test(t)) return null;
  const v = Number(t);
  return Number.isFinite(v) && v > 0 ? v : null;
}

/** The chart menu's position, kept inside the window. */
export function menuPosition(x: number, y: number, winW: number, winH: number) {
  return {
    left: Math.max(4, Math.min(x, winW - 190)),
    top: Math.max(4, Math.min(y, winH - 116)),
  };
}

export function notesMaxHeight(panelHeight: number): number {
  return Math.max(208, panelHeight - 160);
}

export function clampNotesHeight(h: number, panelHeight: number): number {
  return Math.min(notesMaxHeight(panelHeight), Math.max(NOTES_MIN_PX, h));
}

/** The capture's proposed file name. */
export function captureFileName(pair: string | null, wsInterval: string): string {
  return `${pair || 'halvorix'}-${wsInterval}.png`;
}

/**
 * Decimals a price text shows, trailing zeros left out, 0 to 15: "0.00001230"
 * → 7, "65000.5" → 1, "1.5e-7" → 8; 0 for a text that is no number.
 */
export function textDecimals(text: string | number | null | undefined): number {
  const t = String(text ?? '').trim();
  const m = /^[+-]?(\d*)(?:\.(\d*))?(?:e([+-]?\d+))?$/i.exec(t);
  if (!m || (m[1] === '' && !m[2])) return 0;
  const fraction = (m[2] ?? '').replace(/0+$/, '');
  const exp = m[3] ? Number(m[3]) : 0;
  return Math.min(15, Math.max(0, fraction.length - exp));
}

/**
 * Price decimals of a pair: the catalogue's when it has the pair; until then
 * the most any of the pair's own price texts show, at least 2. A sub-cent
 * pair so keeps its digits on the axis, the markers and the line editor
 * before (or without) the catalogue.
 */
export function priceDecimals(catalogue: number | null, texts: Iterable<string | number | null | undefined>): number {
  if (catalogue !== null) return catalogue;
  let d = 2;
  for (const t of texts) d = Math.max(d, textDecimals(t));
  return d;
}

interface PriceTextSources {
  history: Record<string, readonly { open: string; high: string; low: string; close: string }[]>;
  klines: Record<string, readonly { close: string }[]>;
  bookTickers: Record<string, { bidPrice: string; askPrice: string }>;
  trades: Record<string, readonly { price: string }[]>;
  tickers24h: Record<string, { lastPrice: string }>;
}

/** The price texts the market holds for a pair's view (newest candle, book, last trade, ticker). */
export function pairPriceTexts(s: PriceTextSources, pair: string, wsInterval: string): string[] {
  const key = `${pair}:${wsInterval}`;
  const out: string[] = [];
  const hist = s.history[key];
  const h = hist?.[hist.length - 1];
  if (h) out.push(h.open, h.high, h.low, h.close);
  const live = s.klines[key];
  const l = live?.[live.length - 1];
  if (l) out.push(l.close);
  const top = s.bookTickers[pair];
  if (top) out.push(top.bidPrice, top.askPrice);
  const trade = s.trades[pair]?.[0];
  if (trade) out.push(trade.price);
  const t = s.tickers24h[pair];
  if (t) out.push(t.lastPrice);
  return out;
}

/** Title of a backend alert's price line: "↑ 1,234.5". */
export function alertLineTitle(condition: string, price: number, decimals: number): string {
  const d = Math.min(15, Math.max(0, Math.trunc(decimals) || 0));
  const text = new Intl.NumberFormat('en-US', { maximumFractionDigits: d }).format(price);
  return `${condition === 'ABOVE' ? '↑' : '↓'} ${text}`;
}

// --- trade markers ---------------------------------------------------------

export interface TradeMarker {
  symbol: string;
  side: string;
  time: number;
  qty: number;
  price: number;
  quoteQty: number;
  closePct: number | null;
  pnlPct: number | null;
}

export type Outcome = 'win' | 'loss';

export interface MarkerGroup {
  kind: 'buy' | 'sell';
  /** Bucket start, seconds. */
  time: number;
  qty: number;
  price: number;
  pct: number | null;
  pnl: number | null;
  outcome: Outcome | null;
}

/** A drawn trade marker: its disc's centre and the price text beside it. */
export interface MarkerSpot {
  x: number;
  y: number;
  text: string;
}

/** Width of a marker's price text: monospaced, about 6 px a character, and the gap to the disc. */
const MARKER_LABEL_PX_PER_CHAR = 6;
const MARKER_DISC_PX = 16;

/**
 * Where each marker's price text goes: right of its disc, left of it when the
 * right would run into the price axis (past `paneWidth`), or nowhere when
 * both would overlap a disc or a text already placed (the marker's card still
 * shows the price on hover). Markers outside the visible time axis are not
 * passed in. Earlier markers keep their text first.
 */
export function placeMarkerLabels(spots: readonly MarkerSpot[], paneWidth: number): Array<'right' | 'left' | null> {
  type Box = { l: number; r: number; t: number; b: number };
  const half = MARKER_DISC_PX / 2;
  const taken: Box[] = spots.map((s) => ({ l: s.x - half, r: s.x + half, t: s.y - half, b: s.y + half }));
  const hits = (a: Box, own: number) => taken.some((b, i) => i !== own && a.l < b.r && a.r > b.l && a.t < b.b && a.b > b.t);
  return spots.map((s, i) => {
    const w = s.text.length * MARKER_LABEL_PX_PER_CHAR + 2;
    const right: Box = { l: s.x + half + 2, r: s.x + half + 2 + w, t: s.y - half, b: s.y + half };
    const left: Box = { l: s.x - half - 2 - w, r: s.x - half - 2, t: s.y - half, b: s.y + half };
    for (const [side, box] of [['right', right], ['left', left]] as const) {
      if (box.l < 0 || box.r > paneWidth || hits(box, i)) continue;
      taken.push(box);
      return side;
    }
    return null;
  });
}

/** Groups a pair's trades per interval bucket and side, with outcomes passed to the buys they close. */
export function groupMarkers(markers: readonly TradeMarker[], pair: string, intervalSeconds: number): MarkerGroup[] {
  const s = intervalSeconds > 0 ? intervalSeconds : 60;
  const want = pair.toUpperCase();
  const sorted = markers.filter((m) => String(m.symbol).toUpperCase() === want).sort((a, b) => a.time - b.time);
  interface Acc extends MarkerGroup {
    notional: number;
    weight: number;
  }
  const groups = new Map<string, Acc>();
  const order: Acc[] = [];
  for (const m of sorted) {
    const bucket = Math.floor(m.time / 1000 / s) * s;
    const sell = String(m.side).toUpperCase() === 'SELL';
    const key = `${bucket}:${sell ? 'S' : 'B'}`;
    const notional = m.quoteQty > 0 ? m.quoteQty : m.qty * m.price;
    let g = groups.get(key);
    if (!g) {
      g = { kind: sell ? 'sell' : 'buy', time: bucket, qty: m.qty, price: m.price, pct: null, pnl: null, outcome: null, notional, weight: 0 };
      if (sell) {
        g.pct = m.closePct;
        if (m.pnlPct !== null && Number.isFinite(m.pnlPct)) {
          g.pnl = m.pnlPct;
          g.weight = m.quoteQty > 0 ? m.quoteQty : m.qty;
        }
      }
      groups.set(key, g);
      order.push(g);
    } else {
      g.qty += m.qty;
      g.notional += notional;
      g.price = g.notional / Math.max(1e-12, g.qty);
      if (sell) {
        if (m.closePct !== null && Number.isFinite(m.closePct)) g.pct = Math.min(100, (g.pct ?? 0) + m.closePct);
        if (m.pnlPct !== null && Number.isFinite(m.pnlPct)) {
          const w = m.quoteQty > 0 ? m.quoteQty : m.qty;
          const W = g.pnl === null ? 0 : g.weight;
          g.pnl = ((g.pnl ?? 0) * W + m.pnlPct * w) / Math.max(1e-9, W + w);
          g.weight = W + w;
        }
      }
    }
    if (g.kind === 'sell') g.outcome = g.pnl === null ? null : g.pnl >= 0 ? 'win' : 'loss';
  }
  const result = order.sort((a, b) => a.time - b.time || (a.kind === 'buy' ? -1 : 1));
  const open: Array<{ g: MarkerGroup; left: number }> = [];
  for (const g of result) {
    if (g.kind === 'buy') {
      open.push({ g, left: g.qty });
      continue;
    }
    if (!g.outcome) continue;
    let take = g.qty;
    while (take > 1e-12 && open.length > 0) {
      const b = open[0]!;
      const used = Math.min(b.left, take);
      b.left -= used;
      take -= used;
      b.g.outcome = g.outcome;
      if (b.left <= 1e-12) open.shift();
    }
  }
  return result.map(({ kind, time, qty, price, pct, pnl, outcome }) => ({ kind, time, qty, price, pct, pnl, outcome }));
}

/** Whether a marker stands above its candle (else below). */
export function markerAbove(g: MarkerGroup): boolean {
  return g.kind === 'buy' ? g.outcome === 'loss' : g.outcome !== 'loss';
}

/**
 * Quantity in a marker card: up to 6 decimals, no trailing zeros; "0" when
 * not above 0. A quantity too small for 6 decimals is written whole
 * (0.0000004), never as 0.
 */
export function markerQty(q: number): string {
  const v = q > 0 ? toDecimal(q) : null;
  if (!v) return '0';
  const t = fixedText(v, 6).replace(/\.?0+$/, '');
  return t === '0' || t === '' ? plainText(v) : t;
}

// --- line crossings --------------------------------------------------------

export interface Crossing {
  linePrice: number;
  direction: 'up' | 'down';
}

/**
 * The line crossed by a move from prev to next (lines above the low end and
 * at most the high end), the one nearest the new price; first on a tie.
 */
export function detectCrossing(prev: number, next: number, lines: readonly { price: number }[]): Crossing | null {
  if (prev === next) return null;
  const lo = Math.min(prev, next);
  const hi = Math.max(prev, next);
  let best: { price: number } | null = null;
  let bestDist = Infinity;
  for (const l of lines) {
    if (!(l.price > lo && l.price <= hi)) continue;
    const d = Math.abs(l.price - next);
    if (d < bestDist) {
      best = l;
      bestDist = d;
    }
  }
  return best ? { linePrice: best.price, direction: next > prev ? 'up' : 'down' } : null;
}
