// Widths of the three main columns in percent of the main row. The chart
// column never goes below 30, the book and positions columns never below 20.
export interface ColumnWidths {
  chart: number;
  book: number;
  positions: number;
}

export const DEFAULT_COLUMNS: ColumnWidths = { chart: 60, book: 20, positions: 20 };

const round2 = (v: number) => Math.round(v * 100) / 100;

export function normalizeColumns(w: ColumnWidths): ColumnWidths {
  const sum = w.chart + w.book + w.positions;
  const factor = sum > 0 ? 100 / sum : 1;
  let book = Math.max(20, w.book * factor);
  let positions = Math.max(20, w.positions * factor);
  let chart = 100 - book - positions;
  if (chart < 30) {
    chart = 30;
    const share = book + positions;
    book = (book / share) * 70;
    positions = (positions / share) * 70;
    if (book < 20) {
      positions -= 20 - book;
      book = 20;
    }
    if (positions < 20) {
      book -= 20 - positions;
      positions = 20;
    }
  }
  chart = round2(chart);
  book = round2(book);
  return { chart, book, positions: round2(100 - chart - book) };
}

export type ColumnHandle = 'chart-book' | 'book-positions';

/** The widths after dragging a handle by `delta` percent of the row width. */
export function dragColumns(start: ColumnWidths, handle: ColumnHandle, delta: number): ColumnWidths {
  return normalizeColumns(
    handle === 'chart-book'
      ? { chart: start.chart + delta, book: start.book - delta, positions: start.positions }
      : { chart: start.chart, book: start.book + delta, positions: start.positions - delta },
  );
}
