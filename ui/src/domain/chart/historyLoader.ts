// Loads a chart view's candles through the history cache: the first load of
// a pair and interval, and older pages as the user scrolls left. An answer
// for a view that is no longer shown is dropped. The candles handed back
// carry the view's live candles on top of the history. A view's live candles
// are dropped when it is left and again when it is shown: the ones kept from
// an earlier visit (trades folded into a stale candle) would show as current.
import { errorText } from '../../core/bridge/ipc';
import { intervalEntry } from '../market/intervals';
import type { MarketState } from '../market/marketStore';
import type { Kline } from '../market/types';
import { candlesMeet, olderPageRequest, withLiveCandles } from './chartMath';

export type LoadResult =
  | { kind: 'shown'; candles: Kline[] }
  | { kind: 'dropped' }
  | { kind: 'error'; message: string };

export type PageResult =
  | { kind: 'none' }
  | { kind: 'exhausted' }
  | { kind: 'added'; added: number; candles: Kline[]; pair: string; ws: string }
  | { kind: 'dropped' }
  | { kind: 'error'; message: string };

export type SinceResult =
  | { kind: 'candles'; candles: Kline[] }
  /** More candles were missed than one answer holds: load the view again. */
  | { kind: 'gap' }
  | { kind: 'dropped' }
  | { kind: 'error'; message: string };

/** How many candles one catch-up asks for; a full answer means more were missed. */
export const CATCH_UP_LIMIT = 1000;

export interface LoaderDeps {
  invoke: (command: string, args: object) => Promise<unknown>;
  market: () => MarketState;
}

export function createHistoryLoader(deps: LoaderDeps) {
  let seq = 0;
  let view: { pair: string; ws: string; token: number } | null = null;
  const paging = new Set<string>();

  const keyOf = (pair: string, ws: string) => `${pair}:${ws}`;
  const isCurrent = (token: number) => view !== null && view.token === token;

  // One candle request for the view of `token`: its answer or failure is
  // dropped once another view is shown.
  async function fetchFor(
    token: number,
    args: object,
    failure: string,
  ): Promise<{ kind: 'list'; list: Kline[] } | { kind: 'dropped' } | { kind: 'error'; message: string }> {
    let answer: unknown;
    try {
      answer = await deps.invoke('api_get_klines', args);
    } catch (e) {
      if (!isCurrent(token)) return { kind: 'dropped' };
      console.warn('[chart]', failure, e);
      return { kind: 'error', message: errorText(e) };
    }
    if (!isCurrent(token)) return { kind: 'dropped' };
    return { kind: 'list', list: Array.isArray(answer) ? (answer as Kline[]) : [] };
  }

  return {
    /** The view on screen now; a new view makes every older answer late. */
    async load(pair: string, ws: string, limit: number): Promise<LoadResult> {
      const token = ++seq;
      const key = keyOf(pair, ws);
      const left = view ? keyOf(view.pair, view.ws) : null;
      if (left !== null && left !== key) deps.market().clearLiveKlines(left);
      deps.market().clearLiveKlines(key);
      view = { pair, ws, token };
      const got = await fetchFor(
        token,
        { symbol: pair, interval: intervalEntry(ws).rest, limit, startTime: null, endTime: null },
        'no se pudieron cargar las velas',
      );
      if (got.kind !== 'list') return got;
      const list = got.list;
      const m = deps.market();
      const held = m.history[key] ?? [];
      // A cache that the fresh answer does not reach is dropped: the series
      // starts again from the answer, and paging back fills in from there.
      if (held.length > 0 && candlesMeet(held, list, intervalEntry(ws).seconds)) m.prependHistory(key, list);
      else m.seedHistory(key, list);
      const cached = deps.market().history[key];
      const shown = cached && cached.length > 0 ? cached : list;
      return { kind: 'shown', candles: withLiveCandles(shown, deps.market().klines[key]) };
    },

    /**
     * The current view's candles from `fromMs` (the open time of the last one
     * shown) on: after the stream was down, the candles that closed meanwhile
     * came as no push, and the one shown last may lack its final figures.
     */
    async since(fromMs: number): Promise<SinceResult> {
      if (!view) return { kind: 'dropped' };
      const { pair, ws, token } = view;
      const got = await fetchFor(
        token,
        { symbol: pair, interval: intervalEntry(ws).rest, limit: CATCH_UP_LIMIT, startTime: fromMs, endTime: null },
        'no se pudieron cargar las velas perdidas',
      );
      if (got.kind !== 'list') return got;
      if (got.list.length >= CATCH_UP_LIMIT) return { kind: 'gap' };
      return { kind: 'candles', candles: [...got.list].sort((a, b) => a.openTime - b.openTime) };
    },

    /** Forgets the view (the panel shows no pair). */
    clear() {
      seq++;
      if (view) deps.market().clearLiveKlines(keyOf(view.pair, view.ws));
      view = null;
    },

    /** Asks for the page before the oldest cached candle of the current view. */
    async pageBack(): Promise<PageResult> {
      if (!view) return { kind: 'none' };
      const { pair, ws, token } = view;
      const key = keyOf(pair, ws);
      const m = deps.market();
      const oldest = m.history[key]?.[0];
      if (!oldest || paging.has(key) || m.historyExhausted[key]) return { kind: 'none' };
      paging.add(key);
      try {
        const req = olderPageRequest(oldest.openTime, intervalEntry(ws).seconds);
        const got = await fetchFor(token, { symbol: pair, interval: intervalEntry(ws).rest, ...req }, 'no se pudieron cargar velas anteriores');
        if (got.kind !== 'list') return got;
        const list = got.list;
        if (list.length === 0) {
          deps.market().markHistoryExhausted(key);
          return { kind: 'exhausted' };
        }
        const before = deps.market().history[key]?.length ?? 0;
        deps.market().prependHistory(key, list);
        const history = deps.market().history[key] ?? [];
        if (history.length === before) {
          // Nothing older came back: asking again would bring the same page.
          deps.market().markHistoryExhausted(key);
          return { kind: 'exhausted' };
        }
        // Candles that formed live since the view was loaded stay on screen.
        const candles = withLiveCandles(history, deps.market().klines[key]);
        return { kind: 'added', added: history.length - before, candles, pair, ws };
      } finally {
        paging.delete(key);
      }
    },
  };
}
