import { describe, expect, it } from 'vitest';
import { SLOW } from '../../core/test/timeouts';
import {
  BookFlashes,
  FrameGate,
  balanceLabels,
  baseStepOf,
  bidRatio,
  changedPrices,
  depthBarPct,
  groupBook,
  groupPrice,
  groupSide,
  largeMarks,
  maxLevelValue,
  ownOrderKey,
  ownOrderKeys,
  qtyByPrice,
  qtyDecimals,
  rowHeight,
  rowsInView,
  rowsToDraw,
  spreadOf,
  stepInUse,
  stepLabel,
  stepOptions,
} from './bookLogic';

describe('grouping by step', () => {
  it.each([
    // price, step, grouped
    [100.05, 0.1, 100.0],
    [100.12, 0.1, 100.1],
    [99.99, 0.1, 99.9],
    [0.3, 0.1, 0.3], // 0.3 / 0.1 = 2.9999999999999996 without cleaning
    [123.456, 0.01, 123.45],
    [123.456, 1, 123],
    [64999.99, 10, 64990],
    [123.456, 0, 123.456], // no step: unchanged
  ])('%f at step %f → %f', (price, step, grouped) => {
    const rows = groupSide([[String(price), '1']], step);
    expect(rows).toEqual([{ price: grouped, qty: 1 }]);
  });

  it('sums equal groups, keeps first-seen order, skips bad levels', () => {
    const asks = groupSide(
      [
        ['100.05', '1.5'],
        ['100.12', '2'],
        ['100.18', '0.1'],
        ['100.2', '0'], // empty level
        ['abc', '1'],
        ['100.25', 'NaN'],
        ['100.31', '0.2'],
      ],
      0.1,
    );
    expect(asks).toEqual([
      { price: 100.0, qty: 1.5 },
      { price: 100.1, qty: 2.1 },
      { price: 100.3, qty: 0.2 },
    ]);
  });

  it('a price already on a step of one unit of its last decimal groups to itself, as the arithmetic would', SLOW, () => {
    // Prices of up to 12 characters at their tick and coarser ticks, random
    // digits at every magnitude, against groupPrice itself.
    let seed = 7;
    const rnd = () => ((seed = (seed * 16807) % 2147483647) / 2147483647);
    for (let i = 0; i < 20000; i++) {
      const dec = Math.floor(rnd() * 9);
      const intDigits = 1 + Math.floor(rnd() * (11 - dec));
      let text = String(Math.floor(rnd() * 10 ** intDigits));
      if (dec > 0) text += '.' + String(Math.floor(rnd() * 10 ** dec)).padStart(dec, '0');
      if (text.length > 12 || Number(text) <= 0) continue;
      for (let stepDec = dec; stepDec <= 8; stepDec += 1 + Math.floor(rnd() * 3)) {
        const step = Number(`1e-${stepDec}`);
        const [row] = groupSide([[text, '1']], step);
        expect(row!.price, `${text} at ${step}`).toBe(groupPrice(Number(text), step));
      }
    }
    // Texts it does not take the short way: more decimals than the step, an
    // exponent, a sign, too long.
    for (const [text, step] of [['100.125', 0.01], ['1e2', 0.01], ['+100.5', 0.1], ['1234567.891011', 0.000001]] as const) {
      expect(groupSide([[text, '1']], step)[0]!.price).toBe(groupPrice(Number(text), step));
    }
  });

  it('groups a side out of order as one in order, by first appearance', () => {
    const levels = [
      ['100.05', '1'],
      ['100.12', '1'],
      ['100.01', '1'], // back to the first group
      ['100.31', '1'],
      ['100.18', '1'], // back to the second
      ['99.97', '1'],
      ['100.33', '1'],
    ] as const;
    expect(groupSide(levels, 0.1)).toEqual([
      { price: 100.0, qty: 2 },
      { price: 100.1, qty: 2 },
      { price: 100.3, qty: 2 },
      { price: 99.9, qty: 1 },
    ]);
    // Descending, as bids come: the same groups, the other way round.
    expect(groupSide([...levels.slice(0, 2)].reverse(), 0.1)).toEqual([
      { price: 100.1, qty: 1 },
      { price: 100.0, qty: 1 },
    ]);
  });

  it('reads only the first 100 levels and shows the chosen rows per side', () => {
    const levels = Array.from({ length: 150 }, (_, i) => [String(1000 + i), '1'] as const);
    expect(groupSide(levels, 1)).toHaveLength(100);
    expect(groupSide(levels, 1).at(-1)!.price).toBe(1099);
    const book = groupBook({ asks: levels, bids: levels }, 1, 15);
    expect(book.asks).toHaveLength(15);
    expect(book.bids).toHaveLength(15);
    // grouped by 10: the first 100 levels make 10 groups of 10
    expect(groupSide(levels, 10).map((r) => r.qty)).toEqual(Array(10).fill(10));
  });
});

