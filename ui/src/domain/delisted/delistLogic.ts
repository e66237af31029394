// Rules of the delisted-pairs check that need no store: uses and their
// action, the due rule, the failure texts that mean "not traded", the
// candidates, and the two-loads rule that keeps one doubtful catalogue from
// cancelling anything.

export type Use = 'favorite' | 'position' | 'order' | 'schedule' | 'alert';
export type DelistAction = 'positionAlert' | 'orderCancelled' | 'scheduleCancelled' | 'alertDeactivated' | 'favoriteRemoved';
export type DelistReason = 'bootstrap' | 'periodic' | 'live';

/** A register entry keeps its pair from being processed again for a day. */
export const DUE_AFTER_MS = 86400000;
/** A pair must be missing in two catalogue loads at least this far apart. */
export const CONFIRM_GAP_MS = 3600000;

const PRIORITY: ReadonlyArray<[Use, DelistAction]> = [
  ['position', 'positionAlert'],
  ['order', 'orderCancelled'],
  ['schedule', 'scheduleCancelled'],
  ['alert', 'alertDeactivated'],
  ['favorite', 'favoriteRemoved'],
];

export function actionForUses(uses: readonly Use[]): DelistAction {
  for (const [use, action] of PRIORITY) if (uses.includes(use)) return action;
  return 'favoriteRemoved';
}

/** Due: no register entry, or one at least a day old. */
export function isDue(entry: { detectedAt: number } | undefined, now: number): boolean {
  return !entry || now - entry.detectedAt >= DUE_AFTER_MS;
}

const NOT_TRADED_MARKERS = [
  'invalid symbol',
  '-1121',
  'no está habilitado en quon',
  'no existe en el catálogo',
  'símbolo con formato inválido',
];

function failureText(failure: unknown): string {
  if (failure instanceof Error) return failure.message;
  if (typeof failure === 'string') return failure;
  if (failure && typeof failure === 'object' && typeof (failure as { message?: unknown }).message === 'string') {
    return (failure as { message: string }).message;
  }
  return String(failure);
}

/** Whether a 24 h ticker failure says the exchange does not trade the pair. */
export function isNotTradedFailure(failure: unknown): boolean {
  const text = failureText(failure).toLowerCase();
  return NOT_TRADED_MARKERS.some((m) => text.includes(m));
}

const norm = (p: unknown) => (typeof p === 'string' ? p.trim().toUpperCase() : '');

export interface UseSources {
  favorites: readonly string[];
  selected: string | null;
  held: readonly string[];
  orderPairs: readonly string[];
  schedulePairs: readonly string[];
  alertPairs: readonly string[];
}

/** Pair → its uses, each once, in a fixed order. */
export function collectUses(src: UseSources): Map<string, Use[]> {
  const map = new Map<string, Use[]>();
  const add = (pair: unknown, use: Use) => {
    const p = norm(pair);
    if (!p) return;
    const list = map.get(p) ?? [];
    if (!list.includes(use)) list.push(use);
    map.set(p, list);
  };
  for (const p of src.favorites) add(p, 'favorite');
  if (src.selected) add(src.selected, 'favorite');
  for (const p of src.held) add(p, 'position');
  for (const p of src.orderPairs) add(p, 'order');
  for (const p of src.schedulePairs) add(p, 'schedule');
  for (const p of src.alertPairs) add(p, 'alert');
  return map;
}

/** The quote asset of every pair the catalogue lists. */
const CATALOGUE_QUOTE = 'USDT';

export interface CatalogueEntry {
  symbol: string;
  status?: string;
}

/**
 * Pairs in use (or given) whose catalogue entry is missing or not status "1";
 * sorted. Only pairs quoted in USDT: the catalogue holds no other, so an
 * order or a holding on, say, BTCUSDC is outside it, not delisted (and its
 * open orders must not be cancelled as if it were).
 */
export function findCandidates(
  uses: ReadonlyMap<string, Use[]>,
  catalogue: readonly CatalogueEntry[],
  extra: readonly string[] = [],
): string[] {
  const status = new Map<string, string | undefined>();
  for (const s of catalogue) status.set(norm(s.symbol), s.status);
  const out = new Set<string>();
  const consider = (p: string) => {
    if (p.length > CATALOGUE_QUOTE.length && p.endsWith(CATALOGUE_QUOTE) && status.get(p) !== '1') out.add(p);
  };
  for (const p of uses.keys()) consider(p);
  for (const p of extra) consider(norm(p));
  return [...out].sort();
}

/** Registered pairs that are back in the catalogue with status "1"; sorted. */
export function findRelisted(registered: readonly string[], catalogue: readonly CatalogueEntry[]): string[] {
  const live = new Set(catalogue.filter((s) => s.status === '1').map((s) => norm(s.symbol)));
  return registered.map(norm).filter((p) => live.has(p)).sort();
}

/** What the check remembers between catalogue loads (stored). */
export interface Sightings {
  /** Pair → catalogue time at which it was first seen missing. */
  firstMissing: Record<string, number>;
  /** Size of the last catalogue that was trusted. */
  lastGoodCount: number;
}

export const emptySightings = (): Sightings => ({ firstMissing: {}, lastGoodCount: 0 });

/** Reads a stored value leniently: bad members are dropped. */
export function normalizeSightings(value: unknown): Sightings {
  const out = emptySightings();
  if (!value || typeof value !== 'object') return out;
  const v = value as Record<string, unknown>;
  if (v.firstMissing && typeof v.firstMissing === 'object') {
    for (const [k, t] of Object.entries(v.firstMissing as Record<string, unknown>)) {
      const p = norm(k);
      if (p && typeof t === 'number' && Number.isFinite(t) && t > 0) out.firstMissing[p] = t;
    }
  }
  if (typeof v.lastGoodCount === 'number' && Number.isFinite(v.lastGoodCount) && v.lastGoodCount > 0) {
    out.lastGoodCount = Math.floor(v.lastGoodCount);
  }
  return out;
}

export interface SightingOutcome {
  /** The catalogue is much smaller than the last trusted one: act on nothing. */
  shrunk: boolean;
  /** Candidates missing in two loads at least an hour apart. */
  confirmed: string[];
  next: Sightings;
}

/**
 * The two-loads rule. A catalogue with fewer than half the pairs of the last
 * trusted one confirms nothing and changes nothing. Otherwise each candidate
 * seen missing for the first time is remembered with the catalogue's time; one
 * remembered from a load at least an hour older is confirmed. Pairs that are no
 * longer candidates are forgotten.
 */
export function applySightings(
  prev: Sightings,
  candidates: readonly string[],
  catalogueTime: number,
  catalogueCount: number,
): SightingOutcome {
  if (prev.lastGoodCount > 0 && catalogueCount < prev.lastGoodCount / 2) {
    return { shrunk: true, confirmed: [], next: prev };
  }
  const firstMissing: Record<string, number> = {};
  const confirmed: string[] = [];
  for (const p of candidates) {
    const seen = prev.firstMissing[p];
    if (seen !== undefined && seen <= catalogueTime) {
      firstMissing[p] = seen;
      if (catalogueTime - seen >= CONFIRM_GAP_MS) confirmed.push(p);
    } else {
      firstMissing[p] = catalogueTime;
    }
  }
  return { shrunk: false, confirmed, next: { firstMissing, lastGoodCount: catalogueCount } };
}
