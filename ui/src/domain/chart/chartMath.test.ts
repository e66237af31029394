import { describe, expect, it } from 'vitest';
import {
  alertLineTitle,
  candlesMeet,
  captureFileName,
  centreRatio,
  centreScrollPosition,
  clampNotesHeight,
  defaultVisibleRange,
  detectCrossing,
  fitRange,
  focusScale,
  formatDuration,
  groupMarkers,
  hitLine,
  markerAbove,
  markerQty,
  measureFigures,
  menuPosition,
  olderPageRequest,
  pairPriceTexts,
  parseLinePrice,
  priceDecimals,
  rangeAccepted,
  shiftRange,
  snapPrice,
  textDecimals,
  type TradeMarker,
  placeMarkerLabels,
  withLiveCandles,
} from './chartMath';

describe('visible windows and paging', () => {
  it('default window: last 50 candles, all when fewer (at least 10 counted), 1.5 bars of room', () => {
    expect(defaultVisibleRange(500)).toEqual({ from: 449.5, to: 501.5 });
    expect(defaultVisibleRange(8)).toEqual({ from: -2.5, to: 9.5 });
    expect(defaultVisibleRange(30)).toEqual({ from: -0.5, to: 31.5 });
  });
  it.each([
    [{ from: 10, to: 12 }, 100, false],
    [{ from: 10, to: 13 }, 100, true],
    [{ from: -201, to: 20 }, 100, false],
    [{ from: -200, to: 20 }, 100, true],
    [{ from: 10, to: 301 }, 100, false],
    [{ from: 101, to: 150 }, 100, false],
    [{ from: NaN, to: 20 }, 100, false],
    [{ from: -50, to: -1 }, 100, false],
  ])('remembered range %j with %s candles accepted: %s', (r, n, ok) => {
    expect(rangeAccepted(r, n)).toBe(ok);
  });
  it('a remembered range of 2 bars falls back to the default window', () => {
    expect(fitRange({ from: 3, to: 5 }, 8)).toEqual({ from: -2.5, to: 9.5 });
  });
  it('a page of 500 prepended moves the view from 10–60 to 510–560', () => {
    expect(shiftRange({ from: 10, to: 60 }, 500)).toEqual({ from: 510, to: 560 });
  });
  it('asks for the 500 intervals before the oldest candle', () => {
    expect(olderPageRequest(1_000_000_000, 60)).toEqual({ limit: 500, startTime: 1_000_000_000 - 30_000_000, endTime: 999_999_999 });
  });
  const mins = (from: number, to: number, tag = 'h') =>
    Array.from({ length: to - from + 1 }, (_, i) => ({ openTime: (from + i) * 60_000, tag }));
  const show = (list: { openTime: number; tag: string }[]) => list.map((c) => `${c.openTime / 60_000}${c.tag}`).join(' ');
  it.each([
    ['live candles after the history are kept', mins(1000, 1004), mins(1005, 1008, 'l'), '1000h 1001h 1002h 1003h 1004h 1005l 1006l 1007l 1008l'],
    ['the newest history candle may still be forming: live wins there', mins(1000, 1002), mins(1002, 1003, 'l'), '1000h 1001h 1002l 1003l'],
    ['older closed history stands against a live copy; live fills a hole', [...mins(1000, 1001), ...mins(1003, 1004)], mins(1000, 1002, 'l'), '1000h 1001h 1002l 1003h 1004h'],
    ['no live candles', mins(1, 2), [], '1h 2h'],
  ])('history with live candles: %s', (_, history, live, want) => {
    expect(show(withLiveCandles(history, live))).toBe(want);
  });
  it.each([
    [mins(0, 4), mins(10_000, 10_004), 60, false],
    [mins(0, 4), mins(5, 9), 60, true],
    [mins(0, 4), mins(6, 9), 60, false],
    [mins(0, 4), mins(3, 9), 60, true],
    [mins(10, 14), mins(0, 8), 60, false],
    [mins(0, 4), [], 60, true],
  ])('cache %# and a fresh answer meet: %s', (cached, fresh, seconds, want) => {
    expect(candlesMeet(cached, fresh, seconds as number)).toBe(want);
  });
});

describe('focus scale', () => {
  it('puts the focus at the usable pane centre by default and keeps every candle inside', () => {
    const r = focusScale({ min: 90, max: 110 }, 100, null)!;
    // usable share 0.65; ratio (0.5 - 0.25) / 0.65
    const ratio = 0.25 / 0.65;
    expect((100 - r.min) / (r.max - r.min)).toBeCloseTo(ratio, 10);
    expect(r.min).toBeLessThan(90);
    expect(r.max).toBeGreaterThan(110);
    const d = Math.max(10 / ratio, 10 / (1 - ratio));
    expect(r.max - r.min).toBeCloseTo(1.06 * d, 10);
  });
  it('takes a given ratio, and stands aside without a focus or usable share', () => {
    const r = focusScale({ min: 100, max: 120 }, 100, 0.2)!;
    expect(r.min).toBeCloseTo(100 - 0.2 * 1.06 * 25);
    expect(focusScale({ min: 1, max: 2 }, null, 0.5)).toBeNull();
    expect(focusScale({ min: 1, max: 2 }, 1.5, 0.5, 0.6, 0.5)).toBeNull();
  });
  it('centres the last candle and the focus price', () => {
    expect(centreScrollPosition({ from: 0, to: 100 }, 90, 450, 500)).toBeCloseTo(10 + 200 / 5);
    expect(centreScrollPosition({ from: 0, to: 100 }, 90, null, 500)).toBe(60);
    expect(centreRatio(100, 300, 400)).toBe(0.5);
    expect(centreRatio(100, 150, 400)).toBeNull();
  });
});

