// The whole window under the market stream, in Chromium: the selected pair's
// depth (100 levels a side), trades and candle, and 30 favourites' best
// bid/ask, each at 10 pushes per second. Reports the frame interval
// (requestAnimationFrame gaps, p50/p99) per minute and overall, and the JS
// heap after a garbage collection every 30 s, to see whether it stops growing.
//
//   cd ui && npx vite build --mode harness --outDir dist-harness && node bench/market-stream.mjs [seconds]
//   BENCH_NO_PUSH=1 (idle window), BENCH_PROFILE=1 (CPU profile)
import { installFakeBridge } from '../tests/page/fakeBridge.js';
import { launchBrowser } from '../tests/page/harness.mjs';
import { startServer } from '../tests/page/server.mjs';

const seconds = Number(process.argv[2] ?? 600);
const PAIR = 'BTCUSDT';
const FAVS = Array.from({ length: 30 }, (_, i) => `C${String(i).padStart(2, '0')}USDT`);
const MIN = 60_000;

const now = Date.now();
const lastOpen = Math.floor(now / MIN) * MIN;
const klines = Array.from({ length: 500 }, (_, i) => {
  const c = 65000 + Math.sin(i / 9) * 120;
  return {
    symbol: PAIR, interval: '1m', openTime: lastOpen - (499 - i) * MIN,
    open: String(c - 10), high: String(c + 25), low: String(c - 25), close: String(c), volume: '12.5', isClosed: true,
  };
});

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
        value: [PAIR, ...FAVS].map((s) => ({ symbol: s, baseAsset: s.replace('USDT', ''), quoteAsset: 'USDT', status: '1', baseAssetPrecision: 6, quoteAssetPrecision: 2 })),
      },
      api_get_klines: [{ value: klines }, { value: [] }],
      api_get_open_orders: { value: [] },
      api_get_ticker_24h: { value: { symbol: PAIR, lastPrice: '65000', priceChangePercent: '0.01', volume: '1000', highPrice: '66000', lowPrice: '64000', quoteVolume: '65000000', openTime: 0, closeTime: 0 } },
      api_get_day_open: { value: 64000 },
      api_get_ws_status: { value: { public: 'connected', private: 'no_credentials' } },
      subscribe_depth: { value: null },
      subscribe_kline: { value: null },
      subscribe_trades: { value: null },
      subscribe_ticker: { value: null },
    },
    store: { 'settings.json': { favorites_state: { favorites: [PAIR, ...FAVS.slice(0, 29)], selectedSymbol: PAIR } } },
  });
  await page.goto(server.url);
  await page.waitForSelector('body[data-ready="1"]', { timeout: 30000 });
  await page.waitForFunction(() => window.__stores.chart?.getState().bars > 0, null, { timeout: 30000 });
  const cdp = await context.newCDPSession(page);
  await cdp.send('HeapProfiler.enable');

  // BENCH_NO_PUSH=1 measures the idle window for comparison.
  if (process.env.BENCH_NO_PUSH === '1') await page.evaluate(() => (window.__noPush = true));
  // Pushes and frame gaps run inside the page until window.__stopBench.
  await page.evaluate(
    ({ pair, favs, lastOpen }) => {
      const gaps = [];
      window.__benchGaps = gaps;
      let last = performance.now();
      const loop = (t) => {
        gaps.push([t, t - last]);
        last = t;
        if (!window.__stopBench) requestAnimationFrame(loop);
      };
      requestAnimationFrame((t) => {
        last = t;
        requestAnimationFrame(loop);
      });
      let mid = 65000;
      let version = 1;
      let tradeId = 1;
      const emit = window.__harness.emit;
      const side = (dir) =>
        Array.from({ length: 100 }, (_, i) => [(mid + dir * (0.5 + i * 0.5)).toFixed(2), (Math.random() * 3 + 0.001).toFixed(6)]);
      let open = lastOpen;
      let candle = { o: mid, h: mid, l: mid, c: mid, v: 0 };
      const tick = () => {
        if (window.__stopBench || window.__noPush) return;
        const r = Math.random();
        if (r < 0.15) mid += 0.5;
        else if (r < 0.3) mid -= 0.5;
        const t = Date.now();
        emit('ws:depth', { symbol: pair, bids: side(-1), asks: side(1), version: String(version++), cts: t });
        const qty = (Math.random() * 0.2).toFixed(5);
        emit('ws:trade', { symbol: pair, price: mid.toFixed(2), qty, time: t, tradeType: r < 0.5 ? 1 : 2, tradeId: String(tradeId++) });
        const bucket = Math.floor(t / 60000) * 60000;
        if (bucket > open) {
          open = bucket;
          candle = { o: mid, h: mid, l: mid, c: mid, v: 0 };
        }
        candle.h = Math.max(candle.h, mid);
        candle.l = Math.min(candle.l, mid);
        candle.c = mid;
        candle.v += Number(qty);
        emit('ws:kline', {
          symbol: pair, interval: 'Min1', openTime: open, open: String(candle.o), high: String(candle.h), low: String(candle.l),
          close: String(candle.c), volume: String(candle.v), isClosed: false,
        });
        for (const [i, f] of [pair, ...favs].slice(0, 30).entries()) {
          const m = f === pair ? mid : 10 + i + Math.random() * 0.01;
          emit('ws:book_ticker', {
            symbol: f, bidPrice: (m - 0.01).toFixed(4), bidQuantity: '1.5', askPrice: (m + 0.01).toFixed(4), askQuantity: '2.5', version: '1', lastOrderCreateTime: t,
          });
        }
        setTimeout(tick, 100);
      };
      tick();
    },
    { pair: PAIR, favs: FAVS, lastOpen },
  );

  const profiling = process.env.BENCH_PROFILE === '1';
  if (profiling) {
    await cdp.send('Profiler.enable');
    await cdp.send('Profiler.start');
  }
  const heap = [];
  const sample = async () => {
    await cdp.send('HeapProfiler.collectGarbage');
    const { usedSize } = await cdp.send('Runtime.getHeapUsage');
    heap.push(usedSize);
  };
  const t0 = Date.now();
  await sample();
  while (Date.now() - t0 < seconds * 1000) {
    await new Promise((r) => setTimeout(r, 30_000));
    await sample();
    const mins = ((Date.now() - t0) / 60000).toFixed(1);
    console.log(`t=${mins} min  heap ${(heap.at(-1) / 1048576).toFixed(1)} MiB`);
  }
  if (profiling) {
    const { profile: prof } = await cdp.send('Profiler.stop');
    const self = new Map();
    const byId = new Map(prof.nodes.map((n) => [n.id, n]));
    prof.samples.forEach((id, i) => {
      const n = byId.get(id);
      const k = `${n.callFrame.functionName || '(anon)'} ${n.callFrame.url.split('/').pop()}:${n.callFrame.lineNumber}`;
      self.set(k, (self.get(k) ?? 0) + (prof.timeDeltas[i] ?? 0) / 1000);
    });
    for (const [k, ms] of [...self].sort((a, b) => b[1] - a[1]).slice(0, 25)) console.log(`${ms.toFixed(0).padStart(7)} ms  ${k}`);
  }
  const gaps = await page.evaluate(() => {
    window.__stopBench = true;
    return window.__benchGaps;
  });
  const pct = (list, p) => {
    const s = [...list].sort((a, b) => a - b);
    return s.length ? s[Math.min(s.length - 1, Math.floor((p / 100) * s.length))] : NaN;
  };
  const f = (n) => n.toFixed(1);
  const all = gaps.map((g) => g[1]);
  console.log(`frames: ${all.length} over ${seconds} s`);
  console.log(`frame interval ms: p50 ${f(pct(all, 50))}  p99 ${f(pct(all, 99))}  max ${f(Math.max(...all))}`);
  const start = gaps[0]?.[0] ?? 0;
  const perMinute = new Map();
  for (const [t, g] of gaps) {
    const m = Math.floor((t - start) / 60000);
    if (!perMinute.has(m)) perMinute.set(m, []);
    perMinute.get(m).push(g);
  }
  for (const [m, list] of perMinute) console.log(`  minute ${m + 1}: p50 ${f(pct(list, 50))}  p99 ${f(pct(list, 99))}`);
  console.log(`heap MiB every 30 s: ${heap.map((b) => (b / 1048576).toFixed(1)).join(' ')}`);
  const state = await page.evaluate(() => ({
    bars: window.__stores.chart.getState().bars,
    trades: window.__stores.market.getState().trades.BTCUSDT?.length,
    books: Object.keys(window.__stores.market.getState().bookTickers).length,
  }));
  console.log(`end state: ${JSON.stringify(state)}`);
  if (problems.length) console.log(`page errors: ${problems.join(' | ')}`);
  await context.close();
} finally {
  await browser.close();
  await server.close();
}
