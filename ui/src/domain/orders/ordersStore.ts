// Open orders and the order history. Open orders come from
// `api_get_open_orders` and the "ws:order" events; the history is rebuilt
// from the user's fills and persisted under `orders_state`.
import { create } from 'zustand';
import { useHoldingsStore } from '../holdings/holdingsStore';
import type { WsFill } from '../holdings/types';
import { invoke } from '../../core/bridge/ipc';
import { writeKey } from '../../core/persist/persist';
import { keyLifecycle, listLifecycle } from '../../core/persist/storeLifecycle';
import {
  applyUpdate,
  groupFills,
  historyPairs,
  HISTORY_RANGES,
  keepRange,
  markCanceled,
  mergeKnown,
  readStoredRows,
  sortRows,
  toOrderRow,
  type HistoryRange,
  type OrderRow,
  type WsOrderUpdate,
} from './ordersLogic';

export const ORDERS_KEY = 'orders_state';

/** Clock seam for tests. */
export const ordersClock = { now: () => Date.now() };

/** What the store reads of the market layer (favourites for the history rebuild). */
const links = { favorites: (): string[] => [] };
export function setOrdersMarketLinks(l: Partial<typeof links>): void {
  Object.assign(links, l);
}

export interface OrdersState {
  openOrders: OrderRow[];
  historyOrders: OrderRow[];
  loadingOpen: boolean;
  loadingHistory: boolean;
  lastHistoryFetch: number;
  historyRange: HistoryRange;
  filterSymbol: string | null;
  hydrated: boolean;
  hydrate(): Promise<void>;
  /** `force`: when a load runs, another one follows it (the answer may belong to the other mode). */
  /**
   * Reads the open orders. `force`: one asked for while a load runs runs
   * after it. `dropOnFailure`: a failed read empties the list (the account
   * mode changed, and the list held is the other mode's).
   */
  loadOpenOrders(opts?: { force?: boolean; dropOnFailure?: boolean }): Promise<void>;
  loadHistory(): Promise<void>;
  applyOrderUpdate(update: WsOrderUpdate): void;
  cancelOrder(pair: string, orderId: string): Promise<void>;
  discardOpenOrders(pair: string): number;
  setHistoryRange(range: HistoryRange): void;
  setFilterSymbol(text: string | null): void;
}

const log = (message: string) => console.warn('[orders]', message);

// A forced load asked for while one ran: run once it ends.
let reloadOpen: { dropOnFailure: boolean } | null = null;

