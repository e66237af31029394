// What must fit its panel at the default window and at the minimum one: the
// scheduled-order preview (shown only when the form does not overflow, and
// steady across clock ticks) and the open-orders table (no figure cut).
import assert from 'node:assert/strict';

const btc = {
  symbol: 'BTCUSDT',
  baseAsset: 'BTC',
  quoteAsset: 'USDT',
  status: '1',
  baseAssetPrecision: 6,
  quoteAssetPrecision: 2,
  baseSizePrecision: '0.000001',
  orderTypes: ['LIMIT', 'MARKET'],
};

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
];
