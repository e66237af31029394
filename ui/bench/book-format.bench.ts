// The order book's work per depth event: 100 levels a side grouped, each
// row's own-order key and its price, quantity and value texts, and the
// middle line's change. "before" keeps the float versions the book used
// before exact decimals (own-order key by the nearest multiple, the change
// by toFixed); "now" is the code in use. Both run in the same process.
//
//   cd ui && npx vitest bench --run bench/book-format.bench.ts
import { bench, describe } from 'vitest';
import { fixedEnUs, groupBook, ownOrderKey, ownOrderKeys, qtyDecimals } from '../src/domain/book/bookLogic';
import { changeDirection, cleanFloat, formatChangePct, stepDecimals } from '../src/domain/market/format';

function oldOwnOrderKey(price: number, step: number): string {
  if (!(step > 0)) return price.toFixed(8);
  return cleanFloat(Math.round(cleanFloat(price / step)) * step).toFixed(8);
}

function oldFormatChangePct(v: number): string {
  if (!Number.isFinite(v)) return '—';
  return `${v > 0 ? '+' : ''}${(v * 100).toFixed(2)}%`;
}

const oldChangeDirection = (v: number) => (!Number.isFinite(v) || v === 0 ? 'flat' : v > 0 ? 'up' : 'down');

// A BTC-like book: 100 levels a side around 65,000 with 2-decimal prices and
// 6-decimal quantities, as the exchange sends them (texts).
const events = Array.from({ length: 64 }, (_, e) => {
  const mid = 65000 + e * 0.37;
  const level = (i: number, sign: number) => [
    (mid + sign * (0.01 + i * 0.5)).toFixed(2),
    (0.000123 + ((i * 7919 + e * 104729) % 100000) / 1e5).toFixed(6),
  ];
  return {
    bids: Array.from({ length: 100 }, (_, i) => level(i, -1)),
    asks: Array.from({ length: 100 }, (_, i) => level(i, 1)),
    change: ((e % 9) - 4) * 0.000013,
  };
});
const orders = [
  { symbol: 'BTCUSDT', side: 'BUY', price: '64990.07' },
  { symbol: 'BTCUSDT', side: 'SELL', price: '65010.96' },
];
const step = 0.01;
const priceDec = stepDecimals(step);
const qtyDec = qtyDecimals(6);

function drawEvent(
  n: number,
  key: (price: number, step: number) => string,
  pct: (v: number) => string,
  dir: (v: number) => string,
): number {
  const ev = events[n % events.length]!;
  const book = groupBook(ev, step, 100);
  const own = ownOrderKeys(orders, 'BTCUSDT', step);
  let chars = 0;
  for (const [rows, marks] of [
    [book.asks, own.asks],
    [book.bids, own.bids],
  ] as const) {
    for (const row of rows) {
      const mine = marks.has(key(row.price, step));
      chars += fixedEnUs(row.price, priceDec).length + fixedEnUs(row.qty, qtyDec).length;
      chars += fixedEnUs(row.price * row.qty, 2).length + (mine ? 1 : 0);
    }
  }
  return chars + pct(ev.change).length + dir(ev.change).length;
}

// Long enough runs after a warm-up, so the first one is not paying for the JIT.
const TIMING = { time: 3000, warmupTime: 1000, warmupIterations: 200 };
let n = 0;
let sink = 0;
describe('one depth event of 100 levels a side', () => {
  bench('before', () => void (sink += drawEvent(n++, oldOwnOrderKey, oldFormatChangePct, oldChangeDirection)), TIMING);
  bench('now', () => void (sink += drawEvent(n++, ownOrderKey, formatChangePct, changeDirection)), TIMING);
});

export { sink };
