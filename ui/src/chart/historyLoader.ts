// Loads a chart view's candles through the history cache: the first load of
// a pair and interval, and older pages as the user scrolls left. An answer
// for a view that is no longer shown is dropped.
import { errorText } from '../lib/ipc';
import { intervalEntry } from '../market/intervals';
import type { MarketState } from '../market/marketStore';
import type { Kline } from '../market/types';
import { olderPageRequest } from './chartMath';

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

  return {
    /** The view on screen now; a new view makes every older answer late. */
    async load(pair: string, ws: string, limit: number): Promise<LoadResult> {
      const token = ++seq;
      view = { pair, ws, token };
      let answer: unknown;
      try {
        answer = await deps.invoke('api_get_klines', {
          symbol: pair,
          interval: intervalEntry(ws).rest,
          limit,
          startTime: null,
          endTime: null,
        });
      } catch (e) {
        if (!isCurrent(token)) return { kind: 'dropped' };
        console.warn('[chart]', 'no se pudieron cargar las velas', e);
        return { kind: 'error', message: errorText(e) };
      }
      if (!isCurrent(token)) return { kind: 'dropped' };
      const list = Array.isArray(answer) ? (answer as Kline[]) : [];
      const key = keyOf(pair, ws);
      const m = deps.market();
      if ((m.history[key]?.length ?? 0) > 0) m.prependHistory(key, list);
      else m.seedHistory(key, list);
      const cached = deps.market().history[key];
      return { kind: 'shown', candles: cached && cached.length > 0 ? cached : list };
    },

    /** Forgets the view (the panel shows no pair). */
    clear() {
      seq++;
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
        let answer: unknown;
        try {
          answer = await deps.invoke('api_get_klines', { symbol: pair, interval: intervalEntry(ws).rest, ...req });
        } catch (e) {
          console.warn('[chart]', 'no se pudieron cargar velas anteriores', e);
          return isCurrent(token) ? { kind: 'error', message: errorText(e) } : { kind: 'dropped' };
        }
        if (!isCurrent(token)) return { kind: 'dropped' };
        const list = Array.isArray(answer) ? (answer as Kline[]) : [];
        if (list.length === 0) {
          deps.market().markHistoryExhausted(key);
          return { kind: 'exhausted' };
        }
        const before = deps.market().history[key]?.length ?? 0;
        deps.market().prependHistory(key, list);
        const candles = deps.market().history[key] ?? [];
        if (candles.length === before) {
          // Nothing older came back: asking again would bring the same page.
          deps.market().markHistoryExhausted(key);
          return { kind: 'exhausted' };
        }
        return { kind: 'added', added: candles.length - before, candles, pair, ws };
      } finally {
        paging.delete(key);
      }
    },
  };
}
