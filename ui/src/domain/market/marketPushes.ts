// The public market pushes received since the market store last changed,
// applied to it in one change at the end of their delivery batch.
//
// The backend delivers its pushes in batches (one script per batch); some 270
// best bid/ask a second arrive under load. Applied one by one, each push
// copied the store's records and ran every subscriber's selector, and the
// page then drew each batch once anyway. Here a push is checked and stamped
// when it arrives and kept; the store changes once per batch:
//  - best bid/ask and books: only the newest per pair is kept (each replaces
//    the previous one whole);
//  - candles and trades: every one is kept, in receive order, and folded in
//    that order (the trade tape and the candles use every trade);
//  - each price's receive order (`priceSeen`) is its stamp at receipt, so the
//    freshest of trade, book mid and ticker is the same as applied one by one.
// Nothing here reads or writes the store: the store hands its state in and
// takes the change back.
import { foldTrade, mergeLiveKline, prependTrade } from './candles';
import { freshestPrice, type PriceSeen } from './queries';
import { num, type BookTop, type DepthSnapshot, type Kline, type PublicTrade, type WsTicker } from './types';

interface HeldTop {
  bidPrice: string;
  bidQty: string;
  askPrice: string;
  askQty: string;
  /** Receive order of the newest moved best bid/ask, 0 when none moved. */
  stamp: number;
  held: boolean;
}

const KLINE = 0;
const TRADE = 1;

/** The market store's records the pushes change (and the tickers the price reads). */
export interface PushedRecords {
  bookTickers: Record<string, BookTop>;
  depth: Record<string, DepthSnapshot>;
  klines: Record<string, readonly Kline[]>;
  trades: Record<string, PublicTrade[]>;
  lastPrice: Record<string, number>;
  priceSeen: Record<string, PriceSeen>;
  tickers24h: Record<string, WsTicker>;
}

type Applied = Omit<PushedRecords, 'tickers24h'>;

/** A public channel whose data the page keeps: the book, the trades tape, the best bid/ask. */
export type DataChannel = 'depth' | 'trades' | 'ticker';

/**
 * What `s` holds of a pair's channel, taken out once the channel is closed:
 * kept, it would show as current when the pair is shown again, until fresh
 * data replaced it (the book of hours ago, a frozen best bid/ask winning
 * over a newer ticker price). Answers the changed records only.
 */
export function forgetChannel(s: PushedRecords, kind: DataChannel, pair: string): Partial<Applied> {
  const without = <T>(r: Record<string, T>): Record<string, T> => {
    const out = { ...r };
    delete out[pair];
    return out;
  };
  const unseen = (source: 'book' | 'trade'): Partial<Applied> => {
    const seen = s.priceSeen[pair];
    if (seen?.[source] === undefined) return {};
    const rest = { ...seen };
    delete rest[source];
    return { priceSeen: { ...s.priceSeen, [pair]: rest } };
  };
  const out: Partial<Applied> = {};
  if (kind === 'depth') {
    if (pair in s.depth) out.depth = without(s.depth);
  } else if (kind === 'trades') {
    if (pair in s.trades) out.trades = without(s.trades);
    if (pair in s.lastPrice) out.lastPrice = without(s.lastPrice);
    Object.assign(out, unseen('trade'));
  } else {
    if (pair in s.bookTickers) out.bookTickers = without(s.bookTickers);
    Object.assign(out, unseen('book'));
  }
  return out;
}

/** `priceSeen` with one receive order set, copied from `base` on the first change. */
function stamped(
  draft: Record<string, PriceSeen> | null,
  base: Record<string, PriceSeen>,
  pair: string,
  source: 'book' | 'trade',
  at: number,
): Record<string, PriceSeen> {
  const out = draft ?? { ...base };
  out[pair] = { ...out[pair], [source]: at };
  return out;
}

export class MarketPushes {
  // One entry per pair ever seen, reused: a push allocates nothing here.
  private readonly tops = new Map<string, HeldTop>();
  private topsHeld = 0;
  private readonly books = new Map<string, DepthSnapshot>();
  // Candles and trades in receive order, as parallel lists.
  private readonly kinds: number[] = [];
  private readonly pairs: string[] = [];
  private readonly items: Array<Kline | PublicTrade> = [];
  private readonly intervals: string[] = [];
  private readonly stamps: number[] = [];

  get empty(): boolean {
    return this.topsHeld === 0 && this.books.size === 0 && this.kinds.length === 0;
  }

  /**
   * A best bid/ask. `previous` is the pair's top in the store; `stamp` gives
   * the next receive order. Only a moved bid or ask is news for the price;
   * a change of size alone keeps the price's source. Answers whether it moved.
   */
  top(pair: string, bidPrice: string, bidQty: string, askPrice: string, askQty: string, previous: BookTop | undefined, stamp: () => number): boolean {
    let e = this.tops.get(pair);
    const before = e?.held ? e : previous;
    const moved = !before || before.bidPrice !== bidPrice || before.askPrice !== askPrice;
    if (!e) {
      e = { bidPrice, bidQty, askPrice, askQty, stamp: 0, held: false };
      this.tops.set(pair, e);
    }
    if (!e.held) {
      e.held = true;
      e.stamp = 0;
      this.topsHeld++;
    }
    e.bidPrice = bidPrice;
    e.bidQty = bidQty;
    e.askPrice = askPrice;
    e.askQty = askQty;
    if (moved) e.stamp = stamp();
    return moved;
  }

