// The orders and scheduled tabs stay reachable with nothing open, and the
// orders panel never filters by a pair it does not show.
import assert from 'node:assert/strict';
import { btc, openOrder } from '../fixtures.mjs';
import { FIXED_TIME } from '../harness.mjs';

const eth = { ...btc, symbol: 'ETHUSDT', baseAsset: 'ETH' };

function bridge({ answers = {}, store = {}, prefs = {} } = {}) {
  return {
    answers: {
      api_get_symbols: { value: [btc, eth] },
      api_get_account: { value: { balances: [{ asset: 'USDT', free: '1000', locked: '0' }] } },
      api_get_open_orders: { value: [] },
      list_scheduled: { value: [] },
      set_paper_mode: { value: null },
      ...answers,
    },
    store: {
      'settings.json': {
        favorites_state: { favorites: ['BTCUSDT'], selectedSymbol: 'BTCUSDT' },
        preferences: { positionsTab: 'orders', ...prefs },
        ...store,
      },
    },
  };
}

export default [
  {
    name: 'orders tab: with nothing open the history and the scheduled list are still shown',
    async run({ openPage }) {
      const filled = { orderId: '42', symbol: 'BTCUSDT', side: 'BUY', type: 'LIMIT', price: 100, origQty: 0.1, executedQty: 0.1, cumulativeQuoteQty: 10, status: 'FILLED', transactTime: FIXED_TIME - 3600000, updateTime: FIXED_TIME - 3600000 };
      const h = await openPage({
        bridge: bridge({ store: { orders_state: { historyOrders: [filled], lastHistoryFetch: FIXED_TIME, historyRange: '24h' } } }),
      });
      const p = h.page;
      await p.waitForSelector('[data-testid=orders-panel]');
      await p.click('[data-testid=orders-panel] [role=tab]:nth-child(2)');
      await p.waitForSelector('[data-testid=history-row]');
      assert.equal(await p.locator('[data-testid=history-row]').count(), 1);
      // The scheduled tab shows its list (and its "new" button) too.
      await p.click('[data-testid=positions-section] [data-tab=scheduled]');
      await p.waitForSelector('[data-testid=scheduled-list]');
      // Only the positions tab says that nothing is open.
      await p.click('[data-testid=positions-section] [data-tab=positions]');
      await p.waitForSelector('text=Sin posiciones, órdenes ni programadas');
    },
  },
  {
    name: 'orders tab: a pair filter comes back with its input after a tab switch',
    async run({ openPage }) {
      const h = await openPage({
        bridge: bridge({
          answers: {
            api_get_open_orders: { value: [openOrder({ orderId: '1' }), openOrder({ orderId: '2', symbol: 'ETHUSDT' })] },
          },
        }),
      });
      const p = h.page;
      await p.waitForFunction(() => document.querySelectorAll('[data-testid=open-order-row]').length === 2);
      await p.click('[data-testid=orders-panel] button[aria-label="Filtrar por par"]');
      await p.fill('[data-testid=orders-panel] input', 'ethusdt');
      await p.waitForFunction(() => document.querySelectorAll('[data-testid=open-order-row]').length === 1);
      await p.click('[data-testid=positions-section] [data-tab=positions]');
      await p.click('[data-testid=positions-section] [data-tab=orders]');
      await p.waitForSelector('[data-testid=orders-panel]');
      const shown = await p.$eval('[data-testid=orders-panel] input', (i) => i.value).catch(() => null);
      const rows = await p.locator('[data-testid=open-order-row]').count();
      const filter = await p.evaluate(() => window.__stores.orders.getState().filterSymbol);
      // What filters the list is what the input shows.
      assert.equal(shown?.toUpperCase() ?? null, filter, `input ${shown}, filter ${filter}, rows ${rows}`);
      assert.equal(rows, filter ? 1 : 2);
      // Hiding the input clears the filter.
      await p.click('[data-testid=orders-panel] button[aria-label="Filtrar por par"]');
      await p.waitForFunction(() => document.querySelectorAll('[data-testid=open-order-row]').length === 2);
    },
  },
];
