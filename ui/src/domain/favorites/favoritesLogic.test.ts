import { describe, expect, it } from 'vitest';
import {
  arrowStep,
  canDrag,
  canRemove,
  cardChange,
  closestCard,
  dropMove,
  filterFavorites,
  pairForSlot,
  passedDragThreshold,
  scrollArrows,
  wheelToSideways,
} from './favoritesLogic';

describe('favourites filter', () => {
  const pairs = ['BTCUSDT', 'ETHBTC', 'SOLUSDC', 'QNUSDT'];
  it.each([
    ['', pairs],
    ['  ', pairs],
    ['btc/u', ['BTCUSDT']],
    ['btc', ['BTCUSDT', 'ETHBTC']],
    ['eth/btc', ['ETHBTC']],
    ['/usdc', ['SOLUSDC']],
    [' sol ', ['SOLUSDC']],
    ['xyz', []],
  ])('%j keeps %j', (text, kept) => {
    expect(filterFavorites(pairs, text)).toEqual(kept);
  });
});

describe('card rules', () => {
  it.each([
    // held, orders, scheduled → drag, remove
    [false, 0, 0, true, true],
    [false, 2, 0, false, true], // open orders: removable, not draggable
    [false, 0, 1, false, false],
    [true, 0, 0, false, false],
  ])('held=%s orders=%d scheduled=%d → drag %s remove %s', (held, openOrders, scheduled, drag, remove) => {
    const b = { held, openOrders, scheduled };
    expect(canDrag(b)).toBe(drag);
    expect(canRemove(b)).toBe(remove);
  });

  it('day change: since the open, else the ticker figure, else none', () => {
    expect(cardChange(110, 100, '0.5')).toBeCloseTo(0.1, 12);
    expect(cardChange(110, 0, '0.05')).toBe(0.05);
    expect(cardChange(null, 100, '-0.02')).toBe(-0.02);
    expect(cardChange(null, null, 'x')).toBeNull();
    expect(cardChange(null, null, undefined)).toBeNull();
  });
});

describe('drag and drop', () => {
  it('starts after 6 px', () => {
    expect(passedDragThreshold(5, 0)).toBe(false);
    expect(passedDragThreshold(3, 4)).toBe(false);
    expect(passedDragThreshold(6, 0)).toBe(true);
    expect(passedDragThreshold(0, -7)).toBe(true);
  });

  it('drops on the closest card centre; itself or outside changes nothing', () => {
    const cards = [
      { pair: 'A', centerX: 50, centerY: 20 },
      { pair: 'B', centerX: 150, centerY: 20 },
      { pair: 'C', centerX: 250, centerY: 20 },
    ];
    expect(closestCard(cards, 190, 25)).toBe('B');
    expect(closestCard([], 0, 0)).toBeNull();
    const favs = ['C', 'A', 'B'];
    expect(dropMove(favs, 'A', 'C')).toEqual([1, 0]);
    expect(dropMove(favs, 'A', 'A')).toBeNull();
    expect(dropMove(favs, 'A', null)).toBeNull();
  });
});

describe('scrolling and hotkey slots', () => {
  it('vertical wheel scrolls sideways only when it dominates', () => {
    expect(wheelToSideways(0, 40)).toBe(40);
    expect(wheelToSideways(30, 10)).toBeNull();
  });
  it('arrows more than 4 px from an edge; step max(168, 60 %)', () => {
    expect(scrollArrows(0, 1000, 400)).toEqual({ left: false, right: true });
    expect(scrollArrows(5, 1000, 400)).toEqual({ left: true, right: true });
    expect(scrollArrows(596, 1000, 400)).toEqual({ left: true, right: false });
    expect(arrowStep(200)).toBe(168);
    expect(arrowStep(1000)).toBe(600);
  });
  it('slots pick the ranked list', () => {
    const ranked = ['A', 'B'];
    expect(pairForSlot(ranked, 1)).toBe('A');
    expect(pairForSlot(ranked, 3)).toBeNull();
    expect(pairForSlot(ranked, 10)).toBeNull();
  });
});