  book(pair: string, snapshot: DepthSnapshot): void {
    this.books.set(pair, snapshot);
  }

  kline(pair: string, interval: string, k: Kline): void {
    this.push(KLINE, pair, k, interval, 0);
  }

  /** A trade; one with a usable price is stamped (answers whether it was). */
  trade(pair: string, t: PublicTrade, stamp: () => number): boolean {
    const p = num(t.price);
    const priced = Number.isFinite(p) && p > 0;
    this.push(TRADE, pair, t, '', priced ? stamp() : 0);
    return priced;
  }

  private push(kind: number, pair: string, item: Kline | PublicTrade, interval: string, stamp: number): void {
    this.kinds.push(kind);
    this.pairs.push(pair);
    this.items.push(item);
    this.intervals.push(interval);
    this.stamps.push(stamp);
  }

  /**
   * The pair's price as if every held push were applied to `s` (what
   * `lastPriceFrom` will answer once they are).
   */
  priceOf(s: PushedRecords, pair: string): number | null {
    const seen = s.priceSeen[pair];
    let last = s.lastPrice[pair];
    let lastAt = seen?.trade;
    for (let i = this.kinds.length - 1; i >= 0; i--) {
      if (this.kinds[i] === TRADE && this.pairs[i] === pair && this.stamps[i]! > 0) {
        last = num((this.items[i] as PublicTrade).price);
        lastAt = this.stamps[i];
        break;
      }
    }
    const e = this.tops.get(pair);
    const top: BookTop | undefined = e?.held ? e : s.bookTickers[pair];
    const topAt = e?.held && e.stamp > 0 ? e.stamp : seen?.book;
    return freshestPrice(last, lastAt, top, topAt, s.tickers24h[pair], seen?.ticker);
  }

  /**
   * What the held pushes change in `s`, in receive order, and forgets them.
   * Only the records that change are copied, once each.
   */
  take(s: PushedRecords, tradesSize: number): Partial<Applied> {
    const out: Partial<Applied> = {};
    let seen: Record<string, PriceSeen> | null = null;
    if (this.topsHeld > 0) {
      const tops = { ...s.bookTickers };
      for (const [pair, e] of this.tops) {
        if (!e.held) continue;
        e.held = false;
        tops[pair] = { bidPrice: e.bidPrice, bidQty: e.bidQty, askPrice: e.askPrice, askQty: e.askQty };
        if (e.stamp > 0) seen = stamped(seen, s.priceSeen, pair, 'book', e.stamp);
      }
      this.topsHeld = 0;
      out.bookTickers = tops;
    }
    if (this.books.size > 0) {
      const depth = { ...s.depth };
      for (const [pair, snapshot] of this.books) depth[pair] = snapshot;
      this.books.clear();
      out.depth = depth;
    }
    let klines: Record<string, readonly Kline[]> | null = null;
    let trades: Record<string, PublicTrade[]> | null = null;
    let lastPrice: Record<string, number> | null = null;
    for (let i = 0; i < this.kinds.length; i++) {
      const pair = this.pairs[i]!;
      const k = klines ?? s.klines;
      if (this.kinds[i] === KLINE) {
        const key = `${pair}:${this.intervals[i]}`;
        const list = k[key] ?? [];
        const next = mergeLiveKline(list, this.items[i] as Kline);
        if (next !== list) {
          klines ??= { ...s.klines };
          klines[key] = next;
        }
        continue;
      }
      const trade = this.items[i] as PublicTrade;
      trades ??= { ...s.trades };
      trades[pair] = prependTrade(trades[pair] ?? [], trade, tradesSize);
      if (this.stamps[i]! > 0) {
        lastPrice ??= { ...s.lastPrice };
        lastPrice[pair] = num(trade.price);
        seen = stamped(seen, s.priceSeen, pair, 'trade', this.stamps[i]!);
      }
      const prefix = `${pair}:`;
      for (const key in k) {
        if (!key.startsWith(prefix)) continue;
        const list = k[key]!;
        const next = foldTrade(list, key.slice(prefix.length), trade);
        if (next !== list) {
          klines ??= { ...s.klines };
          klines[key] = next;
        }
      }
    }
    this.kinds.length = 0;
    this.pairs.length = 0;
    this.items.length = 0;
    this.intervals.length = 0;
    this.stamps.length = 0;
    if (klines) out.klines = klines;
    if (trades) out.trades = trades;
    if (lastPrice) out.lastPrice = lastPrice;
    if (seen) out.priceSeen = seen;
    return out;
  }

  /** Drops everything held (the store was reset). */
  clear(): void {
    for (const e of this.tops.values()) e.held = false;
    this.topsHeld = 0;
    this.books.clear();
    this.kinds.length = this.pairs.length = this.items.length = this.intervals.length = this.stamps.length = 0;
  }
}
