// Favourites bar rules that need no React: filter, card figures, which card
// may be dragged or removed, drop target, wheel and arrow scrolling.
import { splitSymbol } from '../market/format';

/** Pointer movement before a drag starts. */
export const DRAG_THRESHOLD_PX = 6;
/** How long a card flashes after its price changed. */
export const CARD_FLASH_MS = 300;
/** How long an alert-line crossing keeps a card pulsing. */
export const CROSSING_PULSE_MS = 12000;
/** Favourite hotkey slots (Alt+1 … Alt+9). */
export const FAVORITE_SLOTS = 9;
/** Arrows appear when the bar is scrolled more than this away from an edge. */
export const ARROW_EDGE_PX = 4;

/** Normalises the filter text: trimmed, upper-cased, first "/" removed. */
export function normalizeFilter(text: string): string {
  return text.trim().toUpperCase().replace('/', '');
}

/** Whether a pair passes the filter: the pair, its base, or base+quote contain it. */
export function matchesFilter(pair: string, text: string): boolean {
  const f = normalizeFilter(text);
  if (f === '') return true;
  const { base, quote } = splitSymbol(pair);
  return pair.toUpperCase().includes(f) || base.includes(f) || (base + quote).includes(f);
}

export function filterFavorites(pairs: readonly string[], text: string): string[] {
  return pairs.filter((p) => matchesFilter(p, text));
}

/**
 * Day change of a card as a fraction: since the day open when the open is
 * above 0 and the price finite, else the ticker's figure, else none.
 */
export function cardChange(price: number | null | undefined, dayOpen: number | null | undefined, tickerPct: unknown): number | null {
  if (typeof dayOpen === 'number' && dayOpen > 0 && typeof price === 'number' && Number.isFinite(price)) {
    return price / dayOpen - 1;
  }
  const t = typeof tickerPct === 'string' && tickerPct.trim() !== '' ? Number(tickerPct) : typeof tickerPct === 'number' ? tickerPct : NaN;
  return Number.isFinite(t) ? t : null;
}

export interface CardBadges {
  /** The position figure exists (a held pair). */
  held: boolean;
  openOrders: number;
  scheduled: number;
}

/** Rank of a favourite: 0 held, 1 open orders, 2 scheduled, 3 none of these. */
export function favoriteRank(b: CardBadges): number {
  if (b.held) return 0;
  if (b.openOrders > 0) return 1;
  if (b.scheduled > 0) return 2;
  return 3;
}

/** Only cards of rank 3 can be dragged. */
export function canDrag(b: CardBadges): boolean {
  return favoriteRank(b) === 3;
}

/** The remove button shows for a pair that is neither held nor has scheduled orders. */
export function canRemove(b: CardBadges): boolean {
  return !b.held && !(b.scheduled > 0);
}

/** Whether the pointer moved far enough for a drag to start. */
export function passedDragThreshold(dx: number, dy: number): boolean {
  return Math.hypot(dx, dy) >= DRAG_THRESHOLD_PX;
}

export interface CardBox {
  pair: string;
  centerX: number;
  centerY: number;
}

/** The card whose centre is closest to the pointer; null without cards. */
export function closestCard(cards: readonly CardBox[], x: number, y: number): string | null {
  let best: string | null = null;
  let bestD = Infinity;
  for (const c of cards) {
    const d = Math.hypot(c.centerX - x, c.centerY - y);
    if (d < bestD) {
      bestD = d;
      best = c.pair;
    }
  }
  return best;
}

/**
 * The `reorder` arguments of a drop: indices in `favorites` of the dragged
 * and the target card; null on itself, outside, or an unknown pair.
 */
export function dropMove(favorites: readonly string[], dragged: string, target: string | null): [number, number] | null {
  if (target === null || target === dragged) return null;
  const from = favorites.indexOf(dragged);
  const to = favorites.indexOf(target);
  if (from < 0 || to < 0) return null;
  return [from, to];
}

/** Sideways scroll for a wheel event: the vertical movement when it dominates. */
export function wheelToSideways(deltaX: number, deltaY: number): number | null {
  return Math.abs(deltaY) > Math.abs(deltaX) ? deltaY : null;
}

/** Which scroll arrows show for a bar's scroll position. */
export function scrollArrows(scrollLeft: number, scrollWidth: number, clientWidth: number): { left: boolean; right: boolean } {
  return {
    left: scrollLeft > ARROW_EDGE_PX,
    right: scrollWidth - clientWidth - scrollLeft > ARROW_EDGE_PX,
  };
}

/** How far an arrow scrolls: max(168 px, 60 % of the bar). */
export function arrowStep(clientWidth: number): number {
  return Math.max(168, clientWidth * 0.6);
}

/** The pair of a favourite hotkey slot (1-based) in ranked order; null when empty. */
export function pairForSlot(ranked: readonly string[], slot: number): string | null {
  if (!Number.isInteger(slot) || slot < 1 || slot > FAVORITE_SLOTS) return null;
  return ranked[slot - 1] ?? null;
}
