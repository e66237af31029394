// The rows of one side of the order book, written to the side's area outside
// React's render. A book arrives several times a second and most of its shown
// levels change each time; drawn as components, every update made a props
// object, an element and a fiber per row, and a new fiber per new price. Here
// each price keeps its element for as long as it is shown (as a row keyed by
// its price would), a row that leaves is kept for the next new price, and an
// update writes only the attributes and texts that changed. The area holds
// nothing else, so React never touches these nodes.
import { DueCalls } from '../../core/components/liveDom';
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
  /** The row's flash number, 0 when it does not flash. */
  flash(price: number, index: number): number;
  /** When a flash this drawing starts ends (performance clock). */
  flashEnd: number;
  rowH: number;
  tooltip(qty: string, value: string): string;
  ownTitle: string;
}

interface RowEl {
  side: Side;
  el: HTMLDivElement;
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
  flash: number;
  /** The last flash the row ended: it is not shown again. */
  flashDone: number;
  large: boolean;
  selected: boolean;
  h: number;
  barPct: number;
  /** The quantity's tooltip no longer matches the figures. */
  tipStale: boolean;
  ownTitle: string;
  /** Ends the row's flash (made once per row). */
  end: () => void;
}

function span(cls: string): HTMLSpanElement {
  const s = document.createElement('span');
  s.className = cls;
  return s;
}

function newRow(side: Side): RowEl {
  const el = document.createElement('div');
  el.setAttribute('role', 'button');
  el.tabIndex = -1;
  el.dataset.side = side;
  const priceEl = span('ob-price');
  const priceText = document.createTextNode('');
  priceEl.append(priceText);
  const qtyEl = span('ob-qty');
  const qtyText = document.createTextNode('');
  qtyEl.append(qtyText);
  const totalEl = span('ob-total');
  const totalText = document.createTextNode('');
  totalEl.append(totalText);
  el.append(priceEl, qtyEl, totalEl);
  const row: RowEl = { side, el, priceEl, priceText, ownEl: null, qtyEl, qtyText, totalText, qty: NaN, priceDec: -1, qtyDec: -1, flash: -1, flashDone: 0, large: false, selected: false, h: -1, barPct: -1, tipStale: true, ownTitle: '', end: () => endFlash(row) };
  return row;
}

function rowClass(row: RowEl): string {
  return `ob-row ob-${row.side}${row.large ? ' ob-large' : ''}${row.selected ? ' ob-selected' : ''}${row.flash ? ' ob-flash' : ''}`;
}

/** The ends of the rows' flashes, both sides' in the same tasks. */
const flashEnds = new DueCalls();

/**
 * Takes the row's tint off. A later flash of the row replaced this call (the
 * row is its key), so the flash it ends is the row's latest.
 */
function endFlash(row: RowEl): void {
  if (!row.flash) return;
  row.flashDone = row.flash;
  row.flash = 0;
  row.el.className = rowClass(row);
}

/** A row out of the page (one that was not flashing) made ready for another price. */
function reuseRow(row: RowEl, price: number): void {
  row.el.dataset.price = String(price);
  row.qty = NaN;
  row.priceDec = -1;
  row.qtyDec = -1;
  row.flashDone = 0;
}

// Enough for a book whose levels all move at once: a side draws at most its
// rows in view and ROWS_AHEAD more.
const SPARE_ROWS = 64;

export class BookSideRows {
  private rows = new Map<number, RowEl>();
  /** Rows taken out of the page, kept for the next new prices. */
  private spare: RowEl[] = [];
  private restEl: HTMLDivElement | null = null;
  /** The row under the pointer, whose tooltip follows its figures. */
  private pointed: RowEl | null = null;
  private tooltip: SideView['tooltip'] | null = null;

  constructor(readonly area: HTMLElement) {}

  /**
   * The pointer came over `target`. A row's tooltip is written when the
   * pointer reaches it (before the tooltip can show) and while it stays:
   * written for every row on every book, it cost two texts per changed row
   * that nobody reads.
   */
  point(target: EventTarget | null): void {
    const el = target instanceof Element ? target.closest<HTMLElement>('.ob-row') : null;
    const row = el ? this.rows.get(Number(el.dataset.price)) : undefined;
    this.pointed = row && row.el === el ? row : null;
    if (this.pointed?.tipStale) this.writeTip(this.pointed);
  }

  private writeTip(row: RowEl): void {
    if (!this.tooltip) return;
    row.tipStale = false;
    const tip = this.tooltip(row.qtyText.data, row.totalText.data);
    if (row.qtyEl.title !== tip) row.qtyEl.title = tip;
  }

  draw(v: SideView): void {
    if (this.tooltip !== v.tooltip) {
      // Another language: every tooltip is written again when pointed at.
      this.tooltip = v.tooltip;
      for (const row of this.rows.values()) row.tipStale = true;
      for (const row of this.spare) row.tipStale = true;
    }
    const keep = new Set<number>();
    for (const r of v.rows) keep.add(r.price);
    for (const [price, row] of this.rows) {
      if (!keep.has(price)) {
        row.el.remove();
        this.rows.delete(price);
        if (row === this.pointed) this.pointed = null;
        // A flashing row is not kept: its tint belongs to the price that
        // left, until its end comes.
        if (row.flash === 0 && this.spare.length < SPARE_ROWS) this.spare.push(row);
      }
    }
    // The rows still shown keep their order (a side is sorted by price), so
    // only new prices are inserted; nothing already in place moves.
    const children = this.area.children;
    for (let i = 0; i < v.rows.length; i++) {
      const r = v.rows[i]!;
      let row = this.rows.get(r.price);
      if (!row) {
        row = this.spare.pop() ?? newRow(v.side);
        reuseRow(row, r.price);
        this.rows.set(r.price, row);
      }
      if (children[i] !== row.el) this.area.insertBefore(row.el, children[i] ?? null);
      this.write(row, r, i, v);
    }
    this.drawRest(v.rest * v.rowH, v.rest > 0);
  }

  private write(row: RowEl, r: BookRow, i: number, v: SideView): void {
    let flash = v.flash(r.price, i);
    // A flash the row has ended stays ended (the price's last change is
    // still the latest until the next update).
    if (flash === row.flashDone) flash = 0;
    const large = v.large[i] === true;
    const selected = v.selected === r.price;
    if (row.flash !== flash || row.large !== large || row.selected !== selected) {
      const started = flash !== 0 && flash !== row.flash;
      row.flash = flash;
      row.large = large;
      row.selected = selected;
      row.el.className = rowClass(row);
      if (started) flashEnds.set(row, v.flashEnd, row.end);
    }
    if (row.h !== v.rowH) {
      row.h = v.rowH;
      row.el.style.height = `${v.rowH}px`;
    }
    const value = r.price * r.qty;
    const pct = depthBarPct(value, v.maxValue);
    if (row.barPct !== pct) {
      row.barPct = pct;
      // The depth bar is the row's background image, sized to the level's share.
      row.el.style.backgroundSize = `${pct}% calc(100% - 2px)`;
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
      row.tipStale = true;
      if (row === this.pointed) this.writeTip(row);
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
