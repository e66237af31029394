// Live market data of the pairs in use, and the chart's candle history cache.
// Only `market_state` (the chart interval) and `kline_history` are stored.
import { create } from 'zustand';
import { writeKey } from '../../core/persist/persist';
import { persistQueue } from '../../core/persist/persistQueue';
import { keyLifecycle } from '../../core/persist/storeLifecycle';
import { usePreferencesStore } from '../../core/prefs/preferencesStore';
import { mergeHistory, pruneHistory, touchOrder } from './candles';
import { DEFAULT_INTERVAL } from './intervals';
import { forgetChannel, MarketPushes, type DataChannel } from './marketPushes';
import type { PriceSeen } from './queries';
import type { BookTop, DepthSnapshot, Kline, PublicTrade, WsTicker } from './types';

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
// the same millisecond still have an order. Pushes take theirs when they
// arrive, not when they are applied.
let priceOrder = 0;
const nextOrder = () => ++priceOrder;
function stamped(all: Record<string, PriceSeen>, pair: string, source: keyof PriceSeen): Record<string, PriceSeen> {
  return { ...all, [pair]: { ...all[pair], [source]: nextOrder() } };
}

// Public market pushes received and not yet applied (see marketPushes.ts).
// They are applied in one change at the end of the current task (a
// microtask, so a hidden page applies them too), and before anything else
// reads or changes the market store through its actions, or any other
// backend event is handled: nothing sees them out of receive order.
const pushes = new MarketPushes();
let flushQueued = false;
let pushedPriceListeners: ReadonlyArray<(pair: string) => void> = [];

function queueFlush(): void {
  if (flushQueued) return;
  flushQueued = true;
  queueMicrotask(() => {
    flushQueued = false;
    flushMarketPushes();
  });
}

/** Applies the held market pushes now, in one change of the store. */
export function flushMarketPushes(): void {
  if (pushes.empty) return;
  try {
    useMarketStore.setState((s) => pushes.take(s, tradesSize()));
  } catch (e) {
    // The pushes are applied; a subscriber failed while drawing them.
    console.error('[market]', 'error al aplicar los datos de mercado recibidos', e);
  }
}

function pricePushed(pair: string): void {
  const listeners = pushedPriceListeners;
  for (let i = 0; i < listeners.length; i++) listeners[i]!(pair);
}

// Pairs whose channel the page closed, by channel: their pushes still on the
// way (the backend leaves a channel after answering) are dropped until the
// channel is opened again.
const closedChannels: Record<DataChannel, Set<string>> = { depth: new Set(), trades: new Set(), ticker: new Set() };

/** The page asks for the pair's channel again: its pushes count from now on. */
export function channelOpening(kind: DataChannel, pair: string): void {
  closedChannels[kind].delete(pair);
}

/** The page leaves the pair's channel: what the store holds of it goes, and its late pushes are dropped. */
export function channelClosed(kind: DataChannel, pair: string): void {
  closedChannels[kind].add(pair);
  flushMarketPushes();
  useMarketStore.setState((s) => forgetChannel(s, kind, pair));
}

const closed = (kind: DataChannel, pair: string) => closedChannels[kind].has(pair);

/** A best bid/ask from the stream, applied at the end of its batch. */
export function receiveBookTicker(pair: string, bidPrice: string, bidQty: string, askPrice: string, askQty: string): void {
  if (closed('ticker', pair)) return;
  const moved = pushes.top(pair, bidPrice, bidQty, askPrice, askQty, useMarketStore.getState().bookTickers[pair], nextOrder);
  queueFlush();
  if (moved) pricePushed(pair);
}

/** A book snapshot from the stream, applied at the end of its batch. */
export function receiveDepth(pair: string, snapshot: DepthSnapshot): void {
  if (closed('depth', pair)) return;
  pushes.book(pair, snapshot);
  queueFlush();
}

/** A live candle from the stream, applied at the end of its batch. */
export function receiveKline(pair: string, wsInterval: string, kline: Kline): void {
  pushes.kline(pair, wsInterval, kline);
  queueFlush();
}

/** A public trade from the stream, applied at the end of its batch. */
export function receiveTrade(pair: string, trade: PublicTrade): void {
  if (closed('trades', pair)) return;
  const priced = pushes.trade(pair, trade, nextOrder);
  queueFlush();
  if (priced) pricePushed(pair);
}

/**
 * Called with the pair after each pushed price (a moved best bid/ask, a
 * priced trade) as it arrives, before it is applied: for what must see every
 * price, not only each batch's last. `lastPriceOf` gives that price.
 */
export function onPushedPrice(cb: (pair: string) => void): () => void {
  const entry = (pair: string) => cb(pair);
  pushedPriceListeners = [...pushedPriceListeners, entry];
  return () => {
    pushedPriceListeners = pushedPriceListeners.filter((l) => l !== entry);
  };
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
    flushMarketPushes();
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
      flushMarketPushes();
      set((s) => ({
        tickers24h: { ...s.tickers24h, [pair]: ticker },
        // A poll that repeats the last price brings no news: it must not
        // win over a book or trade seen since.
        ...(s.tickers24h[pair]?.lastPrice !== ticker.lastPrice ? { priceSeen: stamped(s.priceSeen, pair, 'ticker') } : {}),
      }));
    },
    setDayOpen(pair, day, price) {
      flushMarketPushes();
      set((s) => ({ dayOpen: { ...s.dayOpen, [pair]: { day, price } } }));
    },
    setBookTicker(pair, top) {
      receiveBookTicker(pair, top.bidPrice, top.bidQty, top.askPrice, top.askQty);
      flushMarketPushes();
    },
    setDepth(pair, snapshot) {
      receiveDepth(pair, snapshot);
      flushMarketPushes();
    },
    appendKline(pair, wsInterval, kline) {
      receiveKline(pair, wsInterval, kline);
      flushMarketPushes();
    },
    appendTrade(pair, trade) {
      receiveTrade(pair, trade);
      flushMarketPushes();
    },
    clearLiveKlines(key) {
      flushMarketPushes();
      if (!(key in get().klines)) return;
      set((s) => {
        const klines = { ...s.klines };
        delete klines[key];
        return { klines };
      });
    },
    setKlineInterval(wsInterval) {
      flushMarketPushes();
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
      flushMarketPushes();
      history.change((s) => ({ historyExhausted: { ...s.historyExhausted, [key]: true } }));
    },
    clearHistory(key) {
      flushMarketPushes();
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
      return pushes.priceOf(get(), pair);
    },
  };
});

/**
 * Price of a pair from the current market state (see `lastPriceFrom`), with
 * the pushes received and not yet applied. Changes nothing: selectors use it.
 */
export function lastPriceOf(pair: string): number | null {
  return pushes.priceOf(useMarketStore.getState(), pair);
}

/** Resets live data and history (tests). */
export function resetMarketStoreForTests(): void {
  pushes.clear();
  for (const set of Object.values(closedChannels)) set.clear();
  useMarketStore.setState({ ...emptyData(), klineInterval: DEFAULT_INTERVAL });
}
