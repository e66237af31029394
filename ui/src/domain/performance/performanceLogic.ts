// Figures of the performance view, computed from the holdings engine's
// state. No React: the view only lays these out.
import type { ClosedTrade, FillRecord, StatsBucket, StatsFigures } from '../holdings/types';
import {
  type ChartBucket,
  type PerfRange,
  bucketKey,
  bucketTitle,
  chartBuckets,
  dayKey,
  dayTitle,
  inRange,
  isoWeekKey,
  monthKey,
  weekDays,
  yearKey,
} from '../market/dates';
import { numText } from '../market/format';

export type Period = PerfRange;
export const PERIODS: readonly Period[] = ['today', 'week', 'month', 'year', 'all'];

/** Tallest evolution bar, in px. */
export const BAR_MAX_PX = 46;
export const BAR_MIN_PX = 2;
/** Per-pair rows shown before "view all". */
export const PAIR_ROWS = 8;
/** The view is compact below this width (and above 0). */
export const COMPACT_BELOW_PX = 360;

/** What the view reads of the holdings store. */
export interface PerfSource {
  dailyStats: Record<string, StatsBucket>;
  weeklyStats: Record<string, StatsBucket>;
  monthlyStats: Record<string, StatsBucket>;
  yearlyStats: Record<string, StatsBucket>;
  allTimeStats: StatsBucket;
  closedTrades: readonly ClosedTrade[];
  fills: readonly FillRecord[];
}

export function emptyFigures(): StatsFigures {
  return {
    realizedPnl: 0,
    fees: 0,
    volume: 0,
    trades: 0,
    wins: 0,
    losses: 0,
    grossProfit: 0,
    grossLoss: 0,
    winRate: 0,
    profitFactor: 0,
  };
}

function ratios(f: StatsFigures): StatsFigures {
  f.winRate = f.trades > 0 ? f.wins / f.trades : 0;
  f.profitFactor = f.grossLoss > 0 ? f.grossProfit / f.grossLoss : f.grossProfit > 0 ? Infinity : 0;
  return f;
}

function figuresOf(b: StatsBucket | undefined): StatsFigures {
  if (!b) return emptyFigures();
  const f = emptyFigures();
  for (const k of Object.keys(f) as Array<keyof StatsFigures>) {
    const v = b[k];
    if (typeof v === 'number') f[k] = v;
  }
  return f;
}

/** Figures of a whole period (no bucket selected); a missing bucket is empty. */
export function periodFigures(s: PerfSource, period: Period, now: number): StatsFigures {
  switch (period) {
    case 'today':
      return figuresOf(s.dailyStats[dayKey(now)]);
    case 'week':
      return figuresOf(s.weeklyStats[isoWeekKey(now)]);
    case 'month':
      return figuresOf(s.monthlyStats[monthKey(now)]);
    case 'year':
      return figuresOf(s.yearlyStats[yearKey(now)]);
    default:
      return figuresOf(s.allTimeStats);
  }
}

const localHour = (t: number) => String(new Date(t).getHours());

/** Figures of one selected bar. */
export function bucketFigures(s: PerfSource, period: Period, key: string, now: number): StatsFigures {
  if (period === 'today') {
    const f = emptyFigures();
    const today = dayKey(now);
    for (const c of s.closedTrades) {
      if (dayKey(c.time) !== today || localHour(c.time) !== key) continue;
      f.realizedPnl += c.pnl;
      f.trades += 1;
      if (c.pnl > 0) {
        f.wins += 1;
        f.grossProfit += c.pnl;
      } else if (c.pnl < 0) {
        f.losses += 1;
        f.grossLoss += -c.pnl;
      }
    }
    for (const fill of s.fills) {
      if (dayKey(fill.time) !== today || localHour(fill.time) !== key) continue;
      f.volume += fill.quoteQty;
      f.fees += fill.commissionInQuote;
    }
    return ratios(f);
  }
  if (period === 'week' || period === 'month') return figuresOf(s.dailyStats[key]);
  return figuresOf(s.monthlyStats[key]);
}

export function shownFigures(s: PerfSource, period: Period, selected: string | null, now: number): StatsFigures {
  return selected === null ? periodFigures(s, period, now) : bucketFigures(s, period, selected, now);
}

/** Title of a selected bucket: "month" bars are days, titled as days. */
export function selectedTitle(period: Period, key: string, locale: string): string {
  return period === 'month' ? dayTitle(key, locale) : bucketTitle(period, key, locale);
}

