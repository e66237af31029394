// Order rows, their status mapping, the history rebuilt from fills, and the
// panel's small functions (times, fill bars, export text).
import type { WsFill } from '../holdings/types';
import { plainText, toDecimal, toNumber, ZERO } from '../../core/numbers/decimal';

export interface WsOrderUpdate {
  symbol: string;
  orderId: string;
  side: string;
  orderType: string;
  price: string;
  origQty: string;
  executedQty: string;
  status: string;
  transactTime: number;
  cumulativeQuoteQty: string;
  updateTime: number;
}

export type OrderStatus = 'NEW' | 'PARTIALLY_FILLED' | 'FILLED' | 'CANCELED' | 'REJECTED' | 'EXPIRED';

export interface OrderRow {
  orderId: string;
  symbol: string;
  side: 'BUY' | 'SELL';
  type: '' | 'LIMIT' | 'MARKET';
  price: number;
  origQty: number;
  executedQty: number;
  cumulativeQuoteQty: number;
  status: OrderStatus;
  transactTime: number;
  updateTime: number;
}

export type HistoryRange = '24h' | '7d' | '30d';
export const HISTORY_RANGES: Record<HistoryRange, number> = { '24h': 86400000, '7d': 604800000, '30d': 2592000000 };
export const RANGE_ORDER: HistoryRange[] = ['24h', '7d', '30d'];

const FINAL = new Set<OrderStatus>(['FILLED', 'CANCELED', 'REJECTED', 'EXPIRED']);
export const isOpenStatus = (s: OrderStatus) => s === 'NEW' || s === 'PARTIALLY_FILLED';
export const isFinalStatus = (s: OrderStatus) => FINAL.has(s);

const upper = (v: unknown) => (typeof v === 'string' ? v.trim().toUpperCase() : '');
const numOf = (v: unknown) => {
  const n = typeof v === 'number' ? v : typeof v === 'string' && v.trim() !== '' ? Number(v) : NaN;
  return Number.isFinite(n) ? n : 0;
};

export function statusOf(raw: unknown): OrderStatus {
  const s = upper(raw);
  // The private stream names a cancel after a partial fill PARTIALLY_CANCELED:
  // the order is over, and must not come back to the open list.
  if (s === 'PARTIALLY_CANCELED') return 'CANCELED';
  return s === 'PARTIALLY_FILLED' || FINAL.has(s as OrderStatus) ? (s as OrderStatus) : 'NEW';
}

export function toOrderRow(u: Partial<WsOrderUpdate>): OrderRow {
  const type = upper(u.orderType);
  const transactTime = typeof u.transactTime === 'number' && Number.isFinite(u.transactTime) ? u.transactTime : 0;
  const update = typeof u.updateTime === 'number' && Number.isFinite(u.updateTime) ? u.updateTime : 0;
  return {
    orderId: u.orderId == null ? '' : String(u.orderId),
    symbol: typeof u.symbol === 'string' ? u.symbol.toUpperCase() : '',
    side: upper(u.side) === 'SELL' ? 'SELL' : 'BUY',
    type: type === 'LIMIT' || type === 'MARKET' ? type : '',
    price: numOf(u.price),
    origQty: numOf(u.origQty),
    executedQty: numOf(u.executedQty),
    cumulativeQuoteQty: numOf(u.cumulativeQuoteQty),
    status: statusOf(u.status),
    transactTime,
    updateTime: update !== 0 ? update : transactTime,
  };
}

export const rowTime = (r: OrderRow) => (r.transactTime !== 0 ? r.transactTime : r.updateTime);

export function sortRows(rows: OrderRow[]): OrderRow[] {
  return [...rows].sort((a, b) => rowTime(b) - rowTime(a));
}

export interface OrderLists {
  openOrders: OrderRow[];
  historyOrders: OrderRow[];
}

