// Price and pair queries shared by the views. The `…From` forms take the
// state explicitly so they can run inside selectors and tests.
import type { BookTop, SymbolInfo, WsTicker } from './types';
import { num } from './types';
import { providedPairs } from './providers';
import { tradingDayUtc8 } from './tradingDay';

/** Receive order of each price source of a pair (larger is newer). */
export interface PriceSeen {
  trade?: number;
  book?: number;
  ticker?: number;
}

export interface PriceSources {
  lastPrice: Record<string, number>;
  bookTickers: Record<string, BookTop>;
  tickers24h: Record<string, WsTicker>;
  priceSeen?: Record<string, PriceSeen>;
}

const positive = (v: number) => Number.isFinite(v) && v > 0;

/**
 * The pair's price from the freshest of its sources: the last trade, the book
 * mid and the 24-hour ticker's last price. Trades stream only for the selected
 * pair, so a trade stops being news once the pair is left while its book and
 * ticker move on. A source without a usable price is passed over; on equal
 * receive order (or none recorded) the trade comes first, then the book.
 */
export function lastPriceFrom(s: PriceSources, pair: string): number | null {
  const seen = s.priceSeen?.[pair];
  return freshestPrice(s.lastPrice[pair], seen?.trade, s.bookTickers[pair], seen?.book, s.tickers24h[pair], seen?.ticker);
}

/**
 * `lastPriceFrom` on the sources of one pair given one by one (the market
 * store's pushes not yet applied use it). Allocates nothing: it runs in
 * every price selector on every market change.
 */
export function freshestPrice(
  last: number | undefined,
  lastAt: number | undefined,
  top: BookTop | undefined,
  topAt: number | undefined,
  ticker: WsTicker | undefined,
  tickerAt: number | undefined,
): number | null {
  let best: number | null = null;
  let bestAt = -Infinity;
  if (last !== undefined && positive(last)) {
    best = last;
    bestAt = lastAt ?? 0;
  }
  if (top) {
    const bid = num(top.bidPrice);
    const ask = num(top.askPrice);
    const at = topAt ?? 0;
    if (positive(bid) && positive(ask) && at > bestAt) {
      best = (bid + ask) / 2;
      bestAt = at;
    }
  }
  if (ticker) {
    const v = num(ticker.lastPrice);
    if (positive(v) && (tickerAt ?? 0) > bestAt) best = v;
  }
  return best;
}

/**
 * The open of the trading day `now` falls in, or null. Once the day turns the
 * stored open is yesterday's until the poller fetches the new one; a change
 * measured from it would show the whole previous day's move as today's.
 */
export function currentDayOpen(open: { day: number; price: number } | undefined, now: number): number | null {
  return open && open.price > 0 && dayOpenIsCurrent(open, now) ? open.price : null;
}

/** Fraction since the trading day's open; null without a current day open or price. */
export function dayChangeFrom(
  s: PriceSources & { dayOpen: Record<string, { day: number; price: number }> },
  pair: string,
  now: number,
): number | null {
  const open = currentDayOpen(s.dayOpen[pair], now);
  if (open === null) return null;
  const price = lastPriceFrom(s, pair);
  if (price === null || !Number.isFinite(price)) return null;
  return price / open - 1;
}

/** Day change, else the ticker's own 24-hour change fraction, else null. */
export function displayChangeFrom(
  s: PriceSources & { dayOpen: Record<string, { day: number; price: number }> },
  pair: string,
  now: number,
): number | null {
  const d = dayChangeFrom(s, pair, now);
  if (d !== null) return d;
  const pct = num(s.tickers24h[pair]?.priceChangePercent);
  return Number.isFinite(pct) ? pct : null;
}

/** Whether a stored day open belongs to the current trading day. */
export function dayOpenIsCurrent(open: { day: number } | undefined, now: number): boolean {
  return !!open && open.day === tradingDayUtc8(now);
}

export function isDelistedIn(register: Record<string, unknown>, pair: string): boolean {
  return Object.prototype.hasOwnProperty.call(register, pair);
}

export function isDelistedOrAbsentIn(
  register: Record<string, unknown>,
  catalogue: { loaded: boolean; allSymbols: readonly SymbolInfo[] },
  pair: string,
): boolean {
  if (isDelistedIn(register, pair)) return true;
  if (!catalogue.loaded || catalogue.allSymbols.length === 0) return false;
  return !catalogue.allSymbols.some((s) => s.symbol === pair);
}

export const DAY_MS = 86_400_000;

/** Pairs delisted within the last day and after the last acknowledgement, sorted. */
export function recentDelistings(
  register: Record<string, { detectedAt: number }>,
  acknowledgedAt: number,
  now: number,
): string[] {
  return Object.entries(register)
    .filter(([, e]) => e.detectedAt >= now - DAY_MS && e.detectedAt > acknowledgedAt)
    .map(([p]) => p)
    .sort();
}

/**
 * Favourites in display order: held pairs first, then pairs with open
 * orders, then pairs with pending scheduled orders, then the rest; the
 * user's order within a rank.
 */
export function rankedFavorites(favorites: readonly string[]): string[] {
  const held = new Set(providedPairs('held'));
  const withOrders = new Set(providedPairs('openOrders'));
  const scheduled = new Set(providedPairs('scheduled'));
  const rank = (p: string) => {
    if (held.has(p)) return 0;
    if (withOrders.has(p)) return 1;
    if (scheduled.has(p)) return 2;
    return 3;
  };
  return favorites
    .map((p, i) => ({ p, i, r: rank(p) }))
    .sort((a, b) => a.r - b.r || a.i - b.i)
    .map((x) => x.p);
}