describe('large levels', () => {
  it.each([
    [[1, 1, 1, 10], [false, false, false, true]],
    [[1, 10], [false, false]], // two rows: nothing marked
    [[1, 1, 3], [false, false, false]], // 3 is not above 3 × 1
    [[1, 1, 3.0000001], [false, false, true]],
    [[2, 2, 6], [false, false, false]], // 6 is not above 3 × 2
    [[5, 5, 5], [false, false, false]],
  ])('%j → %j', (qtys, marks) => {
    expect(largeMarks(qtys.map((qty, i) => ({ price: 100 - i, qty })))).toEqual(marks);
  });
});

describe('depth bars, spread and balance', () => {
  const book = {
    bids: [
      { price: 99, qty: 2 },
      { price: 98, qty: 1 },
    ],
    asks: [
      { price: 101, qty: 1 },
      { price: 102, qty: 3 },
    ],
  };

  it('bars are relative to the largest level value of both sides', () => {
    expect(maxLevelValue(book)).toBe(306);
    expect(depthBarPct(306, 306)).toBe(100);
    expect(depthBarPct(153, 306)).toBe(50);
    expect(depthBarPct(10, 0)).toBe(0);
  });

  it.each([
    [99, 101, { spread: 2, pct: 2 }],
    [100.1, 100.3, { spread: 0.2, pct: (0.2 / 100.2) * 100 }],
    [100, 100, { spread: 0, pct: 0 }],
    [101, 100, null], // crossed
    [0, 100, null],
  ])('bid %f ask %f → %j', (b, a, want) => {
    const s = spreadOf({ bids: b ? [{ price: b, qty: 1 }] : [], asks: [{ price: a, qty: 1 }] });
    if (want === null) expect(s).toBeNull();
    else {
      expect(s!.spread).toBe(want.spread);
      expect(s!.pct).toBeCloseTo(want.pct, 12);
    }
  });

  it('spread is null without a side', () => {
    expect(spreadOf({ bids: [], asks: [] })).toBeNull();
  });

  it('balance uses the first 10 rows of each side; 0.5 when empty', () => {
    expect(bidRatio(book)).toBeCloseTo(3 / 7, 12);
    expect(bidRatio({ bids: [], asks: [] })).toBe(0.5);
    const many = Array.from({ length: 20 }, (_, i) => ({ price: 100 - i, qty: 1 }));
    expect(bidRatio({ bids: many, asks: many.slice(0, 10) })).toBe(0.5);
    expect(balanceLabels(0.9)).toEqual({ bid: 90, ask: 10, showBid: true, showAsk: false });
    expect(balanceLabels(0.5)).toEqual({ bid: 50, ask: 50, showBid: true, showAsk: true });
  });
});

