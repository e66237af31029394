// Local-date keys of the statistics buckets.

const pad = (n: number, w: number) => String(n).padStart(w, '0');

export function dayKey(ms: number): string {
  const d = new Date(ms);
  return `${pad(d.getFullYear(), 4)}-${pad(d.getMonth() + 1, 2)}-${pad(d.getDate(), 2)}`;
}

export function monthKey(ms: number): string {
  const d = new Date(ms);
  return `${pad(d.getFullYear(), 4)}-${pad(d.getMonth() + 1, 2)}`;
}

export function yearKey(ms: number): string {
  return pad(new Date(ms).getFullYear(), 4);
}

/** ISO 8601 week: the week holding the Thursday of the date's Monday-based week. */
export function isoWeekKey(ms: number): string {
  const d = new Date(ms);
  // Work on a UTC date built from the local calendar date: no DST drift.
  const date = new Date(Date.UTC(d.getFullYear(), d.getMonth(), d.getDate()));
  const weekday = (date.getUTCDay() + 6) % 7; // Monday 0 … Sunday 6
  date.setUTCDate(date.getUTCDate() - weekday + 3); // that week's Thursday
  const year = date.getUTCFullYear();
  const jan4 = new Date(Date.UTC(year, 0, 4));
  const jan4Thursday = new Date(jan4);
  jan4Thursday.setUTCDate(jan4.getUTCDate() - ((jan4.getUTCDay() + 6) % 7) + 3);
  const week = 1 + Math.round((date.getTime() - jan4Thursday.getTime()) / (7 * 86400000));
  return `${pad(year, 4)}-W${pad(week, 2)}`;
}

export function startOfDay(ms: number): number {
  const d = new Date(ms);
  return new Date(d.getFullYear(), d.getMonth(), d.getDate()).getTime();
}

export function sameDay(a: number, b: number): boolean {
  return dayKey(a) === dayKey(b);
}