/** Applies one "ws:order"; answers the new lists and whether the history must be saved. */
export function applyUpdate(lists: OrderLists, update: Partial<WsOrderUpdate>): (OrderLists & { save: boolean }) | null {
  const row = toOrderRow(update);
  if (!row.orderId || !row.symbol) return null;
  if (isOpenStatus(row.status)) {
    return {
      openOrders: sortRows([...lists.openOrders.filter((o) => o.orderId !== row.orderId), row]),
      historyOrders: lists.historyOrders.filter((o) => o.orderId !== row.orderId),
      save: false,
    };
  }
  return {
    openOrders: lists.openOrders.filter((o) => o.orderId !== row.orderId),
    historyOrders: sortRows([row, ...lists.historyOrders.filter((o) => o.orderId !== row.orderId)]),
    save: true,
  };
}

/** Moves an order out of the open list as cancelled (the panel's own cancellation). */
export function markCanceled(lists: OrderLists, orderId: string, now: number): OrderLists | null {
  const found = lists.openOrders.find((o) => o.orderId === orderId);
  if (!found) return null;
  return {
    openOrders: lists.openOrders.filter((o) => o.orderId !== orderId),
    historyOrders: sortRows([
      { ...found, status: 'CANCELED', updateTime: now },
      ...lists.historyOrders.filter((o) => o.orderId !== orderId),
    ]),
  };
}

/** The pairs of a history rebuild: the filter alone, else favourites then held pairs. */
export function historyPairs(
  filter: string | null,
  favorites: string[],
  balances: Record<string, { free: number; locked: number }>,
): string[] {
  if (filter) return [filter.toUpperCase()];
  const out: string[] = [];
  const add = (p: string) => {
    const u = p.toUpperCase();
    if (!out.includes(u)) out.push(u);
  };
  favorites.forEach(add);
  for (const [asset, b] of Object.entries(balances)) {
    if (asset !== 'USDT' && b.free + b.locked > 0) add(`${asset}USDT`);
  }
  return out;
}

/**
 * One history row per order from a pair's fills. Side and price come from
 * each order's own first fill: an answer holds the fills of many orders.
 */
export function groupFills(pair: string, fills: WsFill[]): OrderRow[] {
  const groups = new Map<string, WsFill[]>();
  for (const f of fills) {
    const id = f?.orderId == null ? '' : String(f.orderId);
    let g = groups.get(id);
    if (!g) groups.set(id, (g = []));
    g.push(f);
  }
  const rows: OrderRow[] = [];
  for (const [orderId, group] of groups) {
    const first = group[0]!;
    // Summed in decimal: 0.1 + 0.2 fills make an order of 0.3, not 0.30000000000000004.
    let qty = ZERO;
    let quote = ZERO;
    let earliest = Infinity;
    let latest = -Infinity;
    for (const f of group) {
      const q = toDecimal(numOf(f.qty)) ?? ZERO;
      const p = toDecimal(numOf(f.price)) ?? ZERO;
      const qq = toDecimal(numOf(f.quoteQty)) ?? ZERO;
      qty = qty.plus(q);
      // The value at the fill's own price: a simulated buy reports the
      // quantity net of its fee while its quote amount includes the fee, so
      // that amount over the quantity would read above the price it filled at.
      quote = quote.plus(p.gt(0) ? q.times(p) : qq);
      const t = typeof f.time === 'number' && Number.isFinite(f.time) ? f.time : 0;
      earliest = Math.min(earliest, t);
      latest = Math.max(latest, t);
    }
    rows.push({
      orderId,
      symbol: pair.toUpperCase(),
      side: first.isBuyer === true ? 'BUY' : 'SELL',
      type: '',
      price: numOf(first.price),
      origQty: toNumber(qty),
      executedQty: toNumber(qty),
      cumulativeQuoteQty: toNumber(quote),
      status: 'FILLED',
      transactTime: Number.isFinite(earliest) ? earliest : 0,
      updateTime: Number.isFinite(latest) ? latest : 0,
    });
  }
  return rows;
}

/** Completes grouped rows with what the store knows of the same orders. */
export function mergeKnown(rows: OrderRow[], known: OrderRow[]): OrderRow[] {
  const byId = new Map<string, OrderRow>();
  for (const k of known) if (!byId.has(k.orderId)) byId.set(k.orderId, k);
  return rows.map((r) => {
    const k = byId.get(r.orderId);
    if (!k) return { ...r, price: averageFillPrice(r) };
    return {
      ...r,
      type: k.type || r.type,
      status: isOpenStatus(k.status) ? r.status : k.status,
      price: k.type ? k.price : r.price,
    };
  });
}

