// Order book panel under load, in Chromium: depth pushes of 100 levels a side
// at 10 per second for the selected pair. Reports the page's frame interval
// (gaps between requestAnimationFrame callbacks, p50/p99) and the time from a
// push reaching the page to its rows painted (p50/p99): the push is stamped
// when the bridge hands it to the page; "painted" is the first task after the
// animation frame that follows the DOM change the push caused.
//
//   cd ui && npx vite build --mode harness --outDir dist-harness && node bench/orderbook-panel.mjs [seconds]
//   BENCH_LEVELS=50 (rows per side shown; default 100), BENCH_PROFILE=1 (CPU profile),
//   BENCH_TRACE=1 (time per rendering step), BENCH_NO_PUSH=1 (idle page)
import { installFakeBridge } from '../tests/page/fakeBridge.js';
import { launchBrowser } from '../tests/page/harness.mjs';
import { startServer } from '../tests/page/server.mjs';

const seconds = Number(process.argv[2] ?? 30);
const PAIR = 'BTCUSDT';

const server = await startServer();
const browser = await launchBrowser();
try {
  const context = await browser.newContext({ viewport: { width: 1440, height: 900 } });
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (e) => problems.push(e.message));
  await page.addInitScript(installFakeBridge, {
    answers: {
      api_get_symbols: {
        value: [{ symbol: PAIR, baseAsset: 'BTC', quoteAsset: 'USDT', status: '1', baseAssetPrecision: 6, quoteAssetPrecision: 2 }],
      },
      api_get_open_orders: { value: [] },
    },
    store: {
      'settings.json': {
        favorites_state: { favorites: [PAIR], selectedSymbol: PAIR },
        preferences: { orderbookLevels: Number(process.env.BENCH_LEVELS ?? 100) },
      },
    },
  });
  await page.goto(server.url);
  await page.waitForSelector('body[data-ready="1"]', { timeout: 20000 });
  await page.evaluate(() => window.__stores.connection.getState().setPublic('connected'));
  if (process.env.BENCH_NO_PUSH === '1') await page.evaluate(() => (window.__noPush = true));

  const tracing = process.env.BENCH_TRACE === '1';
  if (tracing) await browser.startTracing(page, { categories: ['devtools.timeline', 'disabled-by-default-devtools.timeline'] });
  const profile = process.env.BENCH_PROFILE === '1' ? await page.context().newCDPSession(page) : null;
  if (profile) {
    await profile.send('Profiler.enable');
    await profile.send('Profiler.start');
  }
  const result = await page.evaluate(
    async ({ seconds, pair }) => {
      const gaps = [];
      const paint = [];
      let running = true;
      let last = performance.now();
      const loop = (t) => {
        gaps.push(t - last);
        last = t;
        if (running) requestAnimationFrame(loop);
      };
      requestAnimationFrame((t) => {
        last = t;
        requestAnimationFrame(loop);
      });

      // The push in flight: its stamp, resolved at the first DOM change after it.
      let pending = null;
      const afterPaint = (cb) => {
        const ch = new MessageChannel();
        ch.port1.onmessage = cb;
        requestAnimationFrame(() => ch.port2.postMessage(0));
      };
      const body = () => document.querySelector('[data-testid=orderbook-panel]');
      const mo = new MutationObserver(() => {
        if (!pending) return;
        const t0 = pending;
        pending = null;
        afterPaint(() => paint.push(performance.now() - t0));
      });
      mo.observe(body(), { subtree: true, childList: true, characterData: true, attributes: true });

      // A book on a 0.5 grid around the mid; each push moves the mid by at
      // most one tick now and then and changes the quantity of about a fifth
      // of the levels, the way a busy pair's book moves between two pushes.
      let mid = 65000;
      let version = 1;
      const qty = new Map();
      const q = (price) => {
        if (!qty.has(price) || Math.random() < 0.2) qty.set(price, (Math.random() * 3 + 0.001).toFixed(6));
        return qty.get(price);
      };
      const side = (dir) =>
        Array.from({ length: 100 }, (_, i) => {
          const price = (mid + dir * (0.5 + i * 0.5)).toFixed(2);
          return [price, q(price)];
        });
      const push = () => {
        const r = Math.random();
        if (r < 0.15) mid += 0.5;
        else if (r < 0.3) mid -= 0.5;
        const payload = { symbol: pair, bids: side(-1), asks: side(1), version: String(version++), cts: Date.now() };
        pending = performance.now();
        if (!window.__noPush) window.__harness.emit("ws:depth", payload);
      };
      // Warm-up, then the measured run.
      for (let i = 0; i < 10; i++) {
        push();
        await new Promise((r) => setTimeout(r, 100));
      }
      gaps.length = 0;
      paint.length = 0;
      const end = performance.now() + seconds * 1000;
      while (performance.now() < end) {
        push();
        await new Promise((r) => setTimeout(r, 100));
      }
      running = false;
      mo.disconnect();
      const rows = document.querySelectorAll('[data-testid=orderbook-body] .ob-row').length;
      return { gaps, paint, rows };
    },
    { seconds, pair: PAIR },
  );

  if (tracing) {
    const buf = await browser.stopTracing();
    const events = JSON.parse(buf.toString()).traceEvents;
    const sum = new Map();
    for (const e of events) if (e.ph === 'X' && e.dur) sum.set(e.name, (sum.get(e.name) ?? 0) + e.dur / 1000);
    for (const [k, ms] of [...sum].sort((a, b) => b[1] - a[1]).slice(0, 20)) console.log(`${ms.toFixed(0).padStart(7)} ms  ${k}`);
  }
  if (profile) {
    const { profile: prof } = await profile.send('Profiler.stop');
    const self = new Map();
    const byId = new Map(prof.nodes.map((n) => [n.id, n]));
    const dt = prof.timeDeltas;
    prof.samples.forEach((id, i) => {
      const n = byId.get(id);
      const k = `${n.callFrame.functionName || '(anon)'} ${n.callFrame.url.split('/').pop()}:${n.callFrame.lineNumber}`;
      self.set(k, (self.get(k) ?? 0) + (dt[i] ?? 0) / 1000);
    });
    for (const [k, ms] of [...self].sort((a, b) => b[1] - a[1]).slice(0, 25)) console.log(`${ms.toFixed(0).padStart(7)} ms  ${k}`);
  }
  const pct = (list, p) => {
    const s = [...list].sort((a, b) => a - b);
    return s.length ? s[Math.min(s.length - 1, Math.floor((p / 100) * s.length))] : NaN;
  };
  const f = (n) => n.toFixed(1);
  console.log(`pushes: ${result.paint.length} painted, rows in the book: ${result.rows}`);
  console.log(`frame interval ms: p50 ${f(pct(result.gaps, 50))}  p99 ${f(pct(result.gaps, 99))}  max ${f(Math.max(...result.gaps))}`);
  console.log(`push to paint ms:  p50 ${f(pct(result.paint, 50))}  p99 ${f(pct(result.paint, 99))}  max ${f(Math.max(...result.paint))}`);
  if (problems.length) console.log(`page errors: ${problems.join(' | ')}`);
  await context.close();
} finally {
  await browser.close();
  await server.close();
}