describe('measurements and texts', () => {
  it.each([
    [0, '0s'],
    [59.4, '59s'],
    [60, '1m'],
    [7_500, '2h 5m'],
    [14_400, '4h'],
    [93_600, '1d 2h'],
    [259_200, '3d'],
    [-5, '0s'],
    [NaN, '0s'],
  ])('duration %s → %s', (s, text) => {
    expect(formatDuration(s)).toBe(text);
  });
  it('figures between two points', () => {
    expect(measureFigures({ time: 0, price: 100, logical: 0 }, { time: 3600, price: 110, logical: 60 }, 60)).toEqual({
      change: 10, percent: 10, seconds: 3600, bars: 60,
    });
    expect(measureFigures({ time: 60, price: 0, logical: 0 }, { time: 0, price: 5, logical: 0 }, 0)).toMatchObject({ percent: 0, bars: 0, seconds: 60 });
  });
  it.each([
    ['0,5', 0.5],
    [' 12.25 ', 12.25],
    ['abc', null],
    ['0', null],
    ['-3', null],
    ['', null],
    ['1.2.3', null],
  ])('line editor reads %j as %s', (text, v) => {
    expect(parseLinePrice(text)).toBe(v);
  });
  it('snaps to the nearest OHLC within tolerance; hits the nearest line, later ones winning ties', () => {
    const c = { open: 10, high: 12, low: 9, close: 11 };
    expect(snapPrice(11.9, c, 0.2)).toBe(12);
    expect(snapPrice(10.5, c, 0.2)).toBe(10.5);
    expect(snapPrice(10.5, null, 5)).toBe(10.5);
    const lines = [{ id: 'a', price: 100 }, { id: 'b', price: 102 }];
    expect(hitLine(lines, 101, 1)?.id).toBe('b');
    expect(hitLine(lines, 100.4, 1)?.id).toBe('a');
    expect(hitLine(lines, 105, 1)).toBeNull();
  });
  it('menu, notes height, capture name and alert titles', () => {
    expect(menuPosition(1400, 880, 1440, 900)).toEqual({ left: 1250, top: 784 });
    expect(menuPosition(-5, 2, 1440, 900)).toEqual({ left: 4, top: 4 });
    expect(clampNotesHeight(10, 600)).toBe(72);
    expect(clampNotesHeight(900, 300)).toBe(208);
    expect(clampNotesHeight(900, 600)).toBe(440);
    expect(captureFileName(null, 'Min1')).toBe('halvorix-Min1.png');
    expect(captureFileName('BTCUSDT', 'Hour4')).toBe('BTCUSDT-Hour4.png');
    expect(alertLineTitle('ABOVE', 1234.56789, 2)).toBe('↑ 1,234.57');
    expect(alertLineTitle('BELOW', 0.5, 4)).toBe('↓ 0.5');
    expect(markerQty(0.1234567)).toBe('0.123457');
    expect(markerQty(2)).toBe('2');
    expect(markerQty(0)).toBe('0');
  });
});

describe('trade markers', () => {
  const m = (side: string, time: number, qty: number, price: number, extra: Partial<TradeMarker> = {}): TradeMarker => ({
    symbol: 'btcusdt', side, time, qty, price, quoteQty: 0, closePct: null, pnlPct: null, ...extra,
  });
  it('groups per bucket and side with weighted prices and outcomes passed to the buys they close', () => {
    const groups = groupMarkers(
      [
        m('BUY', 60_000, 1, 100),
        m('BUY', 61_000, 3, 200, { quoteQty: 600 }),
        m('BUY', 180_000, 2, 150),
        m('SELL', 300_000, 2, 210, { closePct: 50, pnlPct: 10, quoteQty: 420 }),
        m('SELL', 301_000, 1, 190, { closePct: 70, pnlPct: -40 }),
        m('BUY', 300_500, 1, 1, { symbol: 'ETHUSDT' }),
      ],
      'BTCUSDT',
      60,
    );
    expect(groups).toHaveLength(3);
    expect(groups[0]).toMatchObject({ kind: 'buy', time: 60, qty: 4, price: 175, outcome: 'win' });
    expect(groups[1]).toMatchObject({ kind: 'buy', time: 180, qty: 2, outcome: null });
    const sell = groups[2]!;
    expect(sell).toMatchObject({ kind: 'sell', time: 300, qty: 3, pct: 100 });
    expect(sell.pnl).toBeCloseTo((10 * 420 - 40 * 1) / 421);
    expect(sell.outcome).toBe('win');
    expect(markerAbove(groups[0]!)).toBe(false);
    expect(markerAbove(sell)).toBe(true);
  });
  it('a losing sell marks the buys it closes and stands below; a buy fully closed stops taking outcomes', () => {
    const groups = groupMarkers(
      [
        m('BUY', 0, 1, 100),
        m('BUY', 120_000, 1, 100),
        m('SELL', 240_000, 1, 90, { pnlPct: -10 }),
        m('SELL', 360_000, 1, 120, { pnlPct: 20 }),
      ],
      'BTCUSDT',
      60,
    );
    expect(groups.map((g) => `${g.kind}:${g.outcome}`)).toEqual(['buy:loss', 'buy:win', 'sell:loss', 'sell:win']);
    expect(markerAbove(groups[0]!)).toBe(true);
    expect(markerAbove(groups[2]!)).toBe(false);
  });
});

