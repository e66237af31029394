// Open orders and the order history. Open orders come from
// `api_get_open_orders` and the "ws:order" events; the history is rebuilt
// from the user's fills and persisted under `orders_state`.
import { create } from 'zustand';
import { useHoldingsStore } from '../holdings/holdingsStore';
import type { WsFill } from '../holdings/types';
import { invoke } from '../lib/ipc';
import { readKey, writeKey } from '../shell/persist';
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
  type OrderLists,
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
  loadOpenOrders(opts?: { force?: boolean }): Promise<void>;
  loadHistory(): Promise<void>;
  applyOrderUpdate(update: WsOrderUpdate): void;
  cancelOrder(pair: string, orderId: string): Promise<void>;
  discardOpenOrders(pair: string): number;
  setHistoryRange(range: HistoryRange): void;
  setFilterSymbol(text: string | null): void;
}

const log = (message: string) => console.warn('[orders]', message);

let reloadOpen = false;
// The order events that arrived while an open-orders load was on its way
// (null while none runs). The answer may have been taken at the exchange
// before them: they are applied again on top of it, in their order, so an
// order placed or cancelled meanwhile is not lost to an older answer.
let eventsDuringLoad: WsOrderUpdate[] | null = null;

export const useOrdersStore = create<OrdersState>()((set, get) => {
  const persist = async () => {
    const { historyOrders, lastHistoryFetch, historyRange } = get();
    if (!(await writeKey('settings.json', ORDERS_KEY, { historyOrders, lastHistoryFetch, historyRange }))) {
      log('no se pudo guardar el historial de órdenes');
    }
  };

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
      const read = await readKey<Record<string, unknown>>('settings.json', ORDERS_KEY);
      if (read.kind !== 'value' || typeof read.value !== 'object' || read.value === null) {
        if (read.kind === 'failed') log('no se pudo cargar el historial de órdenes');
        set({ hydrated: true });
        return;
      }
      const v = read.value;
      set({
        historyOrders: readStoredRows(v.historyOrders),
        lastHistoryFetch: typeof v.lastHistoryFetch === 'number' && Number.isFinite(v.lastHistoryFetch) ? v.lastHistoryFetch : 0,
        historyRange: v.historyRange === '7d' || v.historyRange === '30d' ? v.historyRange : '24h',
        hydrated: true,
      });
    },

    async loadOpenOrders(opts = {}) {
      if (get().loadingOpen) {
        if (opts.force) reloadOpen = true;
        return;
      }
      set({ loadingOpen: true });
      const during: WsOrderUpdate[] = [];
      eventsDuringLoad = during;
      try {
        const answer = await invoke<WsOrderUpdate[]>('api_get_open_orders', { symbol: null });
        const rows = (Array.isArray(answer) ? answer : []).map(toOrderRow).filter((r) => r.orderId && r.symbol);
        let lists: OrderLists = { openOrders: sortRows(rows), historyOrders: get().historyOrders };
        for (const update of during) lists = applyUpdate(lists, update) ?? lists;
        set({ openOrders: lists.openOrders });
      } catch {
        log('no se pudieron cargar las órdenes abiertas');
      } finally {
        eventsDuringLoad = null;
        set({ loadingOpen: false });
      }
      if (reloadOpen) {
        reloadOpen = false;
        await get().loadOpenOrders();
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
        set({ historyOrders: keepRange(rows, start), lastHistoryFetch: now });
        await persist();
      } finally {
        set({ loadingHistory: false });
      }
    },

    applyOrderUpdate(update) {
      eventsDuringLoad?.push(update);
      const out = applyUpdate(get(), update);
      if (!out) return;
      set({ openOrders: out.openOrders, historyOrders: out.historyOrders });
      if (out.save) void persist();
    },

    async cancelOrder(pair, orderId) {
      await invoke('api_cancel_order', { symbol: pair, orderId });
      const out = markCanceled(get(), orderId, ordersClock.now());
      if (!out) return;
      set(out);
      await persist();
    },

    discardOpenOrders(pair) {
      const p = pair.trim().toUpperCase();
      const now = ordersClock.now();
      const moved = get().openOrders.filter((o) => o.symbol.toUpperCase() === p);
      if (moved.length === 0) return 0;
      const ids = new Set(moved.map((o) => o.orderId));
      set({
        openOrders: get().openOrders.filter((o) => !ids.has(o.orderId)),
        historyOrders: sortRows([
          ...moved.map((o) => ({ ...o, status: 'CANCELED' as const, updateTime: now })),
          ...get().historyOrders.filter((o) => !ids.has(o.orderId)),
        ]),
      });
      void persist();
      return moved.length;
    },

    setHistoryRange(range) {
      set({ historyRange: range });
      void persist();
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
  reloadOpen = false;
  eventsDuringLoad = null;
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
