// Coin explorer rules without React: the shared 24 h ticker table, search,
// and the five sort presets.

/** Search applies this long after the last keystroke. */
export const SEARCH_DELAY_MS = 150;
/** The 24 h ticker table is reused while younger than this. */
export const TICKER_TABLE_MAX_AGE_MS = 60000;
/** Height of one explorer row. */
export const ROW_HEIGHT_PX = 28;
/** Below this panel width the volume column hides. */
export const NARROW_PANEL_PX = 340;

export type Preset = 'all' | 'gainers' | 'losers' | 'volume' | 'az';
export const PRESETS: readonly Preset[] = ['all', 'gainers', 'losers', 'volume', 'az'];

export interface TickerFigures {
  changePct: number;
  quoteVolume: number;
  lastPrice: number;
}

export type TickerTable = Map<string, TickerFigures>;

export interface ExplorerSymbol {
  symbol: string;
  baseAsset: string;
  quoteAsset: string;
}

function numOr0(v: unknown): number {
  const n = typeof v === 'number' ? v : typeof v === 'string' && v.trim() !== '' ? Number(v) : NaN;
  return Number.isFinite(n) ? n : 0;
}

/** Builds the table from an `api_get_tickers_24h` answer. */
export function buildTickerTable(answer: unknown): TickerTable {
  const table: TickerTable = new Map();
  if (!Array.isArray(answer)) return table;
  for (const t of answer) {
    if (!t || typeof t !== 'object') continue;
    const r = t as Record<string, unknown>;
    if (typeof r.symbol !== 'string') continue;
    const pair = r.symbol.trim().toUpperCase();
    if (!pair) continue;
    const qv = numOr0(r.quoteVolume);
    table.set(pair, {
      changePct: numOr0(r.priceChangePercent),
      quoteVolume: qv !== 0 ? qv : numOr0(r.volume),
      lastPrice: numOr0(r.lastPrice),
    });
  }
  return table;
}

/**
 * The page-wide ticker table: reused while younger than 60 s; a failed
 * fetch keeps the last table (or none) and logs.
 */
export interface TickerCache {
  table: TickerTable | null;
  fetchedAt: number;
  inFlight: Promise<TickerTable | null> | null;
}

export const tickerCache: TickerCache = { table: null, fetchedAt: 0, inFlight: null };

export function resetTickerCache(): void {
  tickerCache.table = null;
  tickerCache.fetchedAt = 0;
  tickerCache.inFlight = null;
}

export async function loadTickerTable(
  fetchAll: () => Promise<unknown>,
  now: () => number,
  onError: (reason: unknown) => void,
): Promise<TickerTable | null> {
  if (tickerCache.table && now() - tickerCache.fetchedAt < TICKER_TABLE_MAX_AGE_MS) return tickerCache.table;
  if (tickerCache.inFlight) return tickerCache.inFlight;
  const run = (async () => {
    try {
      const answer = await fetchAll();
      tickerCache.table = buildTickerTable(answer);
      tickerCache.fetchedAt = now();
    } catch (reason) {
      onError(reason);
    } finally {
      tickerCache.inFlight = null;
    }
    return tickerCache.table;
  })();
  tickerCache.inFlight = run;
  return run;
}

/** Search: trimmed, lower-cased; a pair stays when its base or symbol contains it. */
export function searchSymbols<T extends ExplorerSymbol>(symbols: readonly T[], text: string): T[] {
  const q = text.trim().toLowerCase();
  if (q === '') return symbols.slice();
  return symbols.filter((s) => s.baseAsset.toLowerCase().includes(q) || s.symbol.toLowerCase().includes(q));
}

export type Direction = 1 | -1;

/** A click on a preset: a second click on the active one reverses its direction. */
export function clickPreset(active: Preset, dir: Direction, clicked: Preset): { preset: Preset; dir: Direction } {
  if (clicked === active && clicked !== 'all') return { preset: clicked, dir: dir === 1 ? -1 : 1 };
  return { preset: clicked, dir: clicked === 'az' ? 1 : -1 };
}

const collator = new Intl.Collator(undefined, { sensitivity: 'base', numeric: true });

/**
 * Applies a preset. "all" keeps the catalogue order. With a non-empty table,
 * gainers keep only changes above 0 and losers only below 0.
 */
export function applyPreset<T extends ExplorerSymbol>(
  symbols: readonly T[],
  preset: Preset,
  dir: Direction,
  table: TickerTable | null,
): T[] {
  if (preset === 'all') return symbols.slice();
  const hasTable = !!table && table.size > 0;
  const change = (s: T) => table?.get(s.symbol.toUpperCase())?.changePct ?? 0;
  let rows = symbols.slice();
  if (hasTable && preset === 'gainers') rows = rows.filter((s) => change(s) > 0);
  if (hasTable && preset === 'losers') rows = rows.filter((s) => change(s) < 0);
  if (preset === 'az') {
    return rows.sort((a, b) => collator.compare(a.baseAsset, b.baseAsset) * dir);
  }
  const key = (s: T): number => {
    if (preset === 'volume') return table?.get(s.symbol.toUpperCase())?.quoteVolume ?? 0;
    if (preset === 'gainers') return change(s);
    return -change(s);
  };
  return rows.sort((a, b) => {
    const ka = key(a);
    const kb = key(b);
    if (ka === kb) return a.symbol < b.symbol ? -1 : a.symbol > b.symbol ? 1 : 0;
    return (ka - kb) * dir;
  });
}
