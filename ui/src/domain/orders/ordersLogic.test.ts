import { describe, expect, it } from 'vitest';
import {
  applyUpdate,
  averageFillPrice,
  filledPct,
  groupFills,
  historyPairs,
  historyTsv,
  keepRange,
  markCanceled,
  mergeKnown,
  readStoredRows,
  statusOf,
  timeText,
  toOrderRow,
  type OrderLists,
  type WsOrderUpdate,
} from './ordersLogic';
import type { WsFill } from '../holdings/types';

const NOW = new Date(2026, 5, 10, 15, 30, 0).getTime();
const upd = (p: Partial<WsOrderUpdate>): WsOrderUpdate => ({
  symbol: 'btcusdt',
  orderId: '1',
  side: 'buy',
  orderType: 'LIMIT',
  price: '100',
  origQty: '2',
  executedQty: '0',
  status: 'NEW',
  transactTime: NOW - 1000,
  cumulativeQuoteQty: '0',
  updateTime: 0,
  ...p,
});
const fill = (p: Partial<WsFill>): WsFill => ({
  symbol: 'X',
  id: 'f',
  orderId: '1',
  price: '100',
  qty: '1',
  quoteQty: '100',
  commission: '0',
  commissionAsset: 'USDT',
  time: NOW,
  isBuyer: true,
  isMaker: false,
  ...p,
});

describe('order rows', () => {
  it.each([
    ['partially_filled', 'PARTIALLY_FILLED'],
    [' FILLED ', 'FILLED'],
    ['CANCELED', 'CANCELED'],
    ['PARTIALLY_CANCELED', 'CANCELED'],
    ['PENDING_NEW', 'NEW'],
    [undefined, 'NEW'],
  ])('status %j maps to %s', (raw, status) => {
    expect(statusOf(raw)).toBe(status);
  });

  it('reads a row: upper-case pair, side, type, numbers, updateTime fallback', () => {
    expect(toOrderRow(upd({ side: 'sell', orderType: 'stop', price: 'x' }))).toMatchObject({
      symbol: 'BTCUSDT',
      side: 'SELL',
      type: '',
      price: 0,
      updateTime: NOW - 1000,
    });
  });

  it('keeps a partly filled order open, moves a filled one to the history and asks to save', () => {
    let lists = { openOrders: [], historyOrders: [] } as ReturnType<typeof applyUpdate> & object;
    lists = applyUpdate(lists, upd({ status: 'PARTIALLY_FILLED', executedQty: '1' }))!;
    expect([lists.openOrders.length, lists.historyOrders.length, lists.save]).toEqual([1, 0, false]);
    lists = applyUpdate(lists, upd({ status: 'FILLED', executedQty: '2' }))!;
    expect([lists.openOrders.length, lists.historyOrders.length, lists.save]).toEqual([0, 1, true]);
    expect(applyUpdate(lists, upd({ orderId: '' }))).toBeNull();
  });

  it('a partly filled order cancelled from the panel stays in the history when its late push says PARTIALLY_CANCELED', () => {
    let lists: OrderLists = { openOrders: [], historyOrders: [] };
    lists = applyUpdate(lists, upd({ status: 'PARTIALLY_FILLED', executedQty: '1' }))!;
    lists = markCanceled(lists, lists.openOrders[0]!.orderId, NOW)!;
    lists = applyUpdate(lists, upd({ status: 'PARTIALLY_CANCELED', executedQty: '1' }))!;
    expect(lists.openOrders).toEqual([]);
    expect(lists.historyOrders.map((o) => [o.status, o.executedQty])).toEqual([['CANCELED', 1]]);
  });
});

