// Order form, orders panel, scheduled orders and price alerts.
import assert from 'node:assert/strict';
import { btc, openOrder } from '../fixtures.mjs';
import { FIXED_TIME } from '../harness.mjs';

const account = { balances: [{ asset: 'USDT', free: '1000', locked: '0' }, { asset: 'BTC', free: '0.5', locked: '0' }] };

const placed = (extra = {}) => openOrder({ orderId: '5001', ...extra });

function bridge(answers = {}, prefs = {}) {
  return {
    answers: {
      api_get_symbols: { value: [btc] },
      api_get_account: { value: account },
      api_get_open_orders: { value: [] },
      set_paper_mode: { value: null },
      ...answers,
    },
    store: {
      'settings.json': {
        favorites_state: { favorites: ['BTCUSDT'], selectedSymbol: 'BTCUSDT' },
        preferences: { orderType: 'LIMIT', ...prefs },
      },
    },
  };
}

const toastTexts = (page) => page.$$eval('[data-sonner-toast]', (els) => els.map((e) => e.textContent ?? ''));
const placeCalls = async (h) => (await h.calls()).filter((c) => c.cmd === 'api_place_order').map((c) => c.args.params);

async function fillLimitBuy(p, amount, price) {
  await p.waitForSelector('[data-testid=order-form]');
  await p.waitForFunction(() => window.__stores.holdings.getState().lastAccountUpdate > 0);
  await p.fill('[data-testid=order-amount]', amount);
  await p.fill('[data-testid=order-price]', price);
}

