// Date keys and chart buckets of the performance views, in local time.

const pad = (n: number, w = 2) => String(n).padStart(w, '0');

export function dayKey(ms: number): string {
  const d = new Date(ms);
  return `${pad(d.getFullYear(), 4)}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
}

export function monthKey(ms: number): string {
  const d = new Date(ms);
  return `${pad(d.getFullYear(), 4)}-${pad(d.getMonth() + 1)}`;
}

export function yearKey(ms: number): string {
  return pad(new Date(ms).getFullYear(), 4);
}

/** Monday-based weekday index: Monday 0 … Sunday 6. */
function mondayIndex(d: Date): number {
  return (d.getDay() + 6) % 7;
}

/** ISO 8601 week key, e.g. 2026-W09. */
export function isoWeekKey(ms: number): string {
  const d = new Date(ms);
  // Thursday of this Monday-based week, at local noon to stay clear of DST edges.
  const thu = new Date(d.getFullYear(), d.getMonth(), d.getDate() - mondayIndex(d) + 3, 12);
  const year = thu.getFullYear();
  const jan4 = new Date(year, 0, 4, 12);
  const thu1 = new Date(year, 0, 4 - mondayIndex(jan4) + 3, 12);
  const week = 1 + Math.round((thu.getTime() - thu1.getTime()) / (7 * 86_400_000));
  return `${pad(year, 4)}-W${pad(week)}`;
}

export function startOfDay(ms: number): number {
  const d = new Date(ms);
  return new Date(d.getFullYear(), d.getMonth(), d.getDate()).getTime();
}

export function sameDay(a: number, b: number): boolean {
  return dayKey(a) === dayKey(b);
}

export function weekDays(ms: number): string[] {
  const d = new Date(ms);
  const monday = d.getDate() - mondayIndex(d);
  return Array.from({ length: 7 }, (_, i) => dayKey(new Date(d.getFullYear(), d.getMonth(), monday + i, 12).getTime()));
}

export function monthDays(ms: number): string[] {
  const d = new Date(ms);
  const n = new Date(d.getFullYear(), d.getMonth() + 1, 0).getDate();
  return Array.from({ length: n }, (_, i) => dayKey(new Date(d.getFullYear(), d.getMonth(), i + 1, 12).getTime()));
}

export function yearMonths(ms: number): string[] {
  const y = new Date(ms).getFullYear();
  return Array.from({ length: 12 }, (_, i) => `${pad(y, 4)}-${pad(i + 1)}`);
}

export type PerfRange = 'today' | 'week' | 'month' | 'year' | 'all';

export function inRange(range: PerfRange, t: number, now: number): boolean {
  switch (range) {
    case 'today':
      return sameDay(t, now);
    case 'week':
      return isoWeekKey(t) === isoWeekKey(now);
    case 'month':
      return monthKey(t) === monthKey(now);
    case 'year':
      return yearKey(t) === yearKey(now);
    case 'all':
      return true;
    default:
      return false;
  }
}

export function bucketKey(range: PerfRange, t: number): string {
  if (range === 'today') return String(new Date(t).getHours());
  if (range === 'week' || range === 'month') return dayKey(t);
  return monthKey(t);
}

function shortMonth(locale: string, year: number, month0: number): string {
  const name = new Intl.DateTimeFormat(locale, { month: 'short' }).format(new Date(year, month0, 15, 12));
  return name.replace(/\.$/, '');
}

function dateOfDayKey(key: string): Date {
  const [y, m, d] = key.split('-').map(Number);
  return new Date(y!, (m ?? 1) - 1, d ?? 1, 12);
}

/** The locale's short weekday, numeric day and short month of a day. */
export function dayTitle(key: string, locale: string): string {
  return new Intl.DateTimeFormat(locale, { weekday: 'short', day: 'numeric', month: 'short' })
    .format(dateOfDayKey(key))
    .replace(/\.(?=\s|,|$)/g, '');
}

function monthTitle(key: string, locale: string): string {
  const [y, m] = key.split('-').map(Number);
  return `${shortMonth(locale, y!, (m ?? 1) - 1)} ${pad(y!, 4)}`;
}

export function bucketTitle(range: PerfRange, key: string, locale: string): string {
  if (range === 'today') {
    const h = pad(Number(key));
    return `${h}:00 – ${h}:59`;
  }
  if (range === 'week') return dayTitle(key, locale);
  return monthTitle(key, locale);
}

export interface BucketFigures {
  pnl: number;
  trades: number;
}

export interface ChartBucket extends BucketFigures {
  key: string;
  label: string;
  title: string;
}

const MAX_ALL_BARS = 240;

export function chartBuckets(
  range: PerfRange,
  now: number,
  lookup: (key: string) => BucketFigures | undefined,
  opts: { locale: string; firstMonth?: string | null },
): ChartBucket[] {
  const { locale } = opts;
  const make = (key: string, label: string, title: string): ChartBucket => {
    const f = lookup(key);
    return { key, label, title, pnl: f?.pnl ?? 0, trades: f?.trades ?? 0 };
  };
  const d = new Date(now);
  switch (range) {
    case 'today':
      return Array.from({ length: 24 }, (_, h) => make(String(h), h % 4 === 0 ? pad(h) : '', `${pad(h)}:00`));
    case 'week': {
      const narrow = new Intl.DateTimeFormat(locale, { weekday: 'narrow' });
      // 12 to 18 October 2026 run from Monday to Sunday.
      return weekDays(now).map((key, i) =>
        make(key, narrow.format(new Date(2026, 9, 12 + i, 12)), dayTitle(key, locale)),
      );
    }
    case 'month':
      return monthDays(now).map((key, i) => {
        const day = i + 1;
        return make(key, day === 1 || day % 5 === 0 ? String(day) : '', dayTitle(key, locale));
      });
    case 'year':
      return yearMonths(now).map((key, i) => {
        const name = shortMonth(locale, d.getFullYear(), i);
        return make(key, name, `${name} ${pad(d.getFullYear(), 4)}`);
      });
    case 'all': {
      const current = monthKey(now);
      let start = current;
      if (opts.firstMonth && /^\d{4}-\d{2}$/.test(opts.firstMonth) && opts.firstMonth <= current) {
        start = opts.firstMonth;
      }
      let [y, m] = start.split('-').map(Number) as [number, number];
      const keys: string[] = [];
      for (;;) {
        const key = `${pad(y, 4)}-${pad(m)}`;
        keys.push(key);
        if (key >= current) break;
        m += 1;
        if (m > 12) {
          m = 1;
          y += 1;
        }
      }
      const shown = keys.slice(-MAX_ALL_BARS);
      const every = shown.length <= 8 ? 1 : shown.length <= 18 ? 2 : 3;
      return shown.map((key, i) => {
        const [ky, km] = key.split('-').map(Number);
        return make(key, i % every === 0 ? shortMonth(locale, ky!, km! - 1) : '', monthTitle(key, locale));
      });
    }
    default:
      return [];
  }
}