describe('history rebuild', () => {
  it('groups fills per order, taking side and price from each order own fills', () => {
    const rows = groupFills('ethusdt', [
      fill({ orderId: 'A', isBuyer: true, price: '10', qty: '1', quoteQty: '10', time: NOW - 5 }),
      fill({ orderId: 'B', isBuyer: false, price: '20', qty: '2', quoteQty: '0', time: NOW - 3 }),
      fill({ orderId: 'A', isBuyer: true, price: '12', qty: '1', quoteQty: '12', time: NOW - 1 }),
    ]);
    expect(rows).toEqual([
      expect.objectContaining({ orderId: 'A', symbol: 'ETHUSDT', side: 'BUY', price: 10, executedQty: 2, cumulativeQuoteQty: 22, transactTime: NOW - 5, updateTime: NOW - 1, status: 'FILLED' }),
      expect.objectContaining({ orderId: 'B', side: 'SELL', price: 20, cumulativeQuoteQty: 40 }),
    ]);
  });

  it('takes known type, final status and limit price; an open order stays FILLED; unknown gets its average', () => {
    const grouped = groupFills('BTCUSDT', [
      fill({ orderId: 'open', price: '99', qty: '1', quoteQty: '99' }),
      fill({ orderId: 'mkt', price: '50', qty: '1', quoteQty: '50' }),
      fill({ orderId: 'mkt', price: '52', qty: '1', quoteQty: '52' }),
    ]);
    const known = [
      toOrderRow(upd({ orderId: 'open', status: 'PARTIALLY_FILLED', price: '100' })),
    ];
    const [open, mkt] = mergeKnown(grouped, known);
    expect(open).toMatchObject({ type: 'LIMIT', status: 'FILLED', price: 100 });
    expect(mkt).toMatchObject({ type: '', price: 51 });
  });

  it('a simulated buy, whose fills report the quantity net of the 0.1 % fee, is listed at the price it filled at', () => {
    // LIMIT buy of 0.01 at 63,351: 633.51 spent, 0.00999 BTC received.
    const [limit] = mergeKnown(groupFills('BTCUSDT', [fill({ orderId: 'L', price: '63351', qty: '0.00999', quoteQty: '633.51' })]), []);
    expect(averageFillPrice(limit!)).toBeCloseTo(63351, 6);
    // MARKET buy of 100 USDT filled at 64,939.25 over two fills.
    const [market] = mergeKnown(
      groupFills('BTCUSDT', [
        fill({ orderId: 'M', price: '64939.25', qty: '0.0009989', quoteQty: '64.93925' }),
        fill({ orderId: 'M', price: '64939.25', qty: '0.000538', quoteQty: '35.06075' }),
      ]),
      [],
    );
    expect(market!.price).toBeCloseTo(64939.25, 6);
    expect(averageFillPrice(market!)).toBeCloseTo(64939.25, 6);
  });

  it('keeps only rows of the range', () => {
    const old = toOrderRow(upd({ orderId: 'old', transactTime: NOW - 8 * 86400000, status: 'FILLED' }));
    const recent = toOrderRow(upd({ orderId: 'new', transactTime: NOW - 86400000, status: 'FILLED' }));
    expect(keepRange([old, recent], NOW - 604800000).map((r) => r.orderId)).toEqual(['new']);
  });

  it('asks the filter pair only; otherwise favourites then held non-USDT assets', () => {
    const balances = { USDT: { free: 5, locked: 0 }, SOL: { free: 0, locked: 1 }, BTC: { free: 1, locked: 0 }, DOGE: { free: 0, locked: 0 } };
    expect(historyPairs('ethusdt', ['BTCUSDT'], balances)).toEqual(['ETHUSDT']);
    expect(historyPairs(null, ['btcusdt', 'ADAUSDT'], balances)).toEqual(['BTCUSDT', 'ADAUSDT', 'SOLUSDT']);
  });
});

describe('panel functions', () => {
  it('average fill price falls back to the price; a MARKET order shows its average', () => {
    expect(averageFillPrice(toOrderRow(upd({ executedQty: '2', cumulativeQuoteQty: '210' })))).toBe(105);
    expect(averageFillPrice(toOrderRow(upd({})))).toBe(100);
    expect(filledPct(toOrderRow(upd({ executedQty: '3' })))).toBe(100);
    expect(filledPct(toOrderRow(upd({ origQty: '0' })))).toBe(0);
  });

  it.each([
    [new Date(2026, 5, 10, 9, 5, 7).getTime(), '09:05:07'],
    [new Date(2026, 5, 9, 23, 1, 0).getTime(), '09/06 23:01'],
    [new Date(2026, 4, 27, 10, 0, 0).getTime(), '27/05/26'],
  ])('time text of %d', (t, text) => {
    expect(timeText(t, NOW)).toBe(text);
  });

  it('exports tab-separated rows with a header', () => {
    const row = toOrderRow(upd({ status: 'FILLED', executedQty: '2', cumulativeQuoteQty: '210', transactTime: new Date(2026, 5, 10, 9, 0, 0).getTime() }));
    expect(historyTsv([row], NOW, (k) => k.split('.').pop()!)).toBe(
      'date\tpair\tside\ttype\tprice\tqty\tstatus\n09:00:00\tBTCUSDT\tbuy\tLIMIT\t105\t2\tfilled',
    );
  });

  it('reads the stored history back, dropping rows without id', () => {
    const row = toOrderRow(upd({ status: 'FILLED' }));
    expect(readStoredRows(JSON.parse(JSON.stringify([row, { orderId: '' }, 3])))).toEqual([row]);
    expect(readStoredRows('nope')).toEqual([]);
  });
});