export default [
  {
    name: 'order form: a rejection shows the backend text; the next order keeps the failed client id even when edited, and an answer that is the earlier order says so',
    async run({ openPage }) {
      const h = await openPage({
        bridge: bridge({
          api_place_order: [
            { error: 'Saldo insuficiente (código 30004)' },
            { error: 'Saldo insuficiente (código 30004)' },
            { value: placed() },
          ],
        }),
      });
      const p = h.page;
      await fillLimitBuy(p, '10', '100');
      await p.click('[data-testid=order-submit]');
      await p.waitForFunction(() =>
        [...document.querySelectorAll('[data-sonner-toast]')].some((t) => t.textContent.includes('Saldo insuficiente (código 30004)')),
      );
      await p.waitForFunction(() => !document.querySelector('[data-testid=order-submit]').disabled);
      await p.click('[data-testid=order-submit]');
      await p.waitForFunction(() => window.__harness.calls.filter((c) => c.cmd === 'api_place_order').length === 2);
      await p.waitForFunction(() => !document.querySelector('[data-testid=order-submit]').disabled);
      await p.fill('[data-testid=order-price]', '99');
      await p.click('[data-testid=order-submit]');
      await p.waitForFunction(() => window.__harness.calls.filter((c) => c.cmd === 'api_place_order').length === 3);
      const [a, b, c] = await placeCalls(h);
      assert.match(a.clientOrderId, /^hlx-[0-9a-z]+-[0-9a-z]{6}$/);
      assert.equal(b.clientOrderId, a.clientOrderId);
      assert.equal(c.clientOrderId, a.clientOrderId); // edited, still the failed order's id
      assert.deepEqual(
        [a.symbol, a.side, a.orderType, a.quantity, a.quoteOrderQty, a.price],
        ['BTCUSDT', 'BUY', 'LIMIT', '0.1', null, '100'],
      );
      assert.equal(c.price, '99');
      // The answer is the order at 100 placed under that id, not the edit at 99.
      await p.waitForFunction(() =>
        [...document.querySelectorAll('[data-sonner-toast]')].some((t) => t.textContent.includes('0.1 @ 100') && t.textContent.includes('#5001')),
      );
      const texts = await toastTexts(p);
      assert.ok(texts.some((t) => t.includes('anterior') && t.includes('0.1 @ 100')), texts.join(' | '));
      assert.ok(!texts.some((t) => t.includes('Orden enviada')), texts.join(' | '));
    },
  },
  {
    name: 'order form: the submit hotkey during a send sends nothing',
    async run({ openPage }) {
      const h = await openPage({ bridge: bridge({ api_place_order: { value: placed(), delay: 1500 } }) });
      const p = h.page;
      await fillLimitBuy(p, '10', '100');
      await p.click('[data-testid=order-submit]');
      await p.waitForFunction(() => window.__harness.calls.some((c) => c.cmd === 'api_place_order'));
      await p.keyboard.press('Alt+Enter');
      await p.keyboard.press('Alt+Enter');
      await p.waitForFunction(() => [...document.querySelectorAll('[data-sonner-toast]')].some((t) => t.textContent.includes('#5001')), null, { timeout: 8000 });
      assert.equal((await placeCalls(h)).length, 1);
      // Once the answer is in, the hotkey sends again.
      await p.keyboard.press('Alt+Enter');
      await p.waitForFunction(() => window.__harness.calls.filter((c) => c.cmd === 'api_place_order').length === 2);
    },
  },
  {
    name: 'order form: in paper mode a filled order shows as done in the simulation, with its fill price, instead of the success toast',
    async run({ openPage }) {
      const filled = placed({ status: 'FILLED', executedQty: '0.1', cumulativeQuoteQty: '9.995' });
      const h = await openPage({ bridge: bridge({ api_place_order: { value: filled } }, { paperTrading: true }) });
      const p = h.page;
      await fillLimitBuy(p, '10', '100');
      await p.click('[data-testid=order-submit]');
      await p.waitForFunction(() => [...document.querySelectorAll('[data-sonner-toast]')].some((t) => t.textContent.includes('MODO PAPER')));
      const texts = await toastTexts(p);
      assert.ok(!texts.some((t) => t.includes('#5001')), texts.join(' | '));
      assert.ok(texts.some((t) => t.includes('0.1 BTC @ 100 USDT · Ejecutada @ 99.9500 · MODO PAPER')), texts.join(' | '));
      // A success, not a warning.
      assert.deepEqual(await p.$$eval('[data-sonner-toast]', (els) => els.map((e) => e.dataset.type)), ['success']);
    },
  },
  {
    name: 'orders panel: cancelling an open order asks in a bubble; the second click cancels',
    async run({ openPage }) {
      const h = await openPage({
        bridge: bridge({ api_get_open_orders: { value: [placed({ orderId: '7001' })] }, api_cancel_order: { value: null } }, { positionsTab: 'orders' }),
      });
      const p = h.page;
      const row = await p.waitForSelector('[data-testid=open-order-row]');
      await row.hover();
      // The button shows within the panel as it stands, with no sideways scroll.
      const shown = await p.$eval('[data-testid=cancel-order]', (b) => {
        const box = b.closest('.overflow-auto').getBoundingClientRect();
        const r = b.getBoundingClientRect();
        return { left: r.left >= box.left, right: r.right <= box.right, width: r.width };
      });
      assert.deepEqual(shown.left && shown.right && shown.width > 0, true, JSON.stringify(shown));
      await p.click('[data-testid=cancel-order]');
      await p.waitForSelector('[data-testid=confirm-popover]');
      assert.equal((await h.commands()).includes('api_cancel_order'), false);
      await p.click('[data-testid=cancel-order]');
      await p.waitForFunction(() => window.__harness.calls.some((c) => c.cmd === 'api_cancel_order'));
      const call = (await h.calls()).find((c) => c.cmd === 'api_cancel_order');
      assert.deepEqual(call.args, { symbol: 'BTCUSDT', orderId: '7001' });
      await p.waitForFunction(() => !document.querySelector('[data-testid=open-order-row]'));
      await p.waitForFunction(() => window.__stores.orders.getState().historyOrders[0]?.status === 'CANCELED');
    },
  },
  {
    name: 'scheduled order and alert created from the window appear and follow their events',
    async run({ openPage }) {
      const scheduled = {
        id: 'sch-1',
        symbol: 'BTCUSDT',
        side: 'BUY',
        orderType: 'MARKET',
        quantity: null,
        quoteOrderQty: '25',
        price: null,
        triggerType: 'PRICE',
        executeAt: null,
        triggerPrice: '90',
        triggerCondition: 'BELOW',
        status: 'pending',
        createdAt: FIXED_TIME,
        executedAt: null,
        error: null,
        orderId: null,
      };
      const alert = {
        id: 'al-1',
        symbol: 'BTCUSDT',
        price: '120',
        condition: 'ABOVE',
        active: true,
        createdAt: FIXED_TIME,
        triggeredAt: null,
        triggeredPrice: null,
      };
      const h = await openPage({
        bridge: bridge(
          {
            list_scheduled: { value: [] },
            list_alerts: { value: [] },
            schedule_order: { value: scheduled },
            add_alert: { value: alert },
          },
          { ordersTab: 'schedule', positionsTab: 'scheduled' },
        ),
      });
      const p = h.page;
      await p.waitForSelector('[data-testid=schedule-form]');
      await p.waitForFunction(() => window.__stores.scheduled.getState().hydrated);
      await p.fill('[data-testid=schedule-amount]', '25');
      await p.click('[data-testid=schedule-trigger-price]');
      await p.fill('[data-testid=schedule-trigger-level]', '90');
      await p.click('button[aria-pressed][title]:has-text("<")');
      await p.click('[data-testid=schedule-submit]');
      await p.waitForSelector('[data-testid=scheduled-card][data-status=pending]');
      // The schedule tab counts the pending order; the order panel names the pair.
      await p.waitForFunction(() => document.querySelector('[data-testid=order-section] .tab-badge')?.textContent.trim() === '1');
      assert.equal((await p.textContent('[data-testid=order-section] [data-testid=tab-trailing]')).trim(), 'BTC/USDT');
      const sent = (await h.calls()).find((c) => c.cmd === 'schedule_order').args.order;
      assert.deepEqual(sent, {
        symbol: 'BTCUSDT',
        side: 'BUY',
        orderType: 'MARKET',
        quantity: null,
        quoteOrderQty: '25',
        price: null,
        triggerType: 'PRICE',
        executeAt: null,
        triggerPrice: '90',
        triggerCondition: 'BELOW',
      });
      // The same order as an event keeps one card; executing hides it; executed puts it in the history.
      await h.emit('scheduled:created', scheduled);
      assert.equal((await p.$$('[data-testid=scheduled-card]')).length, 1);
      await h.emit('scheduled:update', { ...scheduled, status: 'executing' });
      await p.waitForFunction(() => !document.querySelector('[data-testid=scheduled-card]'));
      await h.emit('scheduled:executed', { ...scheduled, status: 'executed', executedAt: Date.now(), orderId: '8001' });
      await p.waitForFunction(() => [...document.querySelectorAll('[data-sonner-toast]')].some((t) => t.textContent.includes('#8001')));
      assert.equal(await p.evaluate(() => window.__stores.scheduled.getState().orders[0].status), 'executed');

      await p.click('[data-testid=alerts-bell]');
      await p.waitForSelector('[data-testid=alerts-popover]');
      await p.waitForFunction(() => document.querySelector('[data-testid=alert-pair]').value === 'BTCUSDT');
      await p.fill('[data-testid=alert-price]', '120');
      await p.click('[data-testid=alert-submit]');
      await p.waitForSelector('[data-testid=alert-row][data-active="1"]');
      assert.deepEqual((await h.calls()).find((c) => c.cmd === 'add_alert').args, { symbol: 'BTCUSDT', price: '120', condition: 'ABOVE' });
      assert.equal((await p.textContent('[data-testid=alerts-badge]')).trim(), '1');
      await h.emit('alert:created', alert);
      assert.equal((await p.$$('[data-testid=alert-row]')).length, 1);
      await h.emit('alert:triggered', { ...alert, active: false, triggeredAt: Date.now(), triggeredPrice: '120.5' });
      await p.waitForSelector('[data-testid=alert-row][data-active="0"]');
      await p.waitForFunction(() => !document.querySelector('[data-testid=alerts-badge]'));
      await h.emit('alert:removed', 'al-1');
      await p.waitForFunction(() => !document.querySelector('[data-testid=alert-row]'));
    },
  },
];