const active = (b: StatsBucket | undefined) => !!b && (b.trades > 0 || b.volume > 0);

/** The earliest month with activity among the day buckets. */
export function firstActiveMonth(daily: Record<string, StatsBucket>): string | null {
  let first: string | null = null;
  for (const [k, b] of Object.entries(daily)) {
    if (!active(b)) continue;
    const m = k.slice(0, 7);
    if (first === null || m < first) first = m;
  }
  return first;
}

export interface Bar extends ChartBucket {
  heightPx: number;
  tone: 'up' | 'down' | 'flat';
}

/** Bar heights: max(2, round(|pnl| / max|pnl| × 46)); all 2 px when every pnl is 0. */
export function barHeights(pnls: readonly number[]): number[] {
  const m = pnls.reduce((a, p) => Math.max(a, Math.abs(p)), 0);
  return pnls.map((p) => (m > 0 ? Math.max(BAR_MIN_PX, Math.round((Math.abs(p) / m) * BAR_MAX_PX)) : BAR_MIN_PX));
}

export function bars(s: PerfSource, period: Period, now: number, locale: string): Bar[] {
  const today = dayKey(now);
  let lookup: (key: string) => { pnl: number; trades: number } | undefined;
  if (period === 'today') {
    const byHour = new Map<string, { pnl: number; trades: number }>();
    for (const c of s.closedTrades) {
      if (dayKey(c.time) !== today) continue;
      const h = localHour(c.time);
      const e = byHour.get(h) ?? { pnl: 0, trades: 0 };
      e.pnl += c.pnl;
      e.trades += 1;
      byHour.set(h, e);
    }
    lookup = (k) => byHour.get(k);
  } else {
    const map = period === 'week' || period === 'month' ? s.dailyStats : s.monthlyStats;
    lookup = (k) => {
      const b = map[k];
      return b ? { pnl: b.realizedPnl, trades: b.trades } : undefined;
    };
  }
  const buckets = chartBuckets(period, now, lookup, { locale, firstMonth: firstActiveMonth(s.dailyStats) });
  const heights = barHeights(buckets.map((b) => b.pnl));
  return buckets.map((b, i) => ({
    ...b,
    heightPx: heights[i]!,
    tone: b.pnl > 0 ? 'up' : b.pnl < 0 ? 'down' : 'flat',
  }));
}

/** Horizontal place of the hover tooltip in %, held between 14 and 86. */
export function tooltipLeftPct(index: number, count: number): number {
  if (count <= 0) return 50;
  return Math.min(86, Math.max(14, ((index + 0.5) / count) * 100));
}

/** Closed trades of the period (and of the selected bucket). */
export function periodTrades(trades: readonly ClosedTrade[], period: Period, now: number, selected: string | null): ClosedTrade[] {
  return trades.filter((c) => inRange(period, c.time, now) && (selected === null || bucketKey(period, c.time) === selected));
}

export interface PairRow {
  symbol: string;
  pnl: number;
  trades: number;
  wins: number;
  losses: number;
  winRate: number;
}

export function perPair(trades: readonly ClosedTrade[]): PairRow[] {
  const m = new Map<string, PairRow>();
  for (const c of trades) {
    const r = m.get(c.symbol) ?? { symbol: c.symbol, pnl: 0, trades: 0, wins: 0, losses: 0, winRate: 0 };
    r.pnl += c.pnl;
    r.trades += 1;
    if (c.pnl > 0) r.wins += 1;
    if (c.pnl < 0) r.losses += 1;
    m.set(c.symbol, r);
  }
  const rows = [...m.values()];
  for (const r of rows) r.winRate = r.wins / r.trades;
  // Stable sort: equal sums keep first-seen (newest) order.
  return rows.sort((a, b) => b.pnl - a.pnl);
}

/** Best (largest pnl above 0) and worst (smallest below 0); ties → the first (newest). */
export function bestWorst(trades: readonly ClosedTrade[]): { best: ClosedTrade | null; worst: ClosedTrade | null } {
  let best: ClosedTrade | null = null;
  let worst: ClosedTrade | null = null;
  for (const c of trades) {
    if (c.pnl > 0 && (best === null || c.pnl > best.pnl)) best = c;
    if (c.pnl < 0 && (worst === null || c.pnl < worst.pnl)) worst = c;
  }
  return { best, worst };
}

export interface Streak {
  type: 'win' | 'loss' | 'none';
  count: number;
}