export const useOrdersStore = create<OrdersState>()((set, get) => {
  const persist = async () => {
    const { historyOrders, lastHistoryFetch, historyRange } = get();
    if (!(await writeKey('settings.json', ORDERS_KEY, { historyOrders, lastHistoryFetch, historyRange }))) {
      log('no se pudo guardar el historial de órdenes');
    }
  };
  // The history is kept under ORDERS_KEY: a change before it is read is
  // applied over what was stored.
  const stored = keyLifecycle<OrdersState>(
    { get, set },
    {
      file: 'settings.json',
      key: ORDERS_KEY,
      parse: (value) => {
        const v = typeof value === 'object' && value !== null ? (value as Record<string, unknown>) : {};
        return {
          historyOrders: readStoredRows(v.historyOrders),
          lastHistoryFetch: typeof v.lastHistoryFetch === 'number' && Number.isFinite(v.lastHistoryFetch) ? v.lastHistoryFetch : 0,
          historyRange: v.historyRange === '7d' || v.historyRange === '30d' ? v.historyRange : '24h',
        };
      },
      save: () => void persist(),
    },
  );
  // The order events that arrive while an open-orders load is on its way:
  // the answer may have been taken at the exchange before them, so they are
  // applied again over it, in their order, and an order placed or cancelled
  // meanwhile is not lost to an older answer.
  const open = listLifecycle<OrdersState>({ get, set }, { apply: (op) => stored.change(op) });

  return {
    openOrders: [],
    historyOrders: [],
    loadingOpen: false,
    loadingHistory: false,
    lastHistoryFetch: 0,
    historyRange: '24h',
    filterSymbol: null,
    hydrated: false,

    async hydrate() {
      if ((await stored.load()) === 'failed') log('no se pudo cargar el historial de órdenes');
      set({ hydrated: true });
    },

    async loadOpenOrders(opts = {}) {
      if (get().loadingOpen) {
        if (opts.force) reloadOpen = { dropOnFailure: (reloadOpen?.dropOnFailure ?? false) || opts.dropOnFailure === true };
        return;
      }
      set({ loadingOpen: true });
      try {
        await open.load(async () => {
          let answer: WsOrderUpdate[];
          try {
            answer = await invoke<WsOrderUpdate[]>('api_get_open_orders', { symbol: null });
          } catch (e) {
            if (!opts.dropOnFailure) throw e;
            // The list held is another mode's: shown, its orders would pass
            // for this mode's. None is better than those; what arrived
            // meanwhile is applied over the empty list.
            log('no se pudieron cargar las órdenes abiertas');
            return { openOrders: [] };
          }
          const rows = (Array.isArray(answer) ? answer : []).map(toOrderRow).filter((r) => r.orderId && r.symbol);
          return { openOrders: sortRows(rows) };
        });
      } catch {
        log('no se pudieron cargar las órdenes abiertas');
      } finally {
        set({ loadingOpen: false });
      }
      const again = reloadOpen;
      if (again) {
        reloadOpen = null;
        await get().loadOpenOrders(again);
      }
    },

    async loadHistory() {
      if (get().loadingHistory) return;
      const now = ordersClock.now();
      const start = now - HISTORY_RANGES[get().historyRange];
      const pairs = historyPairs(get().filterSymbol, links.favorites(), useHoldingsStore.getState().balances);
      set({ loadingHistory: true });
      try {
        const known = [...get().openOrders, ...get().historyOrders];
        const rows: OrderRow[] = [];
        for (const symbol of pairs) {
          try {
            const fills = await invoke<WsFill[]>('api_get_my_trades', { symbol, startTime: start, endTime: null, limit: 500 });
            const list = (Array.isArray(fills) ? fills : []).map((f) => ({ ...f, symbol }));
            rows.push(...mergeKnown(groupFills(symbol, list), known));
          } catch {
            log(`no se pudieron cargar los fills de ${symbol}`);
          }
        }
        const historyOrders = keepRange(rows, start);
        stored.change(() => ({ historyOrders, lastHistoryFetch: now }));
      } finally {
        set({ loadingHistory: false });
      }
    },

    applyOrderUpdate(update) {
      open.change((s) => {
        const out = applyUpdate(s, update);
        return out && { openOrders: out.openOrders, historyOrders: out.historyOrders };
      });
    },

    async cancelOrder(pair, orderId) {
      await invoke('api_cancel_order', { symbol: pair, orderId });
      const now = ordersClock.now();
      open.change((s) => markCanceled(s, orderId, now));
    },

    discardOpenOrders(pair) {
      const p = pair.trim().toUpperCase();
      const now = ordersClock.now();
      const moved = get().openOrders.filter((o) => o.symbol.toUpperCase() === p);
      if (moved.length === 0) return 0;
      const ids = new Set(moved.map((o) => o.orderId));
      open.change((s) => ({
        openOrders: s.openOrders.filter((o) => !ids.has(o.orderId)),
        historyOrders: sortRows([
          ...moved.map((o) => ({ ...o, status: 'CANCELED' as const, updateTime: now })),
          ...s.historyOrders.filter((o) => !ids.has(o.orderId)),
        ]),
      }));
      return moved.length;
    },

    setHistoryRange(range) {
      stored.change(() => ({ historyRange: range }));
    },

    setFilterSymbol(text) {
      const v = (text ?? '').trim().toUpperCase();
      set({ filterSymbol: v === '' ? null : v });
    },
  };
});

// ---- queries ----------------------------------------------------------------

/** Distinct pairs of the open orders, leaving out those the predicate hides. */
export function openOrderPairs(hidden: (pair: string) => boolean = () => false): string[] {
  const out = new Set<string>();
  for (const o of useOrdersStore.getState().openOrders) {
    const p = o.symbol.toUpperCase();
    if (!hidden(p)) out.add(p);
  }
  return [...out];
}

export function openOrdersOfPair(pair: string): number {
  return useOrdersStore.getState().openOrders.filter((o) => o.symbol === pair).length;
}

export function resetOrdersForTests(): void {
  links.favorites = () => [];
  reloadOpen = null;
  useOrdersStore.setState({
    openOrders: [],
    historyOrders: [],
    loadingOpen: false,
    loadingHistory: false,
    lastHistoryFetch: 0,
    historyRange: '24h',
    filterSymbol: null,
    hydrated: false,
  });
}
