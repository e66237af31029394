import assert from 'node:assert/strict';
import { launchBrowser, openPage as openOwnPage } from '../harness.mjs';

// The harness clock starts at 2026-03-02 10:15 UTC.
const NOW = Date.UTC(2026, 2, 2, 10, 15);
const MIN = 60_000;

function candles(symbol, n, endOpenTime, close = 100) {
  return Array.from({ length: n }, (_, i) => {
    const openTime = endOpenTime - (n - 1 - i) * MIN;
    const c = close + Math.sin(i / 5) * 2;
    return {
      symbol, interval: '1m', openTime,
      open: String(c - 0.5), high: String(c + 1), low: String(c - 1), close: String(c), volume: '3', isClosed: true,
    };
  });
}

const lastOpen = Math.floor(NOW / MIN) * MIN;
const favorites = (selected, list = [selected]) => ({
  'settings.json': { favorites_state: { favorites: list, selectedSymbol: selected } },
});
const chartState = (page) => page.evaluate(() => window.__stores.chart.getState());
const klineCalls = async (h) => (await h.calls()).filter((c) => c.cmd === 'api_get_klines').map((c) => c.args);

// BTCUSDT with 200 candles up to now on screen; the first page back brings
// 500 older ones, the next none.
async function openWithPages(openPage) {
  const first = candles('BTCUSDT', 200, lastOpen);
  const older = candles('BTCUSDT', 500, lastOpen - 200 * MIN);
  const h = await openPage({
    bridge: { store: favorites('BTCUSDT'), answers: { api_get_klines: [{ value: first }, { value: older }, { value: [] }] } },
  });
  const p = h.page;
  await p.waitForFunction(() => window.__stores.chart?.getState().bars === 200);
  return { h, p, first, older };
}

