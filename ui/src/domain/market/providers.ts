// Lists and per-pair figures that other stores own and register here once
// they are created (holdings, orders, scheduled orders). Until a provider is
// registered it gives an empty list; a provider that throws or answers a
// non-finite figure counts as absent.

type ListProvider = () => readonly string[];
type FigureProvider = (pair: string) => number | null | undefined;

export type ListKind = 'held' | 'openOrders' | 'scheduled';
export type FigureKind = 'unrealizedPnl' | 'openOrderCount' | 'scheduledCount';

const lists: Partial<Record<ListKind, ListProvider>> = {};
const figures: Partial<Record<FigureKind, FigureProvider>> = {};

export function registerListProvider(kind: ListKind, fn: ListProvider): void {
  lists[kind] = fn;
}

export function registerFigureProvider(kind: FigureKind, fn: FigureProvider): void {
  figures[kind] = fn;
}

/** The pairs a provider gives, upper-cased, each once; [] when absent or failing. */
export function providedPairs(kind: ListKind): string[] {
  const fn = lists[kind];
  if (!fn) return [];
  try {
    const out: string[] = [];
    const seen = new Set<string>();
    for (const p of fn() ?? []) {
      if (typeof p !== 'string') continue;
      const pair = p.trim().toUpperCase();
      if (pair && !seen.has(pair)) {
        seen.add(pair);
        out.push(pair);
      }
    }
    return out;
  } catch (e) {
    console.warn('[market]', `falló el proveedor ${kind}`, e);
    return [];
  }
}

/** Held pairs (USDT pairs of the held assets). */
export const heldPairsProvided = () => providedPairs('held');

/** A per-pair figure; null when absent, failing or not finite. */
export function providedFigure(kind: FigureKind, pair: string): number | null {
  const fn = figures[kind];
  if (!fn) return null;
  try {
    const v = fn(pair);
    return typeof v === 'number' && Number.isFinite(v) ? v : null;
  } catch {
    return null;
  }
}

/** A per-pair count (open orders, scheduled orders); 0 when absent. */
export function providedCount(kind: 'openOrderCount' | 'scheduledCount', pair: string): number {
  return providedFigure(kind, pair) ?? 0;
}

/** Forgets every provider (tests). */
export function resetProvidersForTests(): void {
  for (const k of Object.keys(lists)) delete lists[k as ListKind];
  for (const k of Object.keys(figures)) delete figures[k as FigureKind];
}
