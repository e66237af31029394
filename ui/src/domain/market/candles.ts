// Candle list rules of the market store: live candles from the stream,
// trades folded into the last candle, and the chart's history cache.
import { intervalSeconds } from './intervals';
import { numText } from './format';
import { num, type Kline, type PublicTrade } from './types';

export const LIVE_CANDLES_CAP = 500;
export const HISTORY_CANDLES_CAP = 20_000;
export const HISTORY_KEYS_CAP = 10;

/**
 * Merges one live candle: older than the last is ignored (same list back),
 * same openTime replaces the last, anything else is appended. Capped.
 */
export function mergeLiveKline(list: readonly Kline[], k: Kline, cap = LIVE_CANDLES_CAP): readonly Kline[] {
  const last = list[list.length - 1];
  let next: Kline[];
  if (last && k.openTime < last.openTime) return list;
  if (last && k.openTime === last.openTime) {
    next = list.slice(0, -1);
    next.push(k);
  } else {
    next = [...list, k];
  }
  return next.length > cap ? next.slice(next.length - cap) : next;
}

/**
 * The live candles a chart whose last bar opened at `lastBarTime` (seconds)
 * still has to be given, oldest first: that bar's own latest figures, those
 * of every candle that opened after it (the ones that closed since, with
 * their final figures) and the newest. Empty for a chart without bars.
 * Giving only the newest would leave a candle that closed between two
 * drawings with the figures of the earlier drawing.
 */
export function candlesToDraw(list: readonly Kline[], lastBarTime: number | null): readonly Kline[] {
  if (lastBarTime === null || list.length === 0) return [];
  let i = list.length;
  while (i > 0 && Math.floor(list[i - 1]!.openTime / 1000) >= lastBarTime) i--;
  return list.slice(i);
}

/**
 * Folds a public trade into the last candle of a key. Answers the same list
 * when nothing changes (so subscribers see no change).
 */
export function foldTrade(list: readonly Kline[], wsInterval: string, trade: PublicTrade, cap = LIVE_CANDLES_CAP): readonly Kline[] {
  const last = list[list.length - 1];
  if (!last) return list;
  const s = intervalSeconds(wsInterval);
  if (s === 0) return list;
  const p = num(trade.price);
  const q = num(trade.qty);
  const t = trade.time;
  if (!Number.isFinite(p) || p <= 0 || typeof t !== 'number' || !Number.isFinite(t)) return list;
  const bucketMs = Math.max(1, Math.round(s)) * 1000;
  const start = Math.floor(t / bucketMs) * bucketMs;
  if (start < last.openTime) return list;
  if (start > last.openTime) {
    const text = numText(p);
    const next = [
      ...list,
      {
        ...last,
        openTime: start,
        open: text,
        high: text,
        low: text,
        close: text,
        volume: Number.isFinite(q) ? numText(q) : '0',
        isClosed: false,
      },
    ];
    return next.length > cap ? next.slice(next.length - cap) : next;
  }
  const hi = num(last.high);
  const lo = num(last.low);
  const close = num(last.close);
  const newHi = Number.isFinite(hi) ? Math.max(hi, p) : p;
  const newLo = Number.isFinite(lo) ? Math.min(lo, p) : p;
  if (newHi === hi && newLo === lo && close === p) return list;
  const updated: Kline = { ...last, high: numText(newHi), low: numText(newLo), close: numText(p) };
  const next = list.slice(0, -1);
  next.push(updated);
  return next;
}

/**
 * One candle per openTime, ascending; a candle of `incoming` replaces one
 * already held. The newest `cap` remain.
 */
export function mergeHistory(existing: readonly Kline[], incoming: readonly Kline[], cap = HISTORY_CANDLES_CAP): Kline[] {
  let merged: Kline[];
  if (incoming.length === 0) {
    merged = [...existing].sort((a, b) => a.openTime - b.openTime);
  } else {
    const byTime = new Map<number, Kline>();
    for (const k of existing) byTime.set(k.openTime, k);
    for (const k of incoming) byTime.set(k.openTime, k);
    merged = [...byTime.values()].sort((a, b) => a.openTime - b.openTime);
  }
  return merged.length > cap ? merged.slice(merged.length - cap) : merged;
}

/** Moves a key to the most recently touched end; keeps the last `cap`. */
export function touchOrder(order: readonly string[], key: string, cap = HISTORY_KEYS_CAP): string[] {
  const next = order.filter((k) => k !== key);
  next.push(key);
  return next.length > cap ? next.slice(next.length - cap) : next;
}

/** With more keys than the cap, only the keys in the order remain. */
export function pruneHistory<T>(history: Record<string, T>, order: readonly string[], cap = HISTORY_KEYS_CAP): Record<string, T> {
  const keys = Object.keys(history);
  if (keys.length <= cap) return history;
  const keep = new Set(order);
  const next: Record<string, T> = {};
  for (const k of keys) if (keep.has(k)) next[k] = history[k]!;
  return next;
}

/** Newest-first trade list, cut to the size preference. */
export function prependTrade(list: readonly PublicTrade[], trade: PublicTrade, size: number): PublicTrade[] {
  const n = Number.isFinite(size) && size > 0 ? Math.floor(size) : 100;
  const next = [trade, ...list];
  if (next.length > n) next.length = n;
  return next;
}
