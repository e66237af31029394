// What must fit its panel at the default window and at the minimum one: the
// scheduled-order preview (shown only when the form does not overflow, and
// steady across clock ticks) and the open-orders table (no figure cut).
import assert from 'node:assert/strict';
import { btc, openOrder } from '../fixtures.mjs';

function bridge(answers = {}, prefs = {}) {
  return {
    answers: {
      api_get_symbols: { value: [btc] },
      api_get_account: { value: { balances: [{ asset: 'USDT', free: '1000', locked: '0' }] } },
      api_get_open_orders: { value: [] },
      list_scheduled: { value: [] },
      list_alerts: { value: [] },
      ...answers,
    },
    store: {
      'settings.json': {
        favorites_state: { favorites: ['BTCUSDT'], selectedSymbol: 'BTCUSDT' },
        preferences: prefs,
      },
    },
  };
}

const symbolOf = (symbol, baseAsset) => ({ ...btc, symbol, baseAsset, baseAssetPrecision: 8, baseSizePrecision: '0.00000001' });
// Typical figures (which must show whole) and one very long quantity (which
// may end in an ellipsis at the minimum window, with the whole figure as its
// hover text).
const openOrders = [
  openOrder({ orderId: '1', price: '123456.78', origQty: '0.12345678', executedQty: '0.06172839', status: 'PARTIALLY_FILLED' }),
  openOrder({ orderId: '2', symbol: 'SHIBUSDT', side: 'SELL', price: '0.00001234', origQty: '123456789.12' }),
  openOrder({ orderId: '3', symbol: 'ETHUSDT', price: '3456.7', origQty: '12.5' }),
];

// Every cell of the open-orders table, with whatever sticks out of it, and
// the figures that end in an ellipsis.
function measureOpenOrders() {
  const panel = document.querySelector('[data-testid=orders-panel]');
  const table = panel.querySelector('[data-testid=orders-table-open]');
  const scroller = table.parentElement;
  const out = { tableWidth: table.scrollWidth, room: scroller.clientWidth, beyondPanel: table.getBoundingClientRect().right - panel.getBoundingClientRect().right, spill: [], cut: [], whole: [] };
  for (const cell of table.querySelectorAll('th, td')) {
    const box = cell.getBoundingClientRect();
    if (cell.scrollWidth > cell.clientWidth) out.spill.push(`${cell.textContent}: ${cell.scrollWidth} > ${cell.clientWidth}`);
    for (const el of cell.querySelectorAll('*')) {
      const r = el.getBoundingClientRect();
      if (r.width > 0 && (r.left < box.left - 0.5 || r.right > box.right + 0.5)) out.spill.push(`${el.textContent} sticks out of ${cell.textContent}`);
      if (el.tagName === 'SPAN' && el.scrollWidth > el.clientWidth && el.clientWidth > 0) {
        out.cut.push({ text: el.textContent, title: el.getAttribute('title') });
      }
    }
    for (const f of cell.querySelectorAll('span[title]')) if (f.scrollWidth <= f.clientWidth) out.whole.push(f.textContent);
  }
  return out;
}

const previewShown = (p) => p.evaluate(() => !!document.querySelector('[data-testid=schedule-preview]'));

export default [
  {
    name: 'scheduled-order preview: hidden when the form would overflow, steady across clock ticks, back when there is room',
    async run({ openPage }) {
      const h = await openPage({ bridge: bridge({}, { ordersTab: 'schedule' }), viewport: { width: 1000, height: 620 } });
      const p = h.page;
      await p.waitForSelector('[data-testid=schedule-form]');
      // A limit order with a price trigger and long figures: at the minimum
      // window the form has no room left for the preview.
      await p.click('[data-testid=schedule-type-limit]');
      await p.locator('[data-testid=schedule-form] input').first().fill('123456.78');
      await p.fill('[data-testid=schedule-amount]', '0.123456');
      await p.click('[data-testid=schedule-trigger-price]');
      await p.fill('[data-testid=schedule-trigger-level]', '123456.78');
      const form = () =>
        p.$eval('[data-testid=schedule-form]', (f) => ({ overflow: f.scrollHeight > f.clientHeight + 1, issue: !!document.querySelector('[data-testid=schedule-issue]') }));
      await p.waitForFunction(() => !document.querySelector('[data-testid=schedule-preview]'));
      assert.deepEqual(await form(), { overflow: false, issue: false });

      // Every time the preview enters or leaves the page, over a few ticks of
      // the form's one-second clock.
      await p.evaluate(() => {
        window.__previewChanges = [];
        const isPreview = (n) => n.nodeType === 1 && (n.matches('[data-testid=schedule-preview]') || !!n.querySelector('[data-testid=schedule-preview]'));
        new MutationObserver((records) => {
          for (const r of records) {
            for (const n of r.addedNodes) if (isPreview(n)) window.__previewChanges.push('shown');
            for (const n of r.removedNodes) if (isPreview(n)) window.__previewChanges.push('hidden');
          }
        }).observe(document.querySelector('[data-testid=schedule-form]'), { childList: true, subtree: true });
        window.__watchStart = Date.now();
      });
      await p.waitForFunction(() => Date.now() - window.__watchStart > 3500, null, { timeout: 10_000 });
      assert.deepEqual(await p.evaluate(() => window.__previewChanges), []);
      assert.equal(await previewShown(p), false);

      // A larger window measures again: the preview fits and shows, and the
      // minimum window hides it again.
      await p.setViewportSize({ width: 1440, height: 900 });
      await p.waitForSelector('[data-testid=schedule-preview]');
      assert.deepEqual(await form(), { overflow: false, issue: false });
      await p.setViewportSize({ width: 1000, height: 620 });
      await p.waitForFunction(() => !document.querySelector('[data-testid=schedule-preview]'));
      assert.deepEqual(await form(), { overflow: false, issue: false });
    },
  },
  {
    name: 'open orders: the table fits its panel at the default and the minimum window, no figure cut or spilling',
    async run({ openPage }) {
      for (const [width, height, language] of [
        [1440, 900, 'es'],
        [1000, 620, 'es'],
        [1000, 620, 'en'],
      ]) {
        const h = await openPage({
          bridge: bridge(
            {
              api_get_symbols: { value: [btc, symbolOf('SHIBUSDT', 'SHIB'), symbolOf('ETHUSDT', 'ETH')] },
              api_get_open_orders: { value: openOrders },
            },
            { positionsTab: 'orders', language },
          ),
          viewport: { width, height },
        });
        const p = h.page;
        const where = `${width}×${height} ${language}`;
        await p.waitForFunction(() => document.querySelectorAll('[data-testid=open-order-row]').length === 3);
        await p.hover('[data-testid=open-order-row]');
        await p.waitForSelector('[data-testid=cancel-order]');
        const m = await p.evaluate(measureOpenOrders);
        assert.ok(m.tableWidth <= m.room && m.beyondPanel <= 0.5, `${where}: table ${m.tableWidth} px in ${m.room} px`);
        assert.deepEqual(m.spill, [], where);
        for (const c of m.cut) assert.equal(c.title, c.text, `${where}: a cut figure keeps its whole value as hover text`);
        for (const figure of ['123,456.78', '0.12345678', '0.[4]1234', '3,456.70', '12.5']) {
          assert.ok(m.whole.includes(figure), `${where}: ${figure} shows whole (${JSON.stringify(m)})`);
        }
        if (width === 1440) assert.deepEqual(m.cut, [], where);
        await h.close();
      }
    },
  },
];
