import { describe, expect, it } from 'vitest';
import { bucketKey, bucketTitle, chartBuckets, dayKey, inRange, isoWeekKey, monthDays, weekDays } from './dates';

const at = (y: number, m: number, d: number, h = 12) => new Date(y, m - 1, d, h).getTime();

describe('isoWeekKey', () => {
  it.each([
    [at(2026, 3, 1), '2026-W09'],
    [at(2026, 1, 1), '2026-W01'],
    [at(2021, 1, 3), '2020-W53'],
    [at(2024, 12, 30), '2025-W01'],
    [at(2027, 1, 1), '2026-W53'],
    [at(2026, 12, 28), '2026-W53'],
    [at(2023, 1, 1), '2022-W52'],
  ])('%s → %s', (ms, key) => {
    expect(isoWeekKey(ms)).toBe(key);
  });
});

describe('day lists and ranges', () => {
  it('lists the week from Monday and the whole month', () => {
    expect(weekDays(at(2026, 3, 1))).toEqual([
      '2026-02-23', '2026-02-24', '2026-02-25', '2026-02-26', '2026-02-27', '2026-02-28', '2026-03-01',
    ]);
    expect(monthDays(at(2024, 2, 10))).toHaveLength(29);
    expect(dayKey(at(2026, 3, 7))).toBe('2026-03-07');
  });
  it('tells same day, week, month, year', () => {
    const now = at(2026, 3, 4);
    expect(inRange('today', at(2026, 3, 4, 1), now)).toBe(true);
    expect(inRange('today', at(2026, 3, 3, 23), now)).toBe(false);
    expect(inRange('week', at(2026, 3, 2), now)).toBe(true);
    expect(inRange('week', at(2026, 3, 1), now)).toBe(false);
    expect(inRange('month', at(2026, 3, 31), now)).toBe(true);
    expect(inRange('year', at(2025, 12, 31), now)).toBe(false);
    expect(inRange('all', 0, now)).toBe(true);
    expect(bucketKey('today', at(2026, 3, 4, 9))).toBe('9');
    expect(bucketKey('year', at(2026, 3, 4))).toBe('2026-03');
    expect(bucketTitle('today', '9', 'es')).toBe('09:00 – 09:59');
  });
});

describe('chartBuckets', () => {
  const none = () => undefined;
  it('today: 24 hours labelled every fourth', () => {
    const b = chartBuckets('today', at(2026, 3, 4), (k) => (k === '9' ? { pnl: 5, trades: 2 } : undefined), { locale: 'en' });
    expect(b).toHaveLength(24);
    expect(b.map((x) => x.label).filter(Boolean)).toEqual(['00', '04', '08', '12', '16', '20']);
    expect(b[9]).toMatchObject({ key: '9', title: '09:00', pnl: 5, trades: 2 });
    expect(b[10]).toMatchObject({ pnl: 0, trades: 0 });
  });
  it('week: narrow weekday names from Monday', () => {
    const b = chartBuckets('week', at(2026, 3, 4), none, { locale: 'en' });
    expect(b.map((x) => x.label)).toEqual(['M', 'T', 'W', 'T', 'F', 'S', 'S']);
    expect(b[0]!.key).toBe('2026-03-02');
  });
  it('month: labels day 1 and multiples of 5', () => {
    const b = chartBuckets('month', at(2026, 2, 4), none, { locale: 'en' });
    expect(b).toHaveLength(28);
    expect(b.map((x) => x.label).filter(Boolean)).toEqual(['1', '5', '10', '15', '20', '25']);
  });
  it('year: twelve months with short names, no trailing full stop', () => {
    const b = chartBuckets('year', at(2026, 3, 4), none, { locale: 'es' });
    expect(b).toHaveLength(12);
    expect(b.every((x) => !x.label.endsWith('.'))).toBe(true);
    expect(b[0]!.title).toMatch(/ 2026$/);
  });
  it('all: from the first month to now, with label spacing by count', () => {
    const now = at(2026, 3, 4);
    expect(chartBuckets('all', now, none, { locale: 'en', firstMonth: '2025-12' }).map((x) => x.key)).toEqual([
      '2025-12', '2026-01', '2026-02', '2026-03',
    ]);
    expect(chartBuckets('all', now, none, { locale: 'en', firstMonth: '2027-01' }).map((x) => x.key)).toEqual(['2026-03']);
    const twelve = chartBuckets('all', now, none, { locale: 'en', firstMonth: '2025-04' });
    expect(twelve).toHaveLength(12);
    expect(twelve.filter((x) => x.label).length).toBe(6);
    const long = chartBuckets('all', now, none, { locale: 'en', firstMonth: '1990-01' });
    expect(long).toHaveLength(240);
    expect(long[long.length - 1]!.key).toBe('2026-03');
    expect(long.filter((x) => x.label).length).toBe(80);
  });
});
