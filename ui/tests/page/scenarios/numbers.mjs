// Exact numbers: what a position close sends, and the exchange's figures in
// the orders panel and its export, digit for digit.
import assert from 'node:assert/strict';
import { FIXED_TIME } from '../harness.mjs';

const sol = {
  symbol: 'SOLUSDT',
  baseAsset: 'SOL',
  quoteAsset: 'USDT',
  status: '1',
  baseAssetPrecision: 5,
  quoteAssetPrecision: 2,
  baseSizePrecision: '0.00001',
  quoteAmountPrecision: '1',
  orderTypes: ['LIMIT', 'MARKET'],
};

const account = (solFree) => ({
  balances: [
    { asset: 'USDT', free: '1000', locked: '0' },
    { asset: 'SOL', free: solFree, locked: '0' },
  ],
});

function bridge(answers, prefs) {
  return {
    answers: {
      api_get_symbols: { value: [sol] },
      api_get_open_orders: { value: [] },
      set_paper_mode: { value: null },
      ...answers,
    },
    store: {
      'settings.json': {
        favorites_state: { favorites: ['SOLUSDT'], selectedSymbol: 'SOLUSDT' },
        preferences: { orderType: 'LIMIT', ...prefs },
      },
    },
  };
}

const placeCalls = async (h) => (await h.calls()).filter((c) => c.cmd === 'api_place_order').map((c) => c.args.params);

export default [
  {
    name: 'numbers: a 525.42 SOL position closed at 100 % sends 525.42 and leaves nothing',
    async run({ openPage }) {
      const h = await openPage({
        bridge: bridge(
          {
            api_get_account: { value: account('525.42') },
            api_place_order: { value: { orderId: '9001', symbol: 'SOLUSDT', status: 'FILLED' } },
          },
          { positionsTab: 'positions' },
        ),
      });
      const p = h.page;
      await p.waitForFunction(() => window.__stores.holdings.getState().lastAccountUpdate > 0);
      await p.evaluate(() => window.__stores.market.setState({ lastPrice: { SOLUSDT: 150 } }));
      const card = await p.waitForSelector('.pos-card[data-asset="SOL"]');
      assert.match(await card.textContent(), /525\.42 SOL/);
      await p.click('.pos-card[data-asset="SOL"] button[data-pct="100"]');
      await p.waitForSelector('[data-testid=positions-confirm]');
      await p.click('.pos-card[data-asset="SOL"] button[data-pct="100"]');
      await p.waitForFunction(() => window.__harness.calls.some((c) => c.cmd === 'api_place_order'));
      const [order] = await placeCalls(h);
      assert.deepEqual([order.symbol, order.side, order.orderType, order.quantity], ['SOLUSDT', 'SELL', 'MARKET', '525.42']);
      // The close's own account refresh has answered; then the exchange
      // reports the balance less exactly the quantity sold (in 1e-8 units).
      await p.waitForFunction(() => {
        const calls = window.__harness.calls;
        const sent = calls.findIndex((c) => c.cmd === 'api_place_order');
        return calls.some((c, i) => i > sent && c.cmd === 'api_get_account' && c.doneAt !== null);
      });
      const units = (t) => {
        const [i, f = ''] = t.split('.');
        return BigInt(i + (f + '00000000').slice(0, 8));
      };
      const left = units('525.42') - units(order.quantity);
      assert.equal(left, 0n);
      await h.emit('ws:account', account(String(left)));
      await p.waitForSelector('.pos-card[data-asset="SOL"]', { state: 'detached' });
    },
  },
  {
    name: 'numbers: open orders and the history export show the exchange figures digit for digit',
    async run({ openPage }) {
      const fill = (id, qty) => ({
        symbol: 'SOLUSDT',
        id,
        orderId: '7002',
        price: '683.8',
        qty,
        quoteQty: '',
        commission: '0',
        commissionAsset: 'USDT',
        time: FIXED_TIME - 60000,
        isBuyer: true,
        isMaker: false,
      });
      const h = await openPage({
        bridge: bridge(
          {
            api_get_account: { value: account('0.3') },
            api_get_open_orders: {
              value: [
                {
                  symbol: 'SOLUSDT',
                  orderId: '7001',
                  side: 'SELL',
                  orderType: 'LIMIT',
                  price: '700.1',
                  origQty: '683.8',
                  executedQty: '0',
                  status: 'NEW',
                  transactTime: FIXED_TIME,
                  cumulativeQuoteQty: '0',
                  updateTime: FIXED_TIME,
                },
              ],
            },
            api_get_my_trades: { value: [fill('f1', '0.1'), fill('f2', '0.2')] },
          },
          { positionsTab: 'orders' },
        ),
      });
      const p = h.page;
      const row = await p.waitForSelector('[data-testid=open-order-row]');
      const openText = await row.textContent();
      assert.ok(openText.includes('683.8') && !openText.includes('683.79'), openText);
      assert.ok(openText.includes('700.1000'), openText);

      await p.click('[data-testid=orders-panel] [role=tab]:nth-child(2)');
      const hist = await p.waitForSelector('[data-testid=history-row]');
      const histText = await hist.textContent();
      assert.ok(histText.includes('683.8000') && histText.includes('0.3'), histText);
      assert.ok(!histText.includes('0.30000000'), histText);

      await p.evaluate(() => {
        Object.defineProperty(navigator, 'clipboard', {
          configurable: true,
          value: { writeText: async (text) => void (window.__copied = text) },
        });
      });
      await p.click('[data-testid=orders-panel] button:has-text("Exportar")');
      await p.waitForFunction(() => typeof window.__copied === 'string');
      const lines = (await p.evaluate(() => window.__copied)).split('\n');
      assert.equal(lines.length, 2, lines.join(' | '));
      const cells = lines[1].split('\t');
      assert.deepEqual([cells[1], cells[4], cells[5]], ['SOLUSDT', '683.8', '0.3'], lines[1]);
    },
  },
];
