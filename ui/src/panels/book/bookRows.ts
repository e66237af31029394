// The rows of one side of the order book, written to the side's area outside
// React's render. A book arrives several times a second and most of its shown
// levels change each time; drawn as components, every update made a props
// object, an element and a fiber per row, and a new fiber per new price. Here
// each price keeps its element for as long as it is shown (as a row keyed by
// its price would), and an update writes only the attributes and texts that
// changed. The area holds nothing else, so React never touches these nodes.
import { type BookRow, depthBarPct, fixedEnUs } from '../../domain/book/bookLogic';

export type Side = 'ask' | 'bid';

/** What one drawing of a side shows. */
export interface SideView {
  side: Side;
  /** The rows put in the page, best first. */
  rows: readonly BookRow[];
  /** Rows of the side not put in the page; they keep their scroll extent. */
  rest: number;
  priceDecimals: number;
  qtyDecimals: number;
  maxValue: number;
  large: readonly boolean[];
  own(price: number): boolean;
  selected: number | null;
  /** The row's flash counter, 0 when it does not flash. */
  flash(price: number, index: number): number;
  rowH: number;
  tooltip(qty: string, value: string): string;
  ownTitle: string;
}

interface RowEl {
  el: HTMLDivElement;
  bar: HTMLSpanElement;
  priceEl: HTMLSpanElement;
  priceText: Text;
  ownEl: HTMLSpanElement | null;
  qtyEl: HTMLSpanElement;
  qtyText: Text;
  totalText: Text;
  // What the element shows, to write only what changed.
  qty: number;
  priceDec: number;
  qtyDec: number;
  cls: string;
  h: number;
  barPct: number;
  tip: string;
  tipOf: SideView['tooltip'] | null;
  ownTitle: string;
}

function span(cls: string): HTMLSpanElement {
  const s = document.createElement('span');
  s.className = cls;
  return s;
}

function newRow(price: number, side: Side): RowEl {
  const el = document.createElement('div');
  el.setAttribute('role', 'button');
  el.tabIndex = -1;
  el.dataset.price = String(price);
  el.dataset.side = side;
  const bar = span('ob-bar');
  const priceEl = span('ob-price');
  const priceText = document.createTextNode('');
  priceEl.append(priceText);
  const qtyEl = span('ob-qty');
  const qtyText = document.createTextNode('');
  qtyEl.append(qtyText);
  const totalEl = span('ob-total');
  const totalText = document.createTextNode('');
  totalEl.append(totalText);
  el.append(bar, priceEl, qtyEl, totalEl);
  return { el, bar, priceEl, priceText, ownEl: null, qtyEl, qtyText, totalText, qty: NaN, priceDec: -1, qtyDec: -1, cls: '', h: -1, barPct: -1, tip: '', tipOf: null, ownTitle: '' };
}

export class BookSideRows {
  private rows = new Map<number, RowEl>();
  private restEl: HTMLDivElement | null = null;

  constructor(readonly area: HTMLElement) {}

  draw(v: SideView): void {
    const keep = new Set<number>();
    for (const r of v.rows) keep.add(r.price);
    for (const [price, row] of this.rows) {
      if (!keep.has(price)) {
        row.el.remove();
        this.rows.delete(price);
      }
    }
    // The rows still shown keep their order (a side is sorted by price), so
    // only new prices are inserted; nothing already in place moves.
    const children = this.area.children;
    for (let i = 0; i < v.rows.length; i++) {
      const r = v.rows[i]!;
      let row = this.rows.get(r.price);
      if (!row) {
        row = newRow(r.price, v.side);
        this.rows.set(r.price, row);
      }
      if (children[i] !== row.el) this.area.insertBefore(row.el, children[i] ?? null);
      this.write(row, r, i, v);
    }
    this.drawRest(v.rest * v.rowH, v.rest > 0);
  }

  private write(row: RowEl, r: BookRow, i: number, v: SideView): void {
    const flash = v.flash(r.price, i);
    const cls = `ob-row ob-${v.side}${v.large[i] ? ' ob-large' : ''}${v.selected === r.price ? ' ob-selected' : ''}${flash ? ` ob-flash-${flash % 2}` : ''}`;
    if (row.cls !== cls) row.el.className = row.cls = cls;
    if (row.h !== v.rowH) {
      row.h = v.rowH;
      row.el.style.height = `${v.rowH}px`;
    }
    const value = r.price * r.qty;
    const pct = depthBarPct(value, v.maxValue);
    if (row.barPct !== pct) {
      row.barPct = pct;
      row.bar.style.width = `${pct}%`;
    }
    if (row.priceDec !== v.priceDecimals) row.priceText.data = fixedEnUs(r.price, v.priceDecimals);
    const figures = row.qty !== r.qty || row.qtyDec !== v.qtyDecimals || row.priceDec !== v.priceDecimals;
    row.priceDec = v.priceDecimals;
    if (figures) {
      row.qty = r.qty;
      row.qtyDec = v.qtyDecimals;
      const qty = fixedEnUs(r.qty, v.qtyDecimals);
      const total = fixedEnUs(value, 2);
      if (row.qtyText.data !== qty) row.qtyText.data = qty;
      if (row.totalText.data !== total) row.totalText.data = total;
    }
    if (figures || row.tipOf !== v.tooltip) {
      row.tipOf = v.tooltip;
      const tip = v.tooltip(row.qtyText.data, row.totalText.data);
      if (row.tip !== tip) {
        row.tip = tip;
        row.qtyEl.title = tip;
      }
    }
    const own = v.own(r.price);
    if (own && !row.ownEl) {
      row.ownEl = span('ob-own');
      row.priceEl.insertBefore(row.ownEl, row.priceText);
      row.ownTitle = '';
    } else if (!own && row.ownEl) {
      row.ownEl.remove();
      row.ownEl = null;
    }
    if (row.ownEl && row.ownTitle !== v.ownTitle) {
      row.ownTitle = v.ownTitle;
      row.ownEl.title = v.ownTitle;
      row.ownEl.setAttribute('aria-label', v.ownTitle);
    }
  }

  /** The empty block standing for the rows not put in the page, last in the area. */
  private drawRest(height: number, shown: boolean): void {
    if (!shown) {
      this.restEl?.remove();
      this.restEl = null;
      return;
    }
    if (!this.restEl) {
      this.restEl = document.createElement('div');
      this.restEl.className = 'ob-rest';
      this.restEl.setAttribute('aria-hidden', 'true');
    }
    const h = `${height}px`;
    if (this.restEl.style.height !== h) this.restEl.style.height = h;
    if (this.area.lastChild !== this.restEl) this.area.append(this.restEl);
  }
}