export function keepRange(rows: OrderRow[], start: number): OrderRow[] {
  return sortRows(rows.filter((r) => rowTime(r) >= start));
}

/** Significant digits an average price keeps: all a number holds exactly. */
const AVERAGE_DIGITS = 15;

export function averageFillPrice(r: OrderRow): number {
  if (!(r.cumulativeQuoteQty > 0 && r.executedQty > 0)) return r.price;
  const quote = toDecimal(r.cumulativeQuoteQty);
  const qty = toDecimal(r.executedQty);
  return quote && qty ? toNumber(quote.div(qty).prec(AVERAGE_DIGITS)) : r.price;
}

/** A figure as plain decimal text (no float noise, no exponent). */
const figureText = (n: number) => {
  const v = toDecimal(n);
  return v ? plainText(v) : '0';
};

export function filledPct(r: OrderRow): number {
  return r.origQty <= 0 ? 0 : Math.min(100, (r.executedQty / r.origQty) * 100);
}

const p2 = (n: number) => String(n).padStart(2, '0');

export function timeText(t: number, now: number): string {
  const d = new Date(t);
  const n = new Date(now);
  if (d.getFullYear() === n.getFullYear() && d.getMonth() === n.getMonth() && d.getDate() === n.getDate()) {
    return `${p2(d.getHours())}:${p2(d.getMinutes())}:${p2(d.getSeconds())}`;
  }
  if (now - t < 7 * 86400000) return `${p2(d.getDate())}/${p2(d.getMonth() + 1)} ${p2(d.getHours())}:${p2(d.getMinutes())}`;
  return `${p2(d.getDate())}/${p2(d.getMonth() + 1)}/${p2(d.getFullYear() % 100)}`;
}

export const STATUS_KEYS: Record<OrderStatus, string> = {
  NEW: 'new',
  PARTIALLY_FILLED: 'partiallyFilled',
  FILLED: 'filled',
  CANCELED: 'canceled',
  REJECTED: 'rejected',
  EXPIRED: 'expired',
};

/** Tab-separated history: a header of column texts, then one line per row. */
export function historyTsv(rows: OrderRow[], now: number, t: (key: string) => string): string {
  const head = ['date', 'pair', 'side', 'type', 'price', 'qty', 'status'].map((c) => t(`orders.columns.${c}`));
  const lines = rows.map((r) =>
    [
      timeText(rowTime(r), now),
      r.symbol,
      t(r.side === 'SELL' ? 'orders.side.sell' : 'orders.side.buy'),
      r.type || '—',
      figureText(averageFillPrice(r)),
      figureText(r.executedQty),
      t(`orders.status.${STATUS_KEYS[r.status]}`),
    ].join('\t'),
  );
  return [head.join('\t'), ...lines].join('\n');
}

/** Open orders per pair, most first, for the footer. */
export function countByPair(rows: OrderRow[]): Array<{ symbol: string; count: number }> {
  const m = new Map<string, number>();
  for (const r of rows) m.set(r.symbol, (m.get(r.symbol) ?? 0) + 1);
  return [...m.entries()].map(([symbol, count]) => ({ symbol, count })).sort((a, b) => b.count - a.count);
}

/** The stored history: a list of rows with every field of the row. */
export function readStoredRows(v: unknown): OrderRow[] {
  if (!Array.isArray(v)) return [];
  return sortRows(
    v
      .filter((r): r is Record<string, unknown> => typeof r === 'object' && r !== null)
      .map((r) =>
        toOrderRow({
          ...r,
          orderType: typeof r.type === 'string' ? r.type : (r.orderType as string),
          price: String(r.price ?? ''),
          origQty: String(r.origQty ?? ''),
          executedQty: String(r.executedQty ?? ''),
          cumulativeQuoteQty: String(r.cumulativeQuoteQty ?? ''),
        } as Partial<WsOrderUpdate>),
      )
      .filter((r) => r.orderId !== '' && r.symbol !== ''),
  );
}
