// A busy trading desk for the layout scenarios: four pairs with prices and
// candles, positions with profit and loss, open orders, order history,
// scheduled orders, alert lines, trade markers, log entries and an order
// book, in a chosen window size, theme and density, the log panel open.
import { btc, openOrder } from './fixtures.mjs';
import { FIXED_TIME } from './harness.mjs';

const MIN = 60_000;
const H = 3_600_000;

const pair = (base, quoteAssetPrecision, baseAssetPrecision, step) => ({
  ...btc,
  symbol: `${base}USDT`,
  baseAsset: base,
  quoteAssetPrecision,
  baseAssetPrecision,
  baseSizePrecision: step,
});

export const deskSymbols = [btc, pair('ETH', 2, 4, '0.0001'), pair('AVAX', 3, 2, '0.01'), pair('SHIB', 8, 0, '1')];
const prices = { BTCUSDT: 64235.5, ETHUSDT: 3456.78, AVAXUSDT: 38.125, SHIBUSDT: 0.00001734 };

function candles(symbol, n, close) {
  const last = Math.floor(FIXED_TIME / MIN) * MIN;
  return Array.from({ length: n }, (_, i) => {
    const c = close * (1 + Math.sin(i / 7) * 0.01 + (i - n) * 0.0001);
    return {
      symbol, interval: '1m', openTime: last - (n - 1 - i) * MIN,
      open: String(c * 0.999), high: String(c * 1.003), low: String(c * 0.997), close: String(c), volume: '12.5', isClosed: true,
    };
  });
}

const openOrders = [
  openOrder({ orderId: '101', symbol: 'BTCUSDT', price: '62000', origQty: '0.012345', executedQty: '0.004', status: 'PARTIALLY_FILLED' }),
  openOrder({ orderId: '102', symbol: 'ETHUSDT', side: 'SELL', price: '3600.5', origQty: '1.25' }),
  openOrder({ orderId: '103', symbol: 'AVAXUSDT', price: '35.5', origQty: '42.5' }),
  openOrder({ orderId: '104', symbol: 'SHIBUSDT', side: 'SELL', price: '0.00001912', origQty: '25000000' }),
];

const historyOrders = [
  openOrder({ orderId: '201', symbol: 'BTCUSDT', price: '63120.45', origQty: '0.0155', executedQty: '0.0155', cumulativeQuoteQty: '978.36', status: 'FILLED', updateTime: FIXED_TIME - 20 * MIN }),
  openOrder({ orderId: '202', symbol: 'AVAXUSDT', side: 'SELL', orderType: 'MARKET', price: '0', origQty: '120.55', executedQty: '120.55', cumulativeQuoteQty: '4625.5', status: 'FILLED', updateTime: FIXED_TIME - 26 * H }),
  openOrder({ orderId: '203', symbol: 'SHIBUSDT', price: '0.00001701', origQty: '12345678', executedQty: '12345678', cumulativeQuoteQty: '210.0', status: 'FILLED', updateTime: FIXED_TIME - 3 * 24 * H }),
  openOrder({ orderId: '204', symbol: 'ETHUSDT', price: '3333.33', origQty: '0.5', status: 'CANCELED', updateTime: FIXED_TIME - 9 * 24 * H }),
];

const scheduled = (id, extra) => ({
  id, symbol: 'BTCUSDT', side: 'BUY', orderType: 'MARKET', quantity: null, quoteOrderQty: '250', price: null,
  triggerType: 'TIME', executeAt: FIXED_TIME + 2 * H, triggerPrice: null, triggerCondition: null,
  status: 'pending', createdAt: FIXED_TIME - H, executedAt: null, error: null, orderId: null, ...extra,
});
const scheduledOrders = [
  scheduled('s1'),
  scheduled('s2', { symbol: 'AVAXUSDT', side: 'SELL', orderType: 'LIMIT', quantity: '42.5', quoteOrderQty: null, price: '41.25', triggerType: 'PRICE', executeAt: null, triggerPrice: '40.125', triggerCondition: 'ABOVE' }),
  scheduled('s3', { symbol: 'ETHUSDT', status: 'executed', executedAt: FIXED_TIME - 2 * H, orderId: '991', createdAt: FIXED_TIME - 5 * H }),
];

const balance = (asset, free, avgEntryPrice, realizedPnl = 0) => ({
  asset, free, locked: 0, avgEntryPrice, totalBought: free * avgEntryPrice, totalSold: 0, totalFeesQuote: 0.5, realizedPnl, historyAnchor: 0, updatedAt: FIXED_TIME,
});

const marker = (id, symbol, side, minutesAgo, price, qty) => ({
  id, symbol, side, time: FIXED_TIME - minutesAgo * MIN, qty, price, quoteQty: qty * price, closePct: side === 'SELL' ? 50 : null, pnlPct: side === 'SELL' ? 1.25 : null,
});