export default [
  {
    name: 'chart: first load shows the candles and scrolling left pages back once, then stops at an empty page',
    async run({ openPage }) {
      const { h, p, first } = await openWithPages(openPage);
      const calls = await klineCalls(h);
      assert.deepEqual(calls[0], { symbol: 'BTCUSDT', interval: '1m', limit: 500, startTime: null, endTime: null });
      const before = (await chartState(p)).range;
      assert.ok(Math.abs(before.from - 149.5) < 0.01 && Math.abs(before.to - 201.5) < 0.01, JSON.stringify(before));
      // Drag the chart to the right: the view moves left until it nears the oldest candles.
      const box = await p.locator('[data-testid=chart-canvas]').boundingBox();
      const y = box.y + box.height / 2;
      for (let i = 0; i < 4 && (await klineCalls(h)).length < 2; i++) {
        await p.mouse.move(box.x + 60, y);
        await p.mouse.down();
        await p.mouse.move(box.x + box.width - 100, y, { steps: 12 });
        await p.mouse.up();
      }
      await p.waitForFunction(() => window.__stores.chart.getState().bars === 700);
      const page = (await klineCalls(h))[1];
      assert.deepEqual(page, {
        symbol: 'BTCUSDT', interval: '1m', limit: 500,
        startTime: first[0].openTime - 500 * MIN, endTime: first[0].openTime - 1,
      });
      // The same candles stay on screen: the range moved right by 500.
      const after = (await chartState(p)).range;
      assert.ok(after.from > 400, JSON.stringify(after));
      // Scrolling to the left edge again: one more (empty) page, then nothing.
      await p.evaluate(() => window.__stores.chart.controller.setVisibleRange({ from: 5, to: 60 }));
      await p.waitForFunction(() => window.__stores.market.getState().historyExhausted['BTCUSDT:Min1'] === true);
      await p.evaluate(() => window.__stores.chart.controller.setVisibleRange({ from: 1, to: 50 }));
      await p.waitForTimeout(300);
      assert.equal((await klineCalls(h)).length, 3);
    },
  },
  {
    name: 'chart: with no pair chosen yet, the coins tab over the empty chart opens the coin explorer',
    async run({ openPage }) {
      const h = await openPage({});
      const p = h.page;
      await p.waitForSelector('[data-testid=chart-coins-tab]');
      // A real pointer click: it must land on the tab, not on the chart's message layer.
      await p.click('[data-testid=chart-coins-tab]', { timeout: 5000 });
      await p.waitForSelector('[data-testid=symbols-search]');
    },
  },
  {
    name: 'chart: a late answer after a pair switch is dropped, the new pair is drawn',
    async run({ openPage }) {
      const h = await openPage({
        bridge: {
          store: favorites('BTCUSDT', ['BTCUSDT', 'ETHUSDT']),
          answers: {
            api_get_klines: [
              { value: candles('BTCUSDT', 300, lastOpen, 100), delay: 6000 },
              { value: candles('ETHUSDT', 120, lastOpen, 2000) },
              { value: [] },
            ],
          },
        },
      });
      const p = h.page;
      await p.evaluate(() => window.__stores.favorites.getState().setSelected('ETHUSDT'));
      await p.waitForFunction(() => window.__stores.chart.getState().bars === 120);
      assert.deepEqual((await klineCalls(h)).slice(0, 2).map((a) => a.symbol), ['BTCUSDT', 'ETHUSDT']);
      await p.waitForTimeout(6500);
      const s = await chartState(p);
      assert.equal(s.bars, 120);
      assert.ok(s.lastClose > 1000);
      const hist = await p.evaluate(() => Object.keys(window.__stores.market.getState().history));
      assert.deepEqual(hist, ['ETHUSDT:Min1'], JSON.stringify([hist, await klineCalls(h)]));
      // Live candles of the shown pair move the last bar.
      await h.emit('ws:kline', {
        symbol: 'ETHUSDT', interval: 'Min1', openTime: lastOpen + MIN, open: '2000', high: '2010', low: '1999', close: '2005', volume: '1', isClosed: false,
      });
      await p.waitForFunction(() => window.__stores.chart.getState().bars === 121);
      await h.emit('ws:trade', { symbol: 'ETHUSDT', price: '2012.5', qty: '0.1', time: lastOpen + MIN + 5000, tradeType: 1, tradeId: 't1' });
      await p.waitForFunction(() => window.__stores.chart.getState().lastClose === 2012.5);
    },
  },
  {
    name: 'chart: the line tool draws one alert line; backend alerts of the pair are price lines too',
    async run({ openPage }) {
      const alert = { id: 'a1', symbol: 'BTCUSDT', price: '103', condition: 'ABOVE', active: true, createdAt: NOW, triggeredAt: null, triggeredPrice: null };
      const h = await openPage({
        bridge: {
          store: favorites('BTCUSDT'),
          answers: {
            api_get_klines: { value: candles('BTCUSDT', 200, lastOpen) },
            list_alerts: { value: [alert, { ...alert, id: 'a2', symbol: 'ETHUSDT' }] },
          },
        },
      });
      const p = h.page;
      await p.waitForFunction(() => window.__stores.chart?.getState().bars === 200);
      await h.emit('alerts:loaded', [alert, { ...alert, id: 'a2', symbol: 'ETHUSDT' }]);
      await p.waitForFunction(() => window.__stores.chart.getState().priceLines.some((l) => l.id === 'alert-a1'));
      await p.click('[data-testid=chart-line-tool]');
      const box = await p.locator('[data-testid=chart-canvas]').boundingBox();
      await p.mouse.click(box.x + box.width / 3, box.y + box.height / 3);
      await p.mouse.click(box.x + box.width / 3, box.y + box.height / 2);
      await p.waitForFunction(() => (window.__stores.drawings.getState().lines.BTCUSDT ?? []).length === 1);
      const lines = await chartState(p).then((s) => s.priceLines);
      assert.equal(lines.length, 2);
      assert.equal(lines.filter((l) => l.id.startsWith('alert-')).length, 1);
      const saved = await p.evaluate(() => window.__harness.files['settings.json'].drawings_state);
      assert.equal(saved.BTCUSDT.length, 1);
      assert.ok(saved.BTCUSDT[0].price > 90 && saved.BTCUSDT[0].price < 110, JSON.stringify(saved));
      // The line editor moves the line to a typed price with a decimal comma.
      const lineY = await p.evaluate((price) => window.__stores.chart.controller.yOf(price), saved.BTCUSDT[0].price);
      await p.mouse.click(box.x + box.width / 3, box.y + lineY, { button: 'right' });
      await p.fill('[data-testid=chart-menu-price]', '101,5');
      await p.keyboard.press('Enter');
      await p.waitForFunction(() => window.__stores.drawings.getState().lines.BTCUSDT?.[0]?.price === 101.5);
    },
  },
  {
    name: 'chart: capture saves a PNG through the dialog; a cancelled dialog saves nothing',
    async run({ openPage }) {
      const h = await openPage({
        bridge: {
          store: favorites('BTCUSDT'),
          answers: {
            api_get_klines: { value: candles('BTCUSDT', 200, lastOpen) },
            'plugin:dialog|save': [{ value: null }, { value: '/home/u/BTCUSDT-Min1.png' }],
            save_chart_image: { value: null },
          },
        },
      });
      const p = h.page;
      await p.waitForFunction(() => window.__stores.chart?.getState().bars === 200);
      await p.click('[data-testid=chart-capture]');
      await p.waitForFunction(() => window.__harness.calls.filter((c) => c.cmd === 'plugin:dialog|save').length === 1);
      await p.click('[data-testid=chart-capture]');
      await p.waitForFunction(() => window.__harness.calls.some((c) => c.cmd === 'save_chart_image'));
      const calls = await h.calls();
      const dialogs = calls.filter((c) => c.cmd === 'plugin:dialog|save');
      assert.equal(dialogs.length, 2);
      assert.equal(dialogs[0].args.defaultPath, 'BTCUSDT-Min1.png');
      assert.deepEqual(dialogs[0].args.filters, [{ name: 'PNG', extensions: ['png'] }]);
      const saves = calls.filter((c) => c.cmd === 'save_chart_image');
      assert.equal(saves.length, 1);
      assert.equal(saves[0].args.path, '/home/u/BTCUSDT-Min1.png');
      assert.match(saves[0].args.data, /^data:image\/png;base64,iVBORw0KGgo/);
      assert.ok(saves[0].args.data.length > 5000);
    },
  },
  {
    name: 'chart: a measurement tints its box over the candles, not under the chart canvases',
    async run({ openPage }) {
      const h = await openPage({ bridge: { store: favorites('BTCUSDT'), answers: { api_get_klines: { value: candles('BTCUSDT', 200, lastOpen) } } } });
      const p = h.page;
      await p.waitForFunction(() => window.__stores.chart?.getState().bars === 200);
      const box = await p.locator('[data-testid=chart-canvas]').boundingBox();
      // The middle of the box to be drawn, in page pixels.
      const from = { x: box.x + box.width * 0.3, y: box.y + box.height * 0.3 };
      const to = { x: box.x + box.width * 0.5, y: box.y + box.height * 0.5 };
      const spot = { x: Math.round((from.x + to.x) / 2) - 10, y: Math.round((from.y + to.y) / 2) - 10, width: 20, height: 20 };
      await p.mouse.move(0, 0);
      await p.evaluate(() => new Promise((ok) => requestAnimationFrame(() => requestAnimationFrame(ok))));
      const before = await p.screenshot({ clip: spot });
      await p.click('[aria-pressed] >> text=Medir');
      await p.mouse.move(from.x, from.y);
      await p.mouse.down();
      await p.mouse.move(to.x, to.y, { steps: 6 });
      await p.mouse.up();
      await p.waitForSelector('.chart-measure-label');
      await p.mouse.move(0, 0);
      await p.evaluate(() => new Promise((ok) => requestAnimationFrame(() => requestAnimationFrame(ok))));
      const after = await p.screenshot({ clip: spot });
      assert.ok(!before.equals(after), 'the measured area looks the same as before the measurement');
    },
  },
  {
    name: 'chart: a sub-cent pair without a catalogue keeps its digits on the axis, the alert label and the line editor',
    async run({ openPage }) {
      const pepe = Array.from({ length: 120 }, (_, i) => {
        const c = (1200 + (i % 11) * 10) / 1e8;
        return {
          symbol: 'PEPEUSDT', interval: '1m', openTime: lastOpen - (119 - i) * MIN,
          open: c.toFixed(8), high: (c + 2e-8).toFixed(8), low: (c - 2e-8).toFixed(8), close: c.toFixed(8), volume: '1000', isClosed: true,
        };
      });
      const alert = { id: 'a1', symbol: 'PEPEUSDT', price: '0.0000126', condition: 'ABOVE', active: true, createdAt: NOW, triggeredAt: null, triggeredPrice: null };
      const h = await openPage({
        bridge: {
          store: {
            'settings.json': {
              favorites_state: { favorites: ['PEPEUSDT'], selectedSymbol: 'PEPEUSDT' },
              drawings_state: { PEPEUSDT: [{ id: 'l1', price: 0.0000125 }] },
            },
          },
          answers: {
            api_get_symbols: { error: 'sin conexión' },
            api_get_klines: { value: pepe },
            list_alerts: { value: [alert] },
          },
        },
      });
      const p = h.page;
      await p.waitForFunction(() => window.__stores.chart?.getState().bars === 120);
      await h.emit('alerts:loaded', [alert]);
      await p.waitForFunction(() => window.__stores.chart.getState().priceLines.some((l) => l.id === 'alert-a1'));
      const shown = await p.evaluate(() => {
        const c = window.__stores.chart.controller;
        return {
          precision: c.candles.options().priceFormat.precision,
          title: c.lines.get('alert-a1').options().title,
        };
      });
      assert.deepEqual(shown, { precision: 8, title: '↑ 0.0000126' });
      const box = await p.locator('[data-testid=chart-canvas]').boundingBox();
      const lineY = await p.evaluate(() => window.__stores.chart.controller.yOf(0.0000125));
      await p.mouse.click(box.x + box.width / 3, box.y + lineY, { button: 'right' });
      assert.equal(await p.inputValue('[data-testid=chart-menu-price]'), '0.00001250');
      await p.keyboard.press('Enter');
      await p.waitForSelector('text=Línea movida a');
      assert.equal(await p.evaluate(() => window.__stores.drawings.getState().lines.PEPEUSDT[0].price), 0.0000125);
    },
  },
  {
    name: 'chart: paging back keeps the candles that formed live since the load',
    async run({ openPage }) {
      const { h, p, older } = await openWithPages(openPage);
      for (let i = 1; i <= 3; i++) {
        await h.emit('ws:kline', {
          symbol: 'BTCUSDT', interval: 'Min1', openTime: lastOpen + i * MIN, open: '100', high: '101', low: '99', close: String(100 + i), volume: '1', isClosed: i < 3,
        });
        await p.waitForFunction((n) => window.__stores.chart.getState().bars === n, 200 + i);
      }
      await p.evaluate(() => window.__stores.chart.controller.setVisibleRange({ from: 5, to: 60 }));
      await p.waitForFunction(() => window.__stores.chart.getState().bars === 703, null, { timeout: 10000 }).catch(async () => {
        throw new Error(`bars after the page: ${JSON.stringify(await chartState(p))}`);
      });
      const s = await chartState(p);
      assert.equal(s.lastClose, 103);
      assert.equal(s.firstTime, older[0].openTime / 1000);
    },
  },
  {
    name: 'chart: paging back after more live candles than the store keeps leaves none of them out',
    async run({ openPage }) {
      const { h, p, older } = await openWithPages(openPage);
      // 600 candles form live, more than the 500 the store keeps of them.
      const LIVE = 600;
      for (let i = 1; i <= LIVE; i += 50) {
        for (let j = i; j < i + 50; j++) {
          await h.emit('ws:kline', {
            symbol: 'BTCUSDT', interval: 'Min1', openTime: lastOpen + j * MIN, open: '100', high: '101', low: '99', close: String(100 + j), volume: '1', isClosed: j < LIVE,
          });
        }
        await p.waitForFunction((n) => window.__stores.chart.getState().bars === n, 200 + i + 49);
      }
      await p.evaluate(() => window.__stores.chart.controller.setVisibleRange({ from: 5, to: 60 }));
      await p.waitForFunction((n) => window.__stores.chart.getState().bars === n, 700 + LIVE, { timeout: 10000 }).catch(async () => {
        throw new Error(`bars after the page: ${JSON.stringify(await chartState(p))}`);
      });
      const s = await chartState(p);
      assert.equal(s.lastClose, 100 + LIVE);
      assert.equal(s.firstTime, older[0].openTime / 1000);
    },
  },
  {
    name: 'chart: after the stream was down, the candles that closed meanwhile are fetched and drawn in their places',
    async run({ openPage }) {
      const first = candles('BTCUSDT', 200, lastOpen);
      // The last candle shown had 100 as its close when the stream fell; it closed at 150, and nine more came.
      const missed = candles('BTCUSDT', 10, lastOpen + 9 * MIN, 150);
      const h = await openPage({
        bridge: { store: favorites('BTCUSDT'), answers: { api_get_klines: [{ value: first }, { value: missed }] } },
      });
      const p = h.page;
      await p.waitForFunction(() => window.__stores.chart?.getState().bars === 200);
      await h.emit('ws:status', { public: 'disconnected' });
      await h.emit('ws:status', { public: 'reconnecting' });
      await h.emit('ws:status', { public: 'connected' });
      await p.waitForFunction(() => window.__stores.chart.getState().bars === 209, null, { timeout: 5000 });
      const calls = await klineCalls(h);
      assert.deepEqual(calls[1], { symbol: 'BTCUSDT', interval: '1m', limit: 1000, startTime: lastOpen, endTime: null });
      assert.equal((await chartState(p)).lastClose, Number(missed[9].close));
    },
  },
  {
    name: 'chart: coming back to a pair shows no live candle kept from the earlier visit',
    async run({ openPage }) {
      const btc = candles('BTCUSDT', 200, lastOpen);
      const h = await openPage({
        bridge: {
          store: favorites('BTCUSDT', ['BTCUSDT', 'ETHUSDT']),
          answers: { api_get_klines: [{ value: btc }, { value: candles('ETHUSDT', 120, lastOpen, 2000) }, { value: btc }, { value: [] }] },
        },
      });
      const p = h.page;
      const kline = (symbol, openTime, close) =>
        h.emit('ws:kline', { symbol, interval: 'Min1', openTime, open: close, high: close, low: close, close, volume: '0.001', isClosed: false });
      await p.waitForFunction(() => window.__stores.chart?.getState().bars === 200);
      await kline('BTCUSDT', lastOpen + MIN, '555');
      await p.waitForFunction(() => window.__stores.chart.getState().lastClose === 555);
      await p.evaluate(() => window.__stores.favorites.getState().setSelected('ETHUSDT'));
      await p.waitForFunction(() => window.__stores.chart.getState().bars === 120);
      // A frame of the pair just left, already on its way.
      await kline('BTCUSDT', lastOpen + 2 * MIN, '777');
      await p.evaluate(() => window.__stores.favorites.getState().setSelected('BTCUSDT'));
      await p.waitForFunction(() => window.__stores.chart.getState().bars >= 200);
      await p.waitForTimeout(500);
      const s = await chartState(p);
      assert.equal(s.bars, 200, JSON.stringify(s));
      assert.equal(s.lastClose, Number(btc[199].close));
    },
  },
  {
    name: 'chart: the last volume bar, drawn by a series of its own, gives the pixels of one volume series at every bar width, as candles form and roll over',
    async run({ url }) {
      // Volumes and directions that vary from bar to bar.
      const list = candles('BTCUSDT', 150, lastOpen).map((k, i) => ({
        ...k,
        open: String(Number(k.close) + (i % 3 === 0 ? 0.5 : -0.5)),
        volume: String(1 + ((i * 7) % 11)),
      }));
      // Draws the chart at this bar width, then again with the volume forced
      // into one series (the controller's own fallback), and counts the bytes
      // that differ between the two canvases.
      const compare = (p, spacing) =>
        p.evaluate(async (spacing) => {
          const c = window.__stores.chart.controller;
          const frames = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
          const pixels = () => {
            const cv = c.screenshot();
            return cv.getContext('2d').getImageData(0, 0, cv.width, cv.height).data;
          };
          if (spacing !== null) {
            c.chart.timeScale().applyOptions({ barSpacing: spacing });
            c.chart.timeScale().scrollToPosition(0, false);
          }
          await frames();
          const split = c.volumeSplit;
          const a = pixels();
          c.volumeSplits = () => false;
          c.setVolumeData();
          await frames();
          const b = pixels();
          delete c.volumeSplits;
          c.setVolumeData();
          await frames();
          let diff = 0;
          for (let i = 0; i < a.length; i++) if (a[i] !== b[i]) diff += 1;
          return { split, diff };
        }, spacing);
      for (const scale of [1, 1.5, 2]) {
        // A browser of its own: only a screen's scale makes canvases draw at it.
        const browser = await launchBrowser({ scale });
        try {
          const h = await openOwnPage(browser, url, {
            viewport: { width: 1280, height: 800 },
            bridge: { store: favorites('BTCUSDT'), answers: { api_get_klines: [{ value: list }, { value: [] }] } },
          });
          const p = h.page;
          await p.waitForFunction(() => window.__stores.chart?.getState().bars === 150);
          const kline = (i, close, volume, isClosed = false) =>
            h.emit('ws:kline', {
              symbol: 'BTCUSDT', interval: 'Min1', openTime: lastOpen + i * MIN, open: '100', high: '103', low: '97', close: String(close), volume: String(volume), isClosed,
            });
          let splitSeen = false;
          for (const spacing of [3.3, 4.6, 5.5, 6.4, 7.3, 8.5, 9.75, 12.2, 17]) {
            const out = await compare(p, spacing);
            splitSeen ||= out.split;
            assert.equal(out.diff, 0, `scale ${scale}, bar spacing ${spacing}: ${JSON.stringify(out)}`);
          }
          assert.ok(splitSeen, `scale ${scale}: the wide bars were never split`);
          // The default view: the live candle grows, turns, then a new one opens.
          await p.evaluate(() => window.__stores.chart.controller.setVisibleRange({ from: 100, to: 152 }));
          for (const [i, close, volume, closed] of [[0, 101, 12, false], [0, 99, 15.5, true], [1, 100.5, 0.5, false], [1, 98, 4, false]]) {
            await kline(i, close, volume, closed);
            await p.waitForFunction(([n, c]) => window.__stores.chart.getState().bars === n && window.__stores.chart.getState().lastClose === c, [150 + i, close]);
            const out = await compare(p, null);
            assert.ok(out.split, `the default view splits: ${JSON.stringify(out)}`);
            assert.equal(out.diff, 0, `scale ${scale}, candle ${i} at ${close}: ${JSON.stringify(out)}`);
          }
          assert.deepEqual(h.problems, []);
        } finally {
          await browser.close();
        }
      }
    },
  },
];
