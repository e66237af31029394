// Live market data of the pairs in use, and the chart's candle history cache.
// Only `market_state` (the chart interval) and `kline_history` are stored.
import { create } from 'zustand';
import { writeKey } from '../../core/persist/persist';
import { persistQueue } from '../../core/persist/persistQueue';
import { keyLifecycle } from '../../core/persist/storeLifecycle';
import { usePreferencesStore } from '../../core/prefs/preferencesStore';
import { foldTrade, mergeHistory, mergeLiveKline, prependTrade, pruneHistory, touchOrder } from './candles';
import { DEFAULT_INTERVAL } from './intervals';
import { lastPriceFrom, type PriceSeen } from './queries';
import { num, type BookTop, type DepthSnapshot, type Kline, type PublicTrade, type WsTicker } from './types';

export interface DayOpen {
  day: number;
  price: number;
}

export interface HistoryRecord {
  entries: Record<string, Kline[]>;
  order: string[];
  exhausted: Record<string, boolean>;
}

export interface MarketData {
  tickers24h: Record<string, WsTicker>;
  dayOpen: Record<string, DayOpen>;
  bookTickers: Record<string, BookTop>;
  depth: Record<string, DepthSnapshot>;
  klines: Record<string, readonly Kline[]>;
  history: Record<string, Kline[]>;
  historyExhausted: Record<string, boolean>;
  historyOrder: string[];
  trades: Record<string, PublicTrade[]>;
  klineInterval: string;
  lastPrice: Record<string, number>;
  /** Receive order of each pair's trade, book and ticker prices (the newest one is the price). */
  priceSeen: Record<string, PriceSeen>;
}

export interface MarketState extends MarketData {
  hydrate(): Promise<void>;
  setTicker24h(pair: string, ticker: WsTicker): void;
  setDayOpen(pair: string, day: number, price: number): void;
  setBookTicker(pair: string, top: BookTop): void;
  setDepth(pair: string, snapshot: DepthSnapshot): void;
  appendKline(pair: string, wsInterval: string, kline: Kline): void;
  appendTrade(pair: string, trade: PublicTrade): void;
  clearLiveKlines(key: string): void;
  setKlineInterval(wsInterval: string): void;
  seedHistory(key: string, list: Kline[]): void;
  prependHistory(key: string, list: Kline[]): void;
  markHistoryExhausted(key: string): void;
  clearHistory(key?: string): void;
  getLastPrice(pair: string): number | null;
}

export const HISTORY_FILE = 'history.json';

/** One save of the history file at a time; the newest value is saved last. */
export const historySaves = persistQueue<HistoryRecord>(async (record) => {
  if (!(await writeKey(HISTORY_FILE, 'kline_history', record))) {
    console.error('[market]', 'no se pudo guardar el histórico de velas');
  }
}, '[persistQueue]');

function tradesSize(): number {
  const v = usePreferencesStore.getState().tradesHistorySize;
  return typeof v === 'number' && Number.isFinite(v) && v > 0 ? v : 100;
}

function emptyData(): Omit<MarketData, 'klineInterval'> {
  return {
    tickers24h: {},
    dayOpen: {},
    bookTickers: {},
    depth: {},
    klines: {},
    history: {},
    historyExhausted: {},
    historyOrder: [],
    trades: {},
    lastPrice: {},
    priceSeen: {},
  };
}

// Receive order shared by every price source: a counter, so two updates in
// the same millisecond still have an order.
let priceOrder = 0;
function stamped(all: Record<string, PriceSeen>, pair: string, source: keyof PriceSeen): Record<string, PriceSeen> {
  return { ...all, [pair]: { ...all[pair], [source]: ++priceOrder } };
}

function isRecord(v: unknown): v is Record<string, unknown> {
  return typeof v === 'object' && v !== null && !Array.isArray(v);
}

