// The chart menu: a capture without a pair, and a right press on a held price axis.
import assert from 'node:assert/strict';

const NOW = Date.UTC(2026, 2, 2, 10, 15);
const MIN = 60_000;
const lastOpen = Math.floor(NOW / MIN) * MIN;
const candles = (n) =>
  Array.from({ length: n }, (_, i) => {
    const c = 100 + Math.sin(i / 5) * 2;
    return {
      symbol: 'BTCUSDT', interval: '1m', openTime: lastOpen - (n - 1 - i) * MIN,
      open: String(c - 0.5), high: String(c + 1), low: String(c - 1), close: String(c), volume: '3', isClosed: true,
    };
  });

async function rightClickChart(p) {
  const box = await (await p.waitForSelector('[data-testid=chart-canvas]')).boundingBox();
  await p.mouse.click(box.x + box.width / 2, box.y + box.height / 2, { button: 'right' });
}

export default [
  {
    name: 'chart menu: without a pair the capture entry proposes halvorix-Min1.png',
    async run({ openPage }) {
      const h = await openPage({
        bridge: { answers: { 'plugin:dialog|save': { value: null } } },
      });
      const p = h.page;
      await rightClickChart(p);
      await p.click('[data-testid=chart-menu-capture]', { timeout: 5000 });
      await p.waitForFunction(() => window.__harness.calls.some((c) => c.cmd === 'plugin:dialog|save'));
      const dialog = (await h.calls()).find((c) => c.cmd === 'plugin:dialog|save');
      assert.equal(dialog.args.defaultPath, 'halvorix-Min1.png');
    },
  },
  {
    name: 'chart menu: a right press lets go of the held price focus',
    async run({ openPage }) {
      const h = await openPage({
        bridge: {
          store: { 'settings.json': { favorites_state: { favorites: ['BTCUSDT'], selectedSymbol: 'BTCUSDT' } } },
          answers: { api_get_klines: { value: candles(200) } },
        },
      });
      const p = h.page;
      await p.waitForFunction(() => window.__stores.chart?.getState().bars === 200);
      await rightClickChart(p);
      await p.click('[data-testid=chart-menu] [role=menuitem]:first-child');
      await p.waitForFunction(() => window.__stores.chart.getState().focus !== null);
      await rightClickChart(p);
      await p.waitForSelector('[data-testid=chart-menu]');
      assert.equal(await p.evaluate(() => window.__stores.chart.getState().focus), null);
    },
  },
];
