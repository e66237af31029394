import { describe, expect, it } from 'vitest';
import { DEFAULT_COLUMNS, dragColumns, normalizeColumns } from './columns';

describe('columns', () => {
  it.each([
    ['chart-book', -40, { chart: 30, book: 50, positions: 20 }],
    ['chart-book', 40, { chart: 60, book: 20, positions: 20 }],
    ['chart-book', -10, { chart: 50, book: 30, positions: 20 }],
    ['book-positions', 10, { chart: 50, book: 30, positions: 20 }],
    ['book-positions', -50, { chart: 30, book: 20, positions: 50 }],
  ] as const)('dragging %s by %d%%', (handle, delta, expected) => {
    expect(dragColumns(DEFAULT_COLUMNS, handle, delta)).toEqual(expected);
  });

  it('rescales to 100 and keeps the floors', () => {
    expect(normalizeColumns({ chart: 120, book: 40, positions: 40 })).toEqual({ chart: 60, book: 20, positions: 20 });
    expect(normalizeColumns({ chart: 0, book: 0, positions: 0 })).toEqual({ chart: 60, book: 20, positions: 20 });
    const w = normalizeColumns({ chart: 10, book: 10, positions: 80 });
    expect(w.chart).toBe(30);
    expect(w.book).toBe(20);
    expect(w.positions).toBe(50);
  });
});