export const useMarketStore = create<MarketState>()((set, get) => {
  // The chart interval (`market_state`) and the candle history cache
  // (`kline_history`) are two keys: a change before its key is read is
  // applied over what was stored, and nothing is saved before.
  const interval = keyLifecycle<MarketState>(
    { get, set },
    {
      file: 'settings.json',
      key: 'market_state',
      parse: (value) => {
        let found: string | null = null;
        if (isRecord(value)) {
          const v = value.klineInterval;
          if (typeof v === 'string' && v !== '') found = v;
        }
        if (!found) {
          const pref = usePreferencesStore.getState().defaultInterval;
          if (typeof pref === 'string' && pref !== '') found = pref;
        }
        return found ? { klineInterval: found } : {};
      },
      save: () => {
        void writeKey('settings.json', 'market_state', { klineInterval: get().klineInterval }).then((ok) => {
          if (!ok) console.error('[market]', 'no se pudo guardar el estado de mercado');
        });
      },
    },
  );
  const history = keyLifecycle<MarketState>(
    { get, set },
    {
      file: HISTORY_FILE,
      key: 'kline_history',
      parse: (value) => {
        const entries: Record<string, Kline[]> = {};
        const exhausted: Record<string, boolean> = {};
        if (!isRecord(value) || !isRecord(value.entries)) return { history: entries, historyExhausted: exhausted, historyOrder: [] };
        for (const [k, list] of Object.entries(value.entries)) {
          if (Array.isArray(list)) entries[k] = list.filter((c) => isRecord(c) && typeof c.openTime === 'number') as Kline[];
        }
        if (isRecord(value.exhausted)) {
          for (const [k, v] of Object.entries(value.exhausted)) if (v === true) exhausted[k] = true;
        }
        const order = Array.isArray(value.order)
          ? value.order.filter((k): k is string => typeof k === 'string')
          : Object.keys(entries);
        return { history: entries, historyExhausted: exhausted, historyOrder: order };
      },
      save: () => {
        const s = get();
        historySaves.push({ entries: s.history, order: s.historyOrder, exhausted: s.historyExhausted });
      },
    },
  );

  const storeHistory = (key: string, list: Kline[], seed: boolean) => {
    history.change((s) => {
      const merged = mergeHistory(seed ? [] : (s.history[key] ?? []), list);
      const order = touchOrder(s.historyOrder, key);
      return {
        history: pruneHistory({ ...s.history, [key]: merged }, order),
        historyOrder: order,
        ...(seed ? { historyExhausted: { ...s.historyExhausted, [key]: false } } : {}),
      };
    });
  };

  return {
    ...emptyData(),
    klineInterval: DEFAULT_INTERVAL,

    async hydrate() {
      if ((await interval.load()) === 'failed') console.error('[market]', 'no se pudo cargar el estado de mercado');
      if ((await history.load()) === 'failed') console.error('[market]', 'no se pudo cargar el histórico de velas');
    },

    setTicker24h(pair, ticker) {
      set((s) => ({
        tickers24h: { ...s.tickers24h, [pair]: ticker },
        // A poll that repeats the last price brings no news: it must not
        // win over a book or trade seen since.
        ...(s.tickers24h[pair]?.lastPrice !== ticker.lastPrice ? { priceSeen: stamped(s.priceSeen, pair, 'ticker') } : {}),
      }));
    },
    setDayOpen(pair, day, price) {
      set((s) => ({ dayOpen: { ...s.dayOpen, [pair]: { day, price } } }));
    },
    setBookTicker(pair, top) {
      set((s) => {
        const prev = s.bookTickers[pair];
        // Only a moved best bid or ask is news; a change of size alone keeps the price's source.
        const moved = !prev || prev.bidPrice !== top.bidPrice || prev.askPrice !== top.askPrice;
        return { bookTickers: { ...s.bookTickers, [pair]: top }, ...(moved ? { priceSeen: stamped(s.priceSeen, pair, 'book') } : {}) };
      });
    },
    setDepth(pair, snapshot) {
      set((s) => ({ depth: { ...s.depth, [pair]: snapshot } }));
    },
    appendKline(pair, wsInterval, kline) {
      const key = `${pair}:${wsInterval}`;
      const list = get().klines[key] ?? [];
      const next = mergeLiveKline(list, kline);
      if (next === list) return;
      set((s) => ({ klines: { ...s.klines, [key]: next } }));
    },
    appendTrade(pair, trade) {
      const s = get();
      const patch: Partial<MarketData> = {
        trades: { ...s.trades, [pair]: prependTrade(s.trades[pair] ?? [], trade, tradesSize()) },
      };
      const p = num(trade.price);
      if (Number.isFinite(p) && p > 0) {
        patch.lastPrice = { ...s.lastPrice, [pair]: p };
        patch.priceSeen = stamped(s.priceSeen, pair, 'trade');
      }
      const prefix = `${pair}:`;
      let klines: Record<string, readonly Kline[]> | null = null;
      for (const [key, list] of Object.entries(s.klines)) {
        if (!key.startsWith(prefix)) continue;
        const next = foldTrade(list, key.slice(prefix.length), trade);
        if (next !== list) {
          klines ??= { ...s.klines };
          klines[key] = next;
        }
      }
      if (klines) patch.klines = klines;
      set(patch);
    },
    clearLiveKlines(key) {
      if (!(key in get().klines)) return;
      set((s) => {
        const klines = { ...s.klines };
        delete klines[key];
        return { klines };
      });
    },
    setKlineInterval(wsInterval) {
      if (!wsInterval || wsInterval === get().klineInterval) return;
      interval.change(() => ({ klineInterval: wsInterval }));
    },
    seedHistory(key, list) {
      storeHistory(key, list, true);
    },
    prependHistory(key, list) {
      storeHistory(key, list, false);
    },
    markHistoryExhausted(key) {
      history.change((s) => ({ historyExhausted: { ...s.historyExhausted, [key]: true } }));
    },
    clearHistory(key) {
      history.change((s) => {
        if (key === undefined) return { history: {}, historyOrder: [], historyExhausted: {} };
        const kept = { ...s.history };
        delete kept[key];
        const historyExhausted = { ...s.historyExhausted };
        delete historyExhausted[key];
        return { history: kept, historyExhausted, historyOrder: s.historyOrder.filter((k) => k !== key) };
      });
    },
    getLastPrice(pair) {
      return lastPriceFrom(get(), pair);
    },
  };
});

/** Price of a pair from the current market state (see `lastPriceFrom`). */
export function lastPriceOf(pair: string): number | null {
  return lastPriceFrom(useMarketStore.getState(), pair);
}

/** Resets live data and history (tests). */
export function resetMarketStoreForTests(): void {
  useMarketStore.setState({ ...emptyData(), klineInterval: DEFAULT_INTERVAL });
}