describe('flashes', () => {
  it('a changed quantity flashes, a new level does not', () => {
    const before = qtyByPrice({ asks: [{ price: 101, qty: 1 }], bids: [{ price: 99, qty: 2 }] });
    const now = {
      asks: [
        { price: 101, qty: 1.5 },
        { price: 102, qty: 1 },
      ],
      bids: [{ price: 99, qty: 2 }],
    };
    expect([...changedPrices(before, now)]).toEqual([101]);
  });
});

describe('flash bookkeeping', () => {
  const side = (prices: number[], qty: number) => prices.map((price) => ({ price, qty }));
  it('flashes a changed level for 300 ms, restarts on the next change, and remembers only the shown levels', () => {
    const f = new BookFlashes();
    f.update({ asks: side([101, 102], 1), bids: side([99], 1) }, 0);
    expect(f.flashOf(101, 0)).toBe(0); // first drawing: nothing to compare
    f.update({ asks: side([101, 102], 2), bids: side([99], 1) }, 1000);
    expect([f.flashOf(101, 1000), f.flashOf(99, 1000)]).toEqual([1, 0]);
    f.update({ asks: side([101, 102], 2), bids: side([99], 1) }, 1100); // same figures
    expect(f.flashOf(101, 1299)).toBe(1);
    expect(f.flashOf(101, 1300)).toBe(0);
    f.update({ asks: side([101, 102], 3), bids: side([99], 1) }, 1400);
    const again = f.flashOf(101, 1400);
    expect(again).toBeGreaterThan(1); // a new flash, told apart from the last
    // After a reset (another pair or step) a flash still gets a number never
    // seen: a row that ended flash n must not take a new flash n for the old.
    f.reset();
    f.update({ asks: side([101], 1), bids: [] }, 2000);
    f.update({ asks: side([101], 2), bids: [] }, 2100);
    expect(f.flashOf(101, 2100)).toBeGreaterThan(again);
    // A book whose levels keep moving: the memory follows what is shown.
    for (let i = 0; i < 500; i++) f.update({ asks: side([200 + i, 201 + i], i), bids: side([100 + i], i) }, 2000 + i);
    expect(f.size).toBe(3);
  });
});

describe('rows in view (only they flash) and rows drawn', () => {
  it.each([
    // scroll offset, area height, row height → first, last
    [0, 180, 18, 0, 10],
    [-40, 180, 18, 2, 12], // asks scroll upward: negative offsets
    [40, 180, 18, 2, 12],
    [0, 170, 18, 0, 10], // a row partly shown counts
    [0, 0, 18, 0, Infinity], // not measured yet: every row
    [0, 180, 0, 0, Infinity],
  ])('offset %d, area %d, row %d → %d..%d', (offset, area, row, first, last) => {
    expect(rowsInView(offset, area, row)).toEqual({ first, last });
  });
  it.each([
    // rows, last row in view → rows drawn
    [100, 10, 21],
    [15, 10, 15],
    [100, Infinity, 100], // not measured yet: all of them
    [0, 10, 0],
  ])('%d rows, last in view %d → %d drawn', (total, last, drawn) => {
    expect(rowsToDraw(total, { last })).toBe(drawn);
  });
});

