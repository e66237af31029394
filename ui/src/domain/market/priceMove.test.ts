import { describe, expect, it } from 'vitest';
import { NO_MOVE, flashPhase, nextMove, type PriceMove } from './priceMove';

/** Feeds prices (with their times) and answers the move after each. */
function run(prices: Array<number | null>, key = ''): PriceMove[] {
  const out: PriceMove[] = [];
  let m = NO_MOVE;
  prices.forEach((p, i) => {
    m = nextMove(m, p, i * 100, key);
    out.push(m);
  });
  return out;
}

describe('price move', () => {
  it.each([
    { prices: [10], dirs: [null], seqs: [0] },
    { prices: [10, 11, 11, 9], dirs: [null, 'up', 'up', 'down'], seqs: [0, 1, 1, 2] },
    // A missing price is no change and forgets the last one; the direction holds.
    { prices: [10, 12, null, 5, 6], dirs: [null, 'up', 'up', 'up', 'up'], seqs: [0, 1, 1, 1, 2] },
    { prices: [null, 3, 2], dirs: [null, null, 'down'], seqs: [0, 0, 1] },
  ])('$prices → $dirs', ({ prices, dirs, seqs }) => {
    const moves = run(prices);
    expect(moves.map((m) => m.dir)).toEqual(dirs);
    expect(moves.map((m) => m.seq)).toEqual(seqs);
  });

  it('a repeated render of the same price answers the same move; a new key starts afresh', () => {
    const m = nextMove(nextMove(NO_MOVE, 1, 0, 'A'), 2, 50, 'A');
    expect(nextMove(m, 2, 900, 'A')).toBe(m);
    expect(m).toMatchObject({ dir: 'up', seq: 1, at: 50 });
    // The other pair's price is not a change of this one.
    expect(nextMove(m, 1, 60, 'B')).toEqual({ price: 1, dir: null, seq: 0, at: -Infinity, key: 'B' });
  });

  it('flashes by turns for the flash length after each change, never before the first', () => {
    const [first, up, down] = run([10, 11, 10]);
    expect(flashPhase(first!, 0, 300)).toBeNull();
    expect(flashPhase(up!, 100, 300)).toBe('1');
    expect(flashPhase(up!, 399, 300)).toBe('1');
    expect(flashPhase(up!, 400, 300)).toBeNull();
    expect(flashPhase(down!, 200, 300)).toBe('0');
  });
});