describe('line crossings', () => {
  const lines = [{ price: 100 }];
  it.each([
    [99, 100, 'up'],
    [100, 99.5, 'down'],
    [101, 100, null],
    [100, 100, null],
    [98, 99, null],
  ])('%s → %s crosses: %s', (a, b, dir) => {
    const c = detectCrossing(a, b, lines);
    expect(c?.direction ?? null).toBe(dir);
  });
  it('reports the line nearest the new price, the first on a tie', () => {
    const many = [{ price: 101 }, { price: 103 }, { price: 103 }, { price: 102 }];
    expect(detectCrossing(100, 104, many)).toEqual({ linePrice: 103, direction: 'up' });
    expect(detectCrossing(104, 100, many)).toEqual({ linePrice: 101, direction: 'down' });
  });
});

describe('trade-marker price texts', () => {
  // Pane 300 px wide; a text of 6 characters needs 38 px beside its 16 px disc.
  it.each([
    ['alone: right of its disc', [{ x: 100, y: 100 }], ['right']],
    ['near the price axis: left of its disc', [{ x: 280, y: 100 }], ['left']],
    ['two neighbours on one line: the first text goes left of its disc', [{ x: 100, y: 100 }, { x: 120, y: 100 }], ['left', 'right']],
    ['three in a row: the middle one has no room for its text', [{ x: 100, y: 100 }, { x: 120, y: 100 }, { x: 140, y: 100 }], ['left', null, 'right']],
    ['neighbours far enough apart: both right', [{ x: 100, y: 100 }, { x: 170, y: 100 }], ['right', 'right']],
    ['one above the other, 20 px apart: both right', [{ x: 100, y: 100 }, { x: 108, y: 120 }], ['right', 'right']],
    ['at the left edge with a neighbour: nowhere', [{ x: 20, y: 50 }, { x: 44, y: 50 }], [null, 'right']],
  ])('%s', (_, spots, sides) => {
    expect(placeMarkerLabels(spots.map((s) => ({ ...s, text: '37.896' })), 300)).toEqual(sides);
  });
});

describe('price decimals before the catalogue has the pair', () => {
  it.each([
    ['0.00001230', 7],
    ['65000.5', 1],
    ['65000.50000000', 1],
    ['12', 0],
    [1.5e-7, 8],
    [0.0000125, 7],
    ['abc', 0],
    ['', 0],
    ['0.' + '1'.repeat(20), 15],
  ])('%s shows %d decimals', (text, want) => {
    expect(textDecimals(text)).toBe(want);
  });

  it('takes the catalogue when it has the pair, else the most the pair\'s texts show, at least 2', () => {
    expect(priceDecimals(4, ['0.00001234'])).toBe(4);
    expect(priceDecimals(null, ['0.00001234', '0.0000123'])).toBe(8);
    expect(priceDecimals(null, ['65000.5'])).toBe(2);
    expect(priceDecimals(null, [])).toBe(2);
  });

  it("a sub-cent pair's market texts keep its digits on the axis, the line editor and the alert label", () => {
    const market = {
      history: { 'PEPEUSDT:Min1': [{ open: '0.00001230', high: '0.00001240', low: '0.00001220', close: '0.00001234' }] },
      klines: {},
      bookTickers: {},
      trades: {},
      tickers24h: {},
    };
    const d = priceDecimals(null, pairPriceTexts(market, 'PEPEUSDT', 'Min1'));
    expect(d).toBe(8);
    expect((0.0000125).toFixed(d)).toBe('0.00001250');
    expect(parseLinePrice((0.0000125).toFixed(d))).toBe(0.0000125);
    expect(alertLineTitle('ABOVE', 0.0000125, Math.max(2, textDecimals('0.0000125')))).toBe('↑ 0.0000125');
    expect(pairPriceTexts({ ...market, history: {}, trades: { PEPEUSDT: [{ price: '0.000012345' }] } }, 'PEPEUSDT', 'Min1')).toEqual(['0.000012345']);
  });
});
