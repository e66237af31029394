// Direction of a shown price's last change and a counter of its changes.
// Price displays colour the price by its last move, and the favourite cards
// hold a flash class from each change until its time is up, switching between
// two classes so each change shows in the class. The book's middle line works
// it out while rendering (usePriceMove); the favourite cards, whose figures a
// store subscription writes, step it there (nextMove). Nothing is set in an
// effect, so a price tick leaves no further work behind it but the flash's
// end.
import { useRef } from 'react';

export type MoveDirection = 'up' | 'down';

export interface PriceMove {
  /** The price of the last render, or null without one. */
  readonly price: number | null;
  /** Direction of the last change; held until the next change. */
  readonly dir: MoveDirection | null;
  /** Changes seen; 0 until the first one. */
  readonly seq: number;
  /** When the last change was seen (performance clock), or -Infinity. */
  readonly at: number;
  /** What the figures belong to (a pair); a new key starts afresh. */
  readonly key: string;
}

export const NO_MOVE: PriceMove = { price: null, dir: null, seq: 0, at: -Infinity, key: '' };

/**
 * The move after a render showing `price`. A change needs a price before and
 * after it; a missing price forgets the last one without a change. The same
 * price again answers the same object, so repeated renders are harmless.
 */
export function nextMove(m: PriceMove, price: number | null, now: number, key = ''): PriceMove {
  if (key !== m.key) return { ...NO_MOVE, price, key };
  if (price === m.price) return m;
  if (price === null || m.price === null) return { ...m, price };
  return { price, dir: price > m.price ? 'up' : 'down', seq: m.seq + 1, at: now, key };
}

/**
 * Class suffix of the flash: "0" and "1" by turns, one per change; null
 * before any change and once the flash is over (a later render then leaves
 * the class out).
 */
export function flashPhase(m: PriceMove, now: number, flashMs: number): '0' | '1' | null {
  if (m.seq === 0 || now - m.at >= flashMs) return null;
  return m.seq % 2 === 0 ? '0' : '1';
}

/** The move of `price` as of this render (`key` resets it, e.g. the pair). */
export function usePriceMove(price: number | null, key = ''): PriceMove {
  const ref = useRef<PriceMove>(NO_MOVE);
  // Idempotent per price: a render React repeats or throws away cannot count
  // a change twice.
  const next = nextMove(ref.current, price, performance.now(), key);
  ref.current = next;
  return next;
}