/** Streak over all closed trades (newest first), skipping trades at exactly 0. */
export function streakOf(trades: readonly ClosedTrade[]): Streak {
  const signed = trades.filter((c) => c.pnl !== 0);
  const first = signed[0];
  if (!first) return { type: 'none', count: 0 };
  const win = first.pnl > 0;
  let count = 0;
  for (const c of signed) {
    if (c.pnl > 0 !== win) break;
    count += 1;
  }
  return { type: win ? 'win' : 'loss', count };
}

/** Number of days with activity for the period; for "today" 1 or 0. */
export function activeSessions(daily: Record<string, StatsBucket>, period: Period, now: number): number {
  const days = Object.entries(daily)
    .filter(([, b]) => active(b))
    .map(([k]) => k);
  switch (period) {
    case 'all':
      return days.length;
    case 'today':
      return days.includes(dayKey(now)) ? 1 : 0;
    case 'week': {
      const week = new Set(weekDays(now));
      return days.filter((d) => week.has(d)).length;
    }
    case 'month':
      return days.filter((d) => d.startsWith(monthKey(now))).length;
    default:
      return days.filter((d) => d.startsWith(yearKey(now))).length;
  }
}

/** Activity today: today's bucket has trades or volume, or a fill of today is in memory. */
export function activityToday(s: PerfSource, now: number): boolean {
  const today = dayKey(now);
  return active(s.dailyStats[today]) || s.fills.some((f) => dayKey(f.time) === today);
}

/** "+12.50", "−3.20" (U+2212), "0.00". */
export function signedAmount(v: number): string {
  const abs = Math.abs(v).toFixed(2);
  return v > 0 ? `+${abs}` : v < 0 ? `\u2212${abs}` : abs;
}

/** Age of a trade: 5min, 3h, 2d. */
export function ageText(ms: number): string {
  const minutes = Math.max(1, Math.round(ms / 60000));
  if (minutes < 60) return `${minutes}min`;
  const hours = Math.round(minutes / 60);
  if (hours < 24) return `${hours}h`;
  return `${Math.round(hours / 24)}d`;
}

/** Win-rate tile: × 100 with 1 decimal and "%", "—" without trades. */
export function winRateText(f: StatsFigures): string {
  return f.trades > 0 ? `${(f.winRate * 100).toFixed(1)}%` : '—';
}

/** Volume tile: compact from 10000 up, else en-US with 2 decimals; "—" at 0. */
export function volumeText(v: number, compact: (n: number) => string): string {
  if (!(v > 0) && !(v < 0)) return '—';
  if (Math.abs(v) >= 10000) return compact(v);
  return v.toLocaleString('en-US', { minimumFractionDigits: 2, maximumFractionDigits: 2 });
}

export function feesText(v: number): string {
  return v === 0 || !Number.isFinite(v) ? '—' : v.toFixed(2);
}

const pad2 = (n: number) => String(n).padStart(2, '0');
const timeOf = (t: number) => {
  const d = new Date(t);
  return `${pad2(d.getHours())}:${pad2(d.getMinutes())}:${pad2(d.getSeconds())}`;
};

/** Tab-separated export of the period's in-memory fills, oldest first; null without rows. */
export function exportText(
  fills: readonly FillRecord[],
  period: Period,
  now: number,
  selected: string | null,
  t: (key: string) => string,
): { text: string; rows: number } | null {
  const rows = fills
    .filter((f) => inRange(period, f.time, now) && (selected === null || bucketKey(period, f.time) === selected))
    .slice()
    .sort((a, b) => a.time - b.time);
  if (rows.length === 0) return null;
  const header = ['date', 'time', 'pair', 'side', 'price', 'qty', 'quoteQty', 'commission', 'commissionAsset', 'pnl', 'orderId'].map((k) =>
    t(`performance.csv.${k}`),
  );
  // Cells come from our own records; tabs and line breaks are dropped so a
  // stray one cannot shift the columns of the pasted sheet.
  const cell = (v: string) => v.replace(/[\t\r\n]/g, ' ');
  const lines = [header.join('\t')];
  for (const f of rows) {
    lines.push(
      [
        dayKey(f.time),
        timeOf(f.time),
        f.symbol,
        t(f.side === 'BUY' ? 'performance.csv.buy' : 'performance.csv.sell'),
        numText(f.price),
        numText(f.qty),
        numText(f.quoteQty),
        numText(f.commission),
        f.commissionAsset,
        f.closing ? f.realizedPnl.toFixed(2) : '',
        f.orderId,
      ]
        .map(cell)
        .join('\t'),
    );
  }
  return { text: lines.join('\n'), rows: rows.length };
}
