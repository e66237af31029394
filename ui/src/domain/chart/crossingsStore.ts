// Recent crossings of alert lines (not stored).
import { create } from 'zustand';

export interface LineCrossing {
  id: string;
  symbol: string;
  linePrice: number;
  price: number;
  direction: 'up' | 'down';
  at: number;
}

export const CROSSINGS_MAX = 20;
export const CROSSING_KEEP_MS = 60_000;
export const CROSSING_RECENT_MS = 12_000;
export const crossingsClock = { now: () => Date.now() };

export interface CrossingsState {
  crossings: LineCrossing[];
  push(c: Omit<LineCrossing, 'id' | 'at'> & { at?: number }): LineCrossing;
  dismiss(id: string): void;
  clear(): void;
}

export const useCrossingsStore = create<CrossingsState>()((set, get) => ({
  crossings: [],
  push(c) {
    const at = c.at ?? crossingsClock.now();
    const list = get().crossings;
    const crossing: LineCrossing = { ...c, at, id: `${c.symbol}-${at}-${list.length}` };
    const kept = list.filter((o) => at - o.at < CROSSING_KEEP_MS);
    set({ crossings: [crossing, ...kept].slice(0, CROSSINGS_MAX) });
    return crossing;
  },
  dismiss(id) {
    set({ crossings: get().crossings.filter((c) => c.id !== id) });
  },
  clear() {
    set({ crossings: [] });
  },
}));

/** Whether a pair had a crossing within the last 12 s (the favourites bar pulses). */
export function hasRecentCrossing(crossings: readonly LineCrossing[], pair: string, now: number): boolean {
  return crossings.some((c) => c.symbol === pair && now - c.at < CROSSING_RECENT_MS);
}
