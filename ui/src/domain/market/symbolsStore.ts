// The exchange's catalogue of USDT pairs, cached for an hour under
// `symbols_cache`. One catalogue request at a time, shared by every caller.
import { create } from 'zustand';
import { errorText, invoke } from '../../core/bridge/ipc';
import { readKey, writeKey } from '../../core/persist/persist';
import type { SymbolInfo } from './types';

export const SYMBOLS_CACHE_MAX_AGE_MS = 3_600_000;

export interface SymbolsState {
  allSymbols: SymbolInfo[];
  loaded: boolean;
  loading: boolean;
  error: string | null;
  lastFetch: number;
  loadSymbols(opts?: { force?: boolean }): Promise<void>;
  refreshInBackground(): Promise<boolean>;
  refreshIfStale(maxAgeMs: number): void;
}

export const symbolsClock = { now: () => Date.now() };

const collator = new Intl.Collator('en', { sensitivity: 'base', numeric: true });

/** USDT pairs with status "1", by base asset, then symbol. */
export function filterCatalogue(list: unknown): SymbolInfo[] {
  if (!Array.isArray(list)) return [];
  return (list as SymbolInfo[])
    .filter((s) => s && typeof s === 'object' && s.quoteAsset === 'USDT' && s.status === '1' && typeof s.symbol === 'string')
    .sort((a, b) => collator.compare(String(a.baseAsset), String(b.baseAsset)) || collator.compare(a.symbol, b.symbol));
}

/** A cache entry is usable when it holds symbols and is at most an hour old. */
export function cacheIsValid(value: unknown, now: number): value is { symbols: SymbolInfo[]; timestamp: number } {
  if (typeof value !== 'object' || value === null) return false;
  const v = value as { symbols?: unknown; timestamp?: unknown };
  return (
    Array.isArray(v.symbols) &&
    v.symbols.length > 0 &&
    typeof v.timestamp === 'number' &&
    now - v.timestamp <= SYMBOLS_CACHE_MAX_AGE_MS
  );
}

let inFlight: Promise<SymbolInfo[]> | null = null;

export const useSymbolsStore = create<SymbolsState>()((set, get) => {
  /** Starts the one catalogue request; answers the filtered list. */
  const request = (): Promise<SymbolInfo[]> => {
    const p = invoke<unknown>('api_get_symbols').then(filterCatalogue);
    inFlight = p;
    const clear = () => {
      if (inFlight === p) inFlight = null;
    };
    p.then(clear, clear);
    return p;
  };

  const adopt = (symbols: SymbolInfo[]) => {
    const now = symbolsClock.now();
    set({ allSymbols: symbols, loaded: true, loading: false, error: null, lastFetch: now });
    void writeKey('settings.json', 'symbols_cache', { symbols, timestamp: now }).then((ok) => {
      if (!ok) console.warn('[symbols]', 'no se pudo guardar la caché de símbolos');
    });
  };

  return {
    allSymbols: [],
    loaded: false,
    loading: false,
    error: null,
    lastFetch: 0,

    async loadSymbols(opts) {
      const force = opts?.force === true;
      if (get().loaded && !force) return;
      if (inFlight) {
        await inFlight.catch(() => {});
        return;
      }
      set({ loading: true, error: null });
      if (!force) {
        const cached = await readKey<unknown>('settings.json', 'symbols_cache');
        if (cached.kind === 'failed') console.warn('[symbols]', 'no se pudo leer la caché de símbolos');
        if (cached.kind === 'value' && cacheIsValid(cached.value, symbolsClock.now())) {
          set({ allSymbols: cached.value.symbols, loaded: true, loading: false, lastFetch: cached.value.timestamp });
          return;
        }
        // Another caller may have started the request while the cache was read.
        const started = inFlight as Promise<SymbolInfo[]> | null;
        if (started) {
          await started.catch(() => {});
          set({ loading: false });
          return;
        }
      }
      try {
        adopt(await request());
      } catch (e) {
        console.warn('[symbols]', 'no se pudieron cargar los símbolos', e);
        set({ loading: false, error: errorText(e) });
      }
    },

    async refreshInBackground() {
      if (inFlight) {
        await inFlight.catch(() => {});
        return true;
      }
      try {
        const symbols = await request();
        const loading = get().loading;
        adopt(symbols);
        if (loading) set({ loading: true });
        return true;
      } catch (e) {
        console.warn('[symbols]', 'no se pudo refrescar el catálogo en segundo plano', e);
        return false;
      }
    },

    refreshIfStale(maxAgeMs) {
      if (symbolsClock.now() - get().lastFetch > maxAgeMs) void get().refreshInBackground();
    },
  };
});

/** The catalogue entry of a pair, when loaded. */
export function symbolInfoOf(pair: string): SymbolInfo | undefined {
  return useSymbolsStore.getState().allSymbols.find((s) => s.symbol === pair);
}

export function resetSymbolsStoreForTests(): void {
  inFlight = null;
  useSymbolsStore.setState({ allSymbols: [], loaded: false, loading: false, error: null, lastFetch: 0 });
}