/** The fake bridge's set-up for the desk. */
export function deskBridge({ theme = 'obsidian', density = 'compact', language = 'es', positionsTab = 'positions', ordersTab = 'operate', selected = 'AVAXUSDT', paperTrading = false } = {}) {
  return {
    answers: {
      api_get_symbols: { value: deskSymbols },
      api_get_account: {
        value: {
          balances: [
            { asset: 'USDT', free: '12345.67', locked: '0' },
            { asset: 'BTC', free: '0.53125', locked: '0' },
            { asset: 'ETH', free: '2.5', locked: '0' },
            { asset: 'AVAX', free: '120.55', locked: '0' },
            { asset: 'SHIB', free: '12345678', locked: '0' },
          ],
        },
      },
      api_get_open_orders: { value: openOrders },
      api_get_klines: { value: candles(selected, 300, prices[selected]) },
      api_get_ticker_24h: { value: { symbol: selected, lastPrice: String(prices[selected]), priceChangePercent: '0.025', volume: '1000', highPrice: '0', lowPrice: '0', quoteVolume: '1', openTime: 0, closeTime: 0 } },
      api_get_my_trades: { value: [] },
      api_get_ws_status: { value: { public: 'connected', private: 'connected' } },
      list_scheduled: { value: scheduledOrders },
      list_alerts: {
        value: [
          { id: 'a1', symbol: selected, price: String(prices[selected] * 1.01), condition: 'ABOVE', active: true, createdAt: FIXED_TIME - H, triggeredAt: null, triggeredPrice: null },
        ],
      },
      set_paper_mode: { value: null },
    },
    store: {
      'settings.json': {
        favorites_state: { favorites: ['BTCUSDT', 'ETHUSDT', 'AVAXUSDT', 'SHIBUSDT'], selectedSymbol: selected },
        preferences: { theme, density, language, positionsTab, ordersTab, paperTrading },
        orders_state: { historyOrders, lastHistoryFetch: FIXED_TIME, historyRange: '7d' },
        holdings_state: {
          balances: {
            USDT: balance('USDT', 12345.67, 0),
            BTC: balance('BTC', 0.53125, 61234.56, 123.45),
            ETH: balance('ETH', 2.5, 3612.4, -45.2),
            AVAX: balance('AVAX', 120.55, 36.42),
            SHIB: balance('SHIB', 12345678, 0.00001801),
          },
          tradeMarkers: [
            marker('m1', selected, 'BUY', 40, prices[selected] * 0.995, 10),
            marker('m2', selected, 'BUY', 39, prices[selected] * 0.994, 12.5),
            marker('m3', selected, 'SELL', 12, prices[selected] * 1.004, 5),
          ],
          lastAccountUpdate: FIXED_TIME,
          lastSessionStart: FIXED_TIME - 2 * H,
        },
      },
    },
  };
}

/** Live prices, the book and a few log entries; opens the log panel. */
export async function fillDesk(h, { selected = 'AVAXUSDT', logOpen = true } = {}) {
  const p = h.page;
  for (const [symbol, price] of Object.entries(prices)) {
    await h.emit('ws:trade', { symbol, price: String(price), qty: '1', time: FIXED_TIME, tradeType: 1, tradeId: `t-${symbol}` });
  }
  const mid = prices[selected];
  const level = (i, sign) => [String(+(mid * (1 + sign * 0.0004 * (i + 1))).toFixed(3)), String(10 + i * 3.25)];
  await h.emit('ws:depth', {
    symbol: selected,
    bids: Array.from({ length: 30 }, (_, i) => level(i, -1)),
    asks: Array.from({ length: 30 }, (_, i) => level(i, 1)),
    version: '1',
    cts: 0,
  });
  for (let i = 0; i < 6; i++) {
    await h.emit('log:entry', { level: i % 3 === 0 ? 'warn' : 'info', source: 'system', message: `Mensaje de prueba número ${i} con algo de texto`, timestamp: FIXED_TIME - i * MIN });
  }
  if (logOpen) {
    await p.evaluate(() => window.__stores.ui.getState().openLog());
    // The panel slides open (a short transition of its width): what it
    // holds is measured once it stands at its full width.
    await p.waitForFunction(() => {
      const panel = document.querySelector('[data-testid=log-panel]');
      const inner = panel?.querySelector('.log-inner');
      return !!panel?.dataset.open && !!inner && panel.getAnimations().length === 0 && panel.getBoundingClientRect().width >= inner.getBoundingClientRect().width;
    });
  }
  await p.waitForFunction(() => window.__stores.chart?.getState().bars > 0);
}