describe('own orders', () => {
  it.each([
    [100.04, 0.1, '100.00000000'],
    [100.05, 0.1, '100.00000000'], // taken down like the rows, never up
    [100.07, 0.1, '100.00000000'], // an own sell at 100.07 sits in row 100.0
    [99.96, 0.1, '99.90000000'], // an own buy at 99.96 sits in row 99.9
    [100.1, 0.1, '100.10000000'],
    [0.000123456, 0, '0.00012346'],
  ])('price %f step %f → %s', (p, s, key) => {
    expect(ownOrderKey(p, s)).toBe(key);
  });

  it('marks the row that holds the order, for any price and step', () => {
    // The order's key equals the key of the grouped row its level lands in.
    let seed = 7;
    const rnd = () => ((seed = (seed * 1103515245 + 12345) % 2 ** 31) / 2 ** 31);
    for (let i = 0; i < 2000; i++) {
      const step = [0.01, 0.1, 0.5, 1, 10][i % 5]!;
      const price = Math.round(rnd() * 1e7) / 100;
      if (price <= 0) continue;
      const [row] = groupSide([[String(price), '1']], step);
      expect(ownOrderKey(price, step)).toBe(ownOrderKey(row!.price, step));
      expect(ownOrderKeys([{ symbol: 'X', side: 'BUY', price: String(price) }], 'X', step).bids.has(ownOrderKey(row!.price, step))).toBe(true);
    }
  });

  it('maps BUY to bids and SELL to asks of the pair only, skipping bad prices', () => {
    const keys = ownOrderKeys(
      [
        { symbol: 'btcusdt', side: 'BUY', price: '99.02' },
        { symbol: 'BTCUSDT', side: 'SELL', price: '101' },
        { symbol: 'BTCUSDT', side: 'SELL', price: '0' },
        { symbol: 'BTCUSDT', side: 'BUY', price: null },
        { symbol: 'ETHUSDT', side: 'BUY', price: '98' },
      ],
      'BTCUSDT',
      0.1,
    );
    expect([...keys.bids]).toEqual(['99.00000000']);
    expect([...keys.asks]).toEqual(['101.00000000']);
    // a grouped row keyed the same way meets the order
    expect(keys.bids.has(ownOrderKey(99.0, 0.1))).toBe(true);
  });
});

describe('step choices', () => {
  it('base step from the catalogue precision, else from the book gaps, else 0.01', () => {
    expect(baseStepOf(2, undefined)).toBe(0.01);
    expect(baseStepOf(4, undefined)).toBe(0.0001);
    expect(
      baseStepOf(undefined, {
        asks: [
          ['100.3', '1'],
          ['100.5', '1'],
        ],
        bids: [
          ['100.1', '1'],
          ['100.0', '1'],
        ],
      }),
    ).toBe(0.1);
    expect(baseStepOf(undefined, { asks: [['1', '1']], bids: [] })).toBe(0.01);
  });

  it('five options from the base; stored choice when it parses above 0', () => {
    expect(stepOptions(0.01)).toEqual([0.01, 0.1, 1, 10, 100]);
    expect(stepOptions(0.0001)).toEqual([0.0001, 0.001, 0.01, 0.1, 1]);
    expect(stepOptions(0)).toEqual([0.01, 0.1, 1, 10, 100]);
    expect(stepInUse('0.1', 0.01)).toBe(0.1);
    expect(stepInUse('0', 0.01)).toBe(0.01);
    expect(stepInUse('x', 0.01)).toBe(0.01);
    expect(stepInUse(undefined, 0.01)).toBe(0.01);
    expect(stepLabel(0.0001)).toBe('0.0001');
    expect(stepLabel(1000)).toBe('1,000');
  });

  it('quantity decimals and row height', () => {
    expect([0, 1, 3, 10].map(qtyDecimals)).toEqual([4, 2, 3, 8]);
    expect(rowHeight('20px', 300, 50)).toBe(20);
    expect(rowHeight('bogus', 100, 50)).toBe(18);
    expect(rowHeight('18', 1000, 20)).toBe(50);
  });
});

describe('FrameGate', () => {
  it('draws only the last value pushed within one frame', () => {
    const frames: Array<() => void> = [];
    const drawn: number[] = [];
    const gate = new FrameGate<number>(
      (v) => drawn.push(v),
      (cb) => frames.push(cb),
      () => {},
    );
    gate.push(1);
    gate.push(2);
    gate.push(3);
    expect(frames).toHaveLength(1);
    frames.shift()!();
    expect(drawn).toEqual([3]);
    gate.push(4);
    expect(frames).toHaveLength(1);
    gate.dispose();
    frames.shift()!();
    expect(drawn).toEqual([3]);
  });
});
