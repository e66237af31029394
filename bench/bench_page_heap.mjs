// The page's JS heap under the market stream, measured in Chromium.
//
//   cd ui && npx vite build --mode harness --outDir dist-harness --emptyOutDir \
//     && node ../bench/bench_page_heap.mjs [--minutes 10] [--warmup 30] [--every 30] \
//          [--settle MS] [--alloc S] [--cpu S] [--out FILE] [--snapshots DIR] [--dist DIR]
//
// WebKit gives the page no heap figure, so bench_market_window.py can only
// read the web process's resident set, which mixes the JavaScriptCore heap
// with WebKit's own buffers and collects late. This bench runs the same page
// code (the harness build: the release build plus window.__stores) in Debian's
// Chromium with the page harness's fake bridge (ui/tests/page/fakeBridge.js),
// and asks V8 itself through the DevTools protocol: every `--every` seconds it
// pauses the pushes for `--settle` ms (default 500: the frames, timers and
// 300 ms flashes in flight finish, so what is measured is what the page
// keeps), forces two full collections (HeapProfiler.collectGarbage) and
// records the heap in use after them (Runtime.getHeapUsage) and the DOM
// counters (Memory.getDOMCounters: documents, nodes, JS event listeners).
// The summary gives the heap after GC at the first and the last sample and
// its least-squares slope over the second half of the run.
//
// The page starts as the real-window bench presets it: 30 favourites
// (6 real pairs, then LOAD01USDT…), BTCUSDT selected, 100 book rows a side,
// the stream connected. A generator inside the page then pushes through the
// bridge what the real window's page receives from the backend under the
// venue's load mode: every 100 ms a best bid/ask for each of the first 27
// favourites (270/s), a trade and the running 1m candle of BTCUSDT (10/s
// each), and every 300 ms a BTCUSDT book of 100 levels a side (~3.3/s, the
// backend's limit), all from random-walking prices. Timers are the page's
// real ones (no fake clock), so candles roll over every minute as they do.
//
// Kept apart from what the page holds: the fake bridge records every invoke
// in window.__harness.calls; the bench empties that list before each sample.
// Console messages are counted by type (DevTools keeps up to 1000 of them
// with their arguments, so a page that logs under load would show here).
//
// --dist DIR serves another harness build (default ui/dist-harness/), e.g. one
// with a change under trial.
//
// --cpu S profiles the page's main thread for S seconds at the end: time per
// second in script, style and layout (Chromium's own counters) and the
// functions with the most self time. It found the order form measuring its
// height after every render: a forced layout per price of the pair, 95 ms of
// 473 ms a second of main-thread work (harness build of 3263b62).
//
// --snapshots DIR writes a heap snapshot at the first and the last sample
// and prints the constructors whose object count or size grew most between
// them.
//
// Allowed to run at a raised priority (nice -n -10 node …) on a machine busy
// with other work; the pushes actually made are printed with each sample
// (pushed/s), since a starved page receives less than asked.
//
// --alloc S samples for S seconds, at the end, everything the page allocates
// (V8's sampling heap profiler, collected objects included) and prints the
// rate and the functions that allocate most (names of the minified bundle;
// look them up at the printed line and column of dist-harness/assets/*.js).
// The bench's own share shows apart: the fake bridge's JSON copy of each
// payload (emit, copy) and the generator (fast, book).
//
// Measured (Chromium 156 headless, harness build of main at 4c496f1, the
// shared 8-core machine at load average 20-30 with other engineers' builds
// and real-window benches, nice -10; the page got on average 172 best
// bid/ask, 6.4 trades, 6.4 candles and 2.0 books a second of the 270/10/10/3.3
// asked, down to a fifth of it in the busiest minutes):
//   * 10 min as built: JS heap after GC 9.41 MiB at the start, 10.41 MiB at
//     the end (min 9.41, max 11.18), +66 KiB/min over the second half; DOM
//     2574 nodes and 512 listeners at the start and at the end, 1635 elements
//     throughout (WebKit's window shows 1635-1636 too). Between the two
//     snapshots +4378 heap numbers; among the largest arrays at the end two
//     Map tables (112 KiB each) held by a component's refs: the order book's
//     per-price flash counter and flash time (OrderBookPanel), which gain an
//     entry for every price level ever drawn and drop none until the pair or
//     the grouping step changes. An earlier 10-min run with unsettled samples
//     (more pushes got through) ended with those two tables at 448 KiB each
//     and +15142 heap numbers.
//   * the same, side by side, with the two maps cut to the prices of the book
//     just drawn (a trial build, --dist): 9.40 -> 10.14 MiB (min 9.40, max
//     10.20), +37 KiB/min over the second half, no heap-number growth, the
//     maps gone from the largest arrays; what still differs between the
//     snapshots is V8's compiled code and its bookkeeping (WeakArrayList)
//     after warm-up and Chromium's performance-timeline buffers, which stop
//     at 150-200 entries each.
//   * 8 min on main at 4b376eb (flash bookkeeping limited to the shown
//     levels, book rows out of view not in the page), nice 5, the page got
//     247-262 best bid/ask, 9.1-9.7 trades and candles and 3.0-3.2 books a
//     second: 9.16 -> 9.71 MiB (min 9.16, max 9.81), +28 KiB/min over the
//     second half (one new live candle a minute, within its cap); 1472 DOM
//     nodes, 947 elements and 376 listeners at the start and at the end.
//   * allocation under the stream (--alloc 20): 8.1-8.5 MiB/s, i.e. about
//     half a GiB of garbage a minute, mostly lightweight-charts rebuilding
//     its per-bar render items on every candle update, React fibres and
//     props, zustand's state copies (Object.assign), the favourite cards'
//     renders (i18next building its interpolation regexps on each t()), the
//     book's rows. The same code under JavaScriptCore makes garbage at a
//     like rate; that, rather than retained data (~10 MiB here), is the
//     likely body of the real window's RSS sawtooth (521 -> 833 MiB, then a
//     collection): this bench measures V8, not JavaScriptCore, and cannot
//     show when JavaScriptCore collects.
//   * side by side at 095c139 against main at c716dc1 (two benches in
//     parallel, the shared machine at load average 8-15, no nice): market
//     pushes applied once per delivery batch (one store change instead of
//     ~29 each 100 ms), the favourite cards' fixed texts made once per
//     language, the chart's last candle in a series of its own (a live update
//     rebuilds one bar's drawing, not 500), volume texts kept. --alloc 20,
//     ~248 best bid/ask a second reaching each page: 11.28 -> 6.49 MiB/s.
//     10 min each (846629f, same changes but the last commit), ~226 a second:
//     9.95 -> 5.63 MiB/s; JS heap after GC 9.50 -> 10.40 MiB (max 10.51,
//     +90 KiB/min over the second half) as built, 9.31 -> 9.85 MiB (max 10.06,
//     +35 KiB/min) with the changes; 1472 DOM nodes and 377 listeners
//     throughout in both. What is left (a build without minifying, --alloc):
//     the cards' hooks (dnd-kit's draggable/droppable, zustand's five
//     selectors) ~2.4 MiB/s for ~250 card draws a second, the order form
//     redrawn on each price of the pair with ~15 t() calls ~1.2, the book's
//     rows ~1.0 (t() per row), the volume series rebuilt per live update ~0.9
//     (its bars are laid out against their neighbours, so it stays one
//     series), the bench's own copies ~0.2.
//   * then the views' t() keeping its plain-key texts (afe4428); three
//     benches side by side at load average ~20, ~218-231 best bid/ask a
//     second: main 13.41, 095c139 7.27, afe4428 5.74 MiB/s.
//   * then the favourite cards drawing their face apart from the
//     drag-and-drop hooks (6de63b9); three side by side, ~211-225 best
//     bid/ask a second: main 13.27, before the change 6.13, after 4.87 MiB/s.
//     What is left is spread thin: the volume series' rebuild ~0.5, React's
//     own work per changed card and row, big.js in the book's rows ~0.2.
//     10 min, main and 6de63b9 at the same time (nice 5, with two real
//     windows under the stream and a fresh-clone test run on the machine):
//     JS heap after GC 9.28 -> 10.37 MiB (max 11.06, +75 KiB/min over the
//     second half) against 8.92 -> 9.84 MiB (max 9.87, +105 KiB/min); 1472
//     DOM nodes and 377 listeners throughout in both.
//   * then the favourite cards' figures (price, change, volume, flash)
//     written to their elements by a market store subscription instead of a
//     draw of the card per price (d0f71b7), and the order form drawn on its
//     pair's price only, its price field refilled in the same pass (101556d).
//     Side by side with ed409ec (minified harness builds, ~250 best bid/ask a
//     second reaching each page, load ~2): 5.53 -> 4.11 MiB/s. Inclusive by
//     function (build without minifying, printed since then): React's render
//     and commit 2.87 -> 1.17 MiB/s (the cards 1.35 -> 0; their subscription
//     0.50, mostly the exact price and change texts); the chart 1.8, of which
//     the volume series' rebuild of all its bars on each live candle 1.16
//     (lightweight-charts makes a new item per bar on every data change of a
//     series); the book 0.54; the bench's own 0.3.
//   * then the price and change texts written from a floating-point rounding
//     where it is certain to match the exact decimal's (ddab662; a book
//     top's middle is often a half and still goes the exact way): again
//     side by side with ed409ec, ~254 best bid/ask a second, load ~2.5:
//     5.55 -> 3.98 MiB/s. The cards' subscription makes 0.17 of it (0.50
//     before).
//   * then the order book's rows written to their areas outside React's
//     render (8a5262e; a build without the book's body at all made 2.79
//     against 3.86, its upper bound), and the volume's last bar in a series
//     of its own beside transparent neighbours (59d6870), then a round of
//     smaller cuts (bb63e39: the book's grouping, flash memory, reused rows,
//     tooltips written when pointed at; the order form's selectors and
//     button text; the cards' class texts and volume). Three runs each,
//     alternating with a3b5717, --alloc 30, ~262 best bid/ask, 9.7 trades
//     and candles and 3.2 books a second in both, load ~2.5: 3.92 / 3.81 /
//     3.90 -> 2.05 / 2.01 / 2.08 MiB/s. Inclusive by function (build without
//     minifying, 2.11): lightweight-charts' drawing 0.72 (every series works
//     out its last-value label on every paint, volume series included), the
//     market store's change and its subscribers 0.31 (the cards 0.15), the
//     book 0.28, the order form 0.19, React's delegated handling of the
//     flashes' animation events 0.07, the stream generator's own payloads
//     0.15 and the fake bridge's copy of each event 0.16.
//   * then price texts at a half of their last decimal read off the
//     number's shortest text (d1e55d5), and the flashes' animation events
//     stopped at the document before React's root (last commit): three runs
//     of d1e55d5 alternating with a3b5717, ~262 best bid/ask a second,
//     load ~1.5: 1.97 / 2.02 / 1.98 against 3.85 / 3.81 / 3.85 MiB/s; then
//     the last commit alternating with d1e55d5: 1.94 / 1.90 against
//     2.04 / 1.97. The heap after GC over 10 min (bb63e39): 9.07 -> 9.75
//     MiB (max 9.81), +30 KiB/min over the second half; 1472 DOM nodes and
//     317 listeners at the end.
//   * the book's rows' and the cards' flashes held by a class that a timer
//     takes off, instead of a stepped CSS animation (1ed6d32 against
//     eb3239d, alternating, two runs each, --minutes 1 --alloc 30, ~263 best
//     bid/ask a second, load ~3): 1.92 / 1.95 against 1.89 / 1.93 MiB/s (a
//     timer entry per flash, in place of the animation events the document
//     stopped); the heap after GC 9.53 / 9.58 against 9.50 / 9.55 MiB at one
//     minute; 317 listeners against 321 (the document's four for those
//     events are gone).
import { writeFile, mkdir } from 'node:fs/promises';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = fileURLToPath(new URL('.', import.meta.url));
const pageDir = join(here, '..', 'ui', 'tests', 'page');
const { launchBrowser } = await import(join(pageDir, 'harness.mjs'));
const { installFakeBridge } = await import(join(pageDir, 'fakeBridge.js'));
const { startServer } = await import(join(pageDir, 'server.mjs'));

function options(argv) {
  const o = { minutes: 10, warmup: 30, every: 30, settle: 500, alloc: 0, cpu: 0, out: null, snapshots: null, dist: null };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    const v = () => {
      if (i + 1 >= argv.length) throw new Error(`${a} needs a value`);
      return argv[++i];
    };
    if (a === '--minutes') o.minutes = Number(v());
    else if (a === '--warmup') o.warmup = Number(v());
    else if (a === '--every') o.every = Number(v());
    else if (a === '--settle') o.settle = Number(v());
    else if (a === '--alloc') o.alloc = Number(v());
    else if (a === '--cpu') o.cpu = Number(v());
    else if (a === '--out') o.out = v();
    else if (a === '--snapshots') o.snapshots = v();
    else if (a === '--dist') o.dist = v();
    else throw new Error(`unknown option ${a}`);
  }
  if (!(o.minutes > 0) || !(o.warmup >= 0) || !(o.every > 0) || !(o.settle >= 0) || !(o.alloc >= 0) || !(o.cpu >= 0)) throw new Error('bad figures');
  return o;
}

const opts = options(process.argv.slice(2));
const PAIR = 'BTCUSDT';
const REAL = ['BTCUSDT', 'ETHUSDT', 'SOLUSDT', 'BNBUSDT', 'AVAXUSDT', 'LINKUSDT'];
const PAIRS = [...REAL, ...Array.from({ length: 30 }, (_, i) => `LOAD${String(i + 1).padStart(2, '0')}USDT`)];
const FAVOURITES = PAIRS.slice(0, 30);
const START_PRICE = { BTCUSDT: 65000, ETHUSDT: 3200, SOLUSDT: 150, BNBUSDT: 580, AVAXUSDT: 35, LINKUSDT: 15 };
const MIN = 60_000;

const info = (symbol) => ({
  symbol,
  baseAsset: symbol.replace(/USDT$/, ''),
  quoteAsset: 'USDT',
  status: '1',
  baseAssetPrecision: 5,
  quoteAssetPrecision: 2,
  baseSizePrecision: '0.00001',
  orderTypes: ['LIMIT', 'MARKET'],
});

function history(now) {
  const last = Math.floor(now / MIN) * MIN;
  let c = START_PRICE[PAIR];
  return Array.from({ length: 500 }, (_, i) => {
    const open = c;
    c = Math.max(1, c + (Math.sin(i / 7) + Math.cos(i / 3)) * 20);
    return {
      symbol: PAIR, interval: '1m', openTime: last - (499 - i) * MIN,
      open: open.toFixed(2), high: (Math.max(open, c) + 10).toFixed(2), low: (Math.min(open, c) - 10).toFixed(2),
      close: c.toFixed(2), volume: '12.5', isClosed: i < 499,
    };
  });
}

function bridgeConfig(now) {
  const ticker = {
    symbol: PAIR, lastPrice: '65000', priceChangePercent: '0.012', volume: '1000', highPrice: '66000',
    lowPrice: '64000', quoteVolume: '65000000', openTime: now - 86_400_000, closeTime: now,
  };
  return {
    answers: {
      api_get_symbols: { value: PAIRS.map(info) },
      api_get_klines: [{ value: history(now) }, { value: [] }],
      api_get_ticker_24h: { value: ticker },
      api_get_day_open: { value: 64500 },
      api_get_ws_status: { value: { public: 'connected', private: 'connected' } },
      api_get_account: { value: { balances: [{ asset: 'USDT', free: '10000', locked: '0' }] } },
      api_get_open_orders: { value: [] },
      api_get_my_trades: { value: [] },
      list_alerts: { value: [] },
      list_scheduled: { value: [] },
      subscribe_depth: { value: null },
      subscribe_kline: { value: null },
      subscribe_trades: { value: null },
      subscribe_ticker: { value: null },
      unsubscribe_depth: { value: null },
      unsubscribe_kline: { value: null },
      unsubscribe_trades: { value: null },
      unsubscribe_ticker: { value: null },
      'plugin:event|listen': { value: null },
      set_paper_mode: { value: null },
    },
    store: {
      'settings.json': {
        favorites_state: { favorites: FAVOURITES, selectedSymbol: PAIR },
        preferences: { orderbookLevels: 100, language: 'es' },
      },
    },
  };
}

// The stream generator, run inside the page. Random walks, pushed through the
// fake bridge the way the shell delivers them (a parsed copy per listener).
function startStream({ pair, tickerPairs, startPrice }) {
  const sent = {};
  const emit = (e, p) => {
    sent[e] = (sent[e] ?? 0) + 1;
    window.__harness.emit(e, p);
  };
  const price = {};
  tickerPairs.forEach((p, i) => (price[p] = startPrice[p] ?? 1 + i * 0.37));
  const walk = (p) => (price[p] = Math.max(0.01, price[p] * (1 + (Math.random() - 0.5) * 0.0004)));
  const dec = (p) => (p >= 1000 ? 2 : p >= 10 ? 3 : 4);
  const text = (v, p) => v.toFixed(dec(p));
  let candle = null;
  let tradeId = 0;
  let version = 0;
  const fast = () => {
    const now = Date.now();
    for (const p of tickerPairs) {
      const mid = walk(p);
      const half = mid * 0.00005;
      emit('ws:book_ticker', {
        symbol: p, bidPrice: text(mid - half, mid), bidQuantity: (Math.random() * 3).toFixed(4),
        askPrice: text(mid + half, mid), askQuantity: (Math.random() * 3).toFixed(4), version: String(++version),
        lastOrderCreateTime: now,
      });
    }
    const mid = price[pair];
    const px = text(mid * (1 + (Math.random() - 0.5) * 0.0001), mid);
    emit('ws:trade', {
      symbol: pair, price: px, qty: (Math.random() * 0.5).toFixed(5), time: now,
      tradeType: Math.random() < 0.5 ? 1 : 2, tradeId: String(++tradeId),
    });
    const open = Math.floor(now / 60_000) * 60_000;
    if (!candle || candle.openTime !== open) candle = { open: px, high: px, low: px, volume: 0, openTime: open };
    if (Number(px) > Number(candle.high)) candle.high = px;
    if (Number(px) < Number(candle.low)) candle.low = px;
    candle.volume += 0.1;
    emit('ws:kline', {
      symbol: pair, interval: 'Min1', openTime: open, open: candle.open, high: candle.high, low: candle.low,
      close: px, volume: candle.volume.toFixed(4), isClosed: false,
    });
  };
  const book = () => {
    const mid = price[pair];
    const step = 0.01 * Math.max(1, Math.round(mid / 10000));
    const side = (sign) =>
      Array.from({ length: 100 }, (_, i) => [text(mid + sign * (i + 1) * step, mid), (Math.random() * 2).toFixed(5)]);
    emit('ws:depth', { symbol: pair, bids: side(-1), asks: side(1), version: String(++version), cts: Date.now() });
  };
  // The pushes follow the clock, not the timers' punctuality: a tick that
  // comes late (a busy machine, a long frame) sends every round that fell
  // due meanwhile, as the shell hands over what queued up between two
  // deliveries. At most 2 s are caught up at once.
  const every = (ms, fn) => {
    let due = performance.now() + ms;
    return setInterval(() => {
      const now = performance.now();
      if (now - due > 2000) due = now - 2000;
      while (due <= now) {
        fn();
        due += ms;
      }
    }, ms);
  };
  const stream = (window.__stream = {
    timers: null,
    /** Events pushed since the last call, by name. */
    take() {
      const out = { ...sent };
      for (const k of Object.keys(sent)) sent[k] = 0;
      return out;
    },
    start() {
      if (!stream.timers) stream.timers = [every(100, fast), every(300, book)];
    },
    stop() {
      (stream.timers ?? []).forEach(clearInterval);
      stream.timers = null;
    },
  });
  stream.start();
}

const snapshotSummary = async (cdp, file) => {
  const chunks = [];
  const onChunk = (e) => chunks.push(e.chunk);
  cdp.on('HeapProfiler.addHeapSnapshotChunk', onChunk);
  await cdp.send('HeapProfiler.takeHeapSnapshot', { reportProgress: false, captureNumericValue: false });
  cdp.off('HeapProfiler.addHeapSnapshotChunk', onChunk);
  const raw = chunks.join('');
  if (file) await writeFile(file, raw);
  const snap = JSON.parse(raw);
  const meta = snap.snapshot.meta;
  const f = meta.node_fields;
  const width = f.length;
  const iType = f.indexOf('type');
  const iName = f.indexOf('name');
  const iSize = f.indexOf('self_size');
  const types = meta.node_types[0];
  const byName = new Map();
  const nodes = snap.nodes;
  for (let i = 0; i < nodes.length; i += width) {
    const type = types[nodes[i + iType]];
    let name = type === 'object' || type === 'closure' || type === 'native' ? snap.strings[nodes[i + iName]] : `(${type})`;
    // Node ids in names (closure scopes) differ from one snapshot to the next.
    name = name.replace(/ @\d+/g, '');
    if (name.length > 60) name = name.slice(0, 60) + '…';
    const key = `${type}:${name}`;
    const e = byName.get(key) ?? { count: 0, size: 0 };
    e.count += 1;
    e.size += nodes[i + iSize];
    byName.set(key, e);
  }
  byName.largest = largestWithRetainers(snap, 6);
  return byName;
};

// The largest arrays of a snapshot (a collection that keeps growing ends up
// among them) with the chain of objects that keeps each alive.
function largestWithRetainers(snap, count) {
  const meta = snap.snapshot.meta;
  const nf = meta.node_fields;
  const ef = meta.edge_fields;
  const W = nf.length;
  const EW = ef.length;
  const types = meta.node_types[0];
  const etypes = meta.edge_types[0];
  const { nodes: N, edges: E, strings: S } = snap;
  const [iT, iN, iS, iC] = ['type', 'name', 'self_size', 'edge_count'].map((k) => nf.indexOf(k));
  const [eT, eN, eTo] = ['type', 'name_or_index', 'to_node'].map((k) => ef.indexOf(k));
  const n = N.length / W;
  const first = new Uint32Array(n + 1);
  for (let i = 0, e = 0; i < n; i++) {
    first[i] = e;
    e += N[i * W + iC] * EW;
  }
  first[n] = E.length;
  const retCount = new Uint32Array(n + 1);
  for (let e = 0; e < E.length; e += EW) retCount[E[e + eTo] / W + 1]++;
  for (let i = 0; i < n; i++) retCount[i + 1] += retCount[i];
  const retFrom = new Uint32Array(E.length / EW);
  const retEdge = new Uint32Array(E.length / EW);
  const fill = retCount.slice(0, n);
  for (let i = 0; i < n; i++) {
    for (let e = first[i]; e < first[i + 1]; e += EW) {
      const t = E[e + eTo] / W;
      retFrom[fill[t]] = i;
      retEdge[fill[t]++] = e;
    }
  }
  const label = (i) => `${types[N[i * W + iT]]} ${String(S[N[i * W + iN]]).slice(0, 50)}`.trim();
  const edgeLabel = (e) => {
    const t = etypes[E[e + eT]];
    return t === 'element' || t === 'hidden' ? `[${E[e + eN]}]` : String(S[E[e + eN]]);
  };
  const chain = (i) => {
    const out = [];
    const seen = new Set([i]);
    for (let d = 0; d < 8; d++) {
      let from = -1;
      let via = -1;
      for (let r = retCount[i]; r < retCount[i + 1]; r++) {
        const t = etypes[E[retEdge[r] + eT]];
        if (t === 'weak' || seen.has(retFrom[r])) continue;
        from = retFrom[r];
        via = retEdge[r];
        break;
      }
      if (from < 0) break;
      out.push(`${edgeLabel(via)} of ${label(from)}`);
      seen.add(from);
      i = from;
    }
    return out;
  };
  const arrays = [];
  for (let i = 0; i < n; i++) if (types[N[i * W + iT]] === 'array') arrays.push(i);
  arrays.sort((a, b) => N[b * W + iS] - N[a * W + iS]);
  return arrays.slice(0, count).map((i) => ({ bytes: N[i * W + iS], node: label(i), retainers: chain(i) }));
}

function diffSnapshots(a, b) {
  const rows = [];
  for (const [k, e] of b) {
    const o = a.get(k) ?? { count: 0, size: 0 };
    rows.push({ k, count: e.count, dCount: e.count - o.count, size: e.size, dSize: e.size - o.size });
  }
  for (const [k, o] of a) if (!b.has(k)) rows.push({ k, count: 0, dCount: -o.count, size: 0, dSize: -o.size });
  return rows;
}

// A profile's call frame as "name file:line:column" (1-based).
const frameKey = (f) => `${f.functionName || '(anonymous)'} ${f.url.replace(/^.*\//, '')}:${f.lineNumber + 1}:${f.columnNumber + 1}`;

// Everything the page allocates for `seconds` under the stream, collected or
// not (V8's sampling heap profiler, one sample per 32 KiB on average): the
// garbage rate a collector has to keep up with.
async function allocationRate(cdp, seconds) {
  await cdp.send('HeapProfiler.startSampling', {
    samplingInterval: 32768, includeObjectsCollectedByMajorGC: true, includeObjectsCollectedByMinorGC: true,
  });
  await new Promise((ok) => setTimeout(ok, seconds * 1000));
  const { profile } = await cdp.send('HeapProfiler.stopSampling');
  const byFrame = new Map();
  let total = 0;
  const walk = (node) => {
    const f = node.callFrame;
    const key = frameKey(f);
    byFrame.set(key, (byFrame.get(key) ?? 0) + node.selfSize);
    total += node.selfSize;
    for (const c of node.children) walk(c);
  };
  walk(profile.head);
  // Inclusive: what a function and everything it called allocated (a
  // function on the stack twice counts once), so a component's render or
  // a library's update shows whole.
  const byFrameTotal = new Map();
  const inclusive = (node, onStack) => {
    let sum = node.selfSize;
    for (const c of node.children) sum += inclusive(c, onStack);
    return sum;
  };
  const totals = (node, onStack) => {
    const key = frameKey(node.callFrame);
    const size = inclusive(node);
    if (!onStack.has(key)) byFrameTotal.set(key, (byFrameTotal.get(key) ?? 0) + size);
    const next = new Set(onStack).add(key);
    for (const c of node.children) totals(c, next);
  };
  totals(profile.head, new Set());
  const print = (map, n) => {
    for (const [k, v] of [...map].sort((a, b) => b[1] - a[1]).slice(0, n)) console.log(`  ${(v / 1048576 / seconds).toFixed(3).padStart(8)} MiB/s  ${k}`);
  };
  const top = [...byFrame].sort((a, b) => b[1] - a[1]).slice(0, 15);
  console.log(`allocated over ${seconds} s under the stream: ${(total / 1048576 / seconds).toFixed(2)} MiB/s; by function (self):`);
  print(byFrame, 15);
  console.log('by function (inclusive):');
  print(byFrameTotal, 40);
  return { mibPerSecond: total / 1048576 / seconds, top: top.map(([k, v]) => ({ frame: k, mibPerSecond: v / 1048576 / seconds })) };
}

// Where the page's main thread spends its time for `seconds` under the
// stream: Chromium's own split (script, style, layout, whole tasks) in
// milliseconds per second, and V8's sampling profiler's self time by function
// (names of the minified bundle, as for --alloc). A forced layout (a read of
// geometry after a change) counts as self time of the function that read.
async function cpuProfile(cdp, seconds) {
  await cdp.send('Performance.enable');
  const metrics = async () => Object.fromEntries((await cdp.send('Performance.getMetrics')).metrics.map((m) => [m.name, m.value]));
  await cdp.send('Profiler.enable');
  await cdp.send('Profiler.setSamplingInterval', { interval: 200 });
  const m0 = await metrics();
  await cdp.send('Profiler.start');
  await new Promise((ok) => setTimeout(ok, seconds * 1000));
  const { profile } = await cdp.send('Profiler.stop');
  const m1 = await metrics();
  const split = {};
  for (const k of ['TaskDuration', 'ScriptDuration', 'RecalcStyleDuration', 'LayoutDuration']) {
    split[k] = Math.round(((m1[k] - m0[k]) * 1000) / seconds);
  }
  console.log(`main thread under the stream, ms per second: ${JSON.stringify(split)}`);
  const dt = new Map();
  profile.samples.forEach((id, i) => dt.set(id, (dt.get(id) ?? 0) + (profile.timeDeltas[i + 1] ?? 0)));
  const byFrame = new Map();
  for (const node of profile.nodes) {
    const f = node.callFrame;
    const key = frameKey(f);
    byFrame.set(key, (byFrame.get(key) ?? 0) + (dt.get(node.id) ?? 0));
  }
  const top = [...byFrame].sort((a, b) => b[1] - a[1]).slice(0, 25);
  console.log('by function (self, ms per second):');
  for (const [k, v] of top) console.log(`  ${(v / 1000 / seconds).toFixed(1).padStart(7)}  ${k}`);
  return { split, top: top.map(([k, v]) => ({ frame: k, msPerSecond: v / 1000 / seconds })) };
}

const kib = (b) => b / 1024;
const mib = (b) => (b / 1048576).toFixed(2);

async function main() {
  const server = await startServer(...(opts.dist ? [join(opts.dist, '/')] : []));
  const browser = await launchBrowser();
  const result = { options: opts, samples: [], console: {} };
  try {
    const now = Date.now();
    const context = await browser.newContext({ viewport: { width: 1440, height: 900 }, timezoneId: 'Europe/Madrid', locale: 'es-ES' });
    const page = await context.newPage();
    const consoleSeen = new Map();
    const errors = [];
    page.on('console', (m) => {
      const key = `${m.type()}: ${m.text().slice(0, 160)}`;
      consoleSeen.set(key, (consoleSeen.get(key) ?? 0) + 1);
    });
    page.on('pageerror', (e) => errors.push(e.message));
    await page.addInitScript(installFakeBridge, bridgeConfig(now));
    await page.goto(server.url);
    await page.waitForSelector('body[data-ready="1"]', { timeout: 30_000 });
    await page.evaluate(() => window.__harness.emit('ws:status', { public: 'connected', private: 'connected' }));
    await page.waitForFunction(() => window.__stores.chart?.getState().bars >= 500, null, { timeout: 30_000 });
    const cdp = await context.newCDPSession(page);
    await page.evaluate(startStream, { pair: PAIR, tickerPairs: FAVOURITES.slice(0, 27), startPrice: START_PRICE });
    // The book puts in the page only the rows its areas show (and a few more);
    // the levels behind them still make up each side's scroll extent.
    await page.waitForFunction(
      () =>
        ['asks', 'bids'].every((s) => {
          const a = document.querySelector(`[data-testid=orderbook-${s}]`);
          const r = a?.querySelector('.ob-row');
          return !!r && a.scrollHeight / r.getBoundingClientRect().height >= 95;
        }),
      null,
      { timeout: 30_000 },
    );
    console.log(`page ready, stream running; warm-up ${opts.warmup} s`);
    await new Promise((ok) => setTimeout(ok, opts.warmup * 1000));

    let lastTake = performance.now();
    await page.evaluate(() => window.__stream.take());
    const sample = async (t) => {
      const pushed = await page.evaluate(() => window.__stream.take());
      const span = (performance.now() - lastTake) / 1000;
      lastTake = performance.now();
      const rates = Object.fromEntries(Object.entries(pushed).map(([k, n]) => [k.replace(/^ws:/, ''), Math.round((n / span) * 10) / 10]));
      const byCommand = await page.evaluate(() => {
        const c = window.__harness.calls;
        const out = {};
        for (const { cmd } of c) out[cmd] = (out[cmd] ?? 0) + 1;
        c.length = 0;
        return out;
      });
      const calls = Object.values(byCommand).reduce((a, n) => a + n, 0);
      for (const [k, n] of Object.entries(byCommand)) invokes[k] = (invokes[k] ?? 0) + n;
      const before = await cdp.send('Runtime.getHeapUsage');
      // What the page keeps, not what is in flight: the pushes stop for a
      // moment, the page finishes its frames and timers (the book's 300 ms
      // flashes), and two full collections run (the second takes what the
      // first's finalizers released).
      await page.evaluate(() => window.__stream.stop());
      await new Promise((ok) => setTimeout(ok, opts.settle));
      const t0 = performance.now();
      await cdp.send('HeapProfiler.collectGarbage');
      await cdp.send('HeapProfiler.collectGarbage');
      const gcMs = performance.now() - t0;
      const heap = await cdp.send('Runtime.getHeapUsage');
      const dom = await cdp.send('Memory.getDOMCounters');
      const state = await page.evaluate(() => {
        const m = window.__stores.market.getState();
        const len = (o) => Object.values(o).reduce((n, l) => n + l.length, 0);
        return {
          elements: document.getElementsByTagName('*').length,
          klines: len(m.klines),
          history: len(m.history),
          trades: len(m.trades),
          bars: window.__stores.chart?.getState().bars ?? null,
        };
      });
      const s = { t, rates, before: before.usedSize, used: heap.usedSize, total: heap.totalSize, ...dom, ...state, calls, gcMs: Math.round(gcMs) };
      await page.evaluate(() => window.__stream.start());
      result.samples.push(s);
      console.log(
        `[${String(t).padStart(4)} s] heap after GC ${mib(s.used)} MiB (of ${mib(s.total)}; ${mib(s.before)} before it); DOM nodes ${s.nodes}, ` +
          `elements ${s.elements}, listeners ${s.jsEventListeners}, documents ${s.documents}; candles live ${s.klines}, ` +
          `chart bars ${s.bars}, trades ${s.trades}; invokes since last ${calls}; pushed/s ${JSON.stringify(rates)}`,
      );
      return s;
    };

    const invokes = {};
    result.invokes = invokes;
    const snaps = [];
    const snap = async (tag) => {
      if (!opts.snapshots) return;
      await mkdir(opts.snapshots, { recursive: true });
      await page.evaluate(() => window.__stream.stop());
      await new Promise((ok) => setTimeout(ok, opts.settle));
      // A session of its own, closed after: while the heap profiler that took
      // a snapshot stays enabled V8 keeps tracking object ids, which slowed
      // the page to a tenth of its pushes.
      const own = await context.newCDPSession(page);
      snaps.push(await snapshotSummary(own, join(opts.snapshots, `page-${tag}.heapsnapshot`)));
      await own.send('HeapProfiler.disable').catch(() => {});
      await own.detach();
      await page.evaluate(() => window.__stream.start());
    };

    await snap('start');
    await page.evaluate(() => window.__stream.take());
    lastTake = performance.now();
    const start = performance.now();
    const end = opts.minutes * 60;
    await sample(0);
    for (let next = opts.every; ; next += opts.every) {
      const wait = start + Math.min(next, end) * 1000 - performance.now();
      if (wait > 0) await new Promise((ok) => setTimeout(ok, wait));
      const t = Math.round((performance.now() - start) / 1000);
      await sample(t);
      if (next >= end) break;
    }
    await snap('end');
    if (opts.alloc > 0) result.allocation = await allocationRate(cdp, opts.alloc);
    if (opts.cpu > 0) result.cpu = await cpuProfile(cdp, opts.cpu);
    await page.evaluate(() => window.__stream.stop());

    const S = result.samples;
    const first = S[0];
    const last = S[S.length - 1];
    const half = S.filter((s) => s.t >= last.t / 2);
    // Least-squares slope of the used heap over the second half, KiB per minute.
    const mx = half.reduce((a, s) => a + s.t, 0) / half.length;
    const my = half.reduce((a, s) => a + s.used, 0) / half.length;
    const sxy = half.reduce((a, s) => a + (s.t - mx) * (s.used - my), 0);
    const sxx = half.reduce((a, s) => a + (s.t - mx) ** 2, 0);
    const slope = sxx ? (kib(sxy / sxx) * 60) : 0;
    result.summary = {
      heapStartMiB: Number(mib(first.used)), heapEndMiB: Number(mib(last.used)),
      heapMinMiB: Number(mib(Math.min(...S.map((s) => s.used)))), heapMaxMiB: Number(mib(Math.max(...S.map((s) => s.used)))),
      slopeKiBPerMin2ndHalf: Math.round(slope * 10) / 10,
      nodesStart: first.nodes, nodesEnd: last.nodes, listenersStart: first.jsEventListeners, listenersEnd: last.jsEventListeners,
    };
    result.console = Object.fromEntries(consoleSeen);
    result.pageErrors = errors;
    console.log(
      `\nover ${opts.minutes} min: JS heap after GC ${mib(first.used)} MiB at the start, ${mib(last.used)} MiB at the end ` +
        `(min ${result.summary.heapMinMiB}, max ${result.summary.heapMaxMiB}); slope over the second half ` +
        `${result.summary.slopeKiBPerMin2ndHalf} KiB/min; DOM nodes ${first.nodes} -> ${last.nodes}, ` +
        `JS event listeners ${first.jsEventListeners} -> ${last.jsEventListeners}`,
    );
    console.log(`invokes over the run (warm-up included): ${JSON.stringify(invokes)}`);
    console.log(`console messages: ${consoleSeen.size ? '' : 'none'}`);
    for (const [k, n] of consoleSeen) console.log(`  ${n} × ${k}`);
    if (errors.length) console.log(`page errors: ${errors.length}, first: ${errors[0]}`);
    if (snaps.length === 2) {
      const rows = diffSnapshots(snaps[0], snaps[1]);
      const show = (title, key) => {
        console.log(title);
        for (const r of [...rows].sort((x, y) => y[key] - x[key]).slice(0, 15)) {
          console.log(`  ${String(r.dCount).padStart(8)} objects ${(r.dSize / 1024).toFixed(1).padStart(10)} KiB  ${r.k} (now ${r.count})`);
        }
      };
      show('snapshot growth, by object count:', 'dCount');
      show('snapshot growth, by self size:', 'dSize');
      for (const [tag, sn] of [['start', snaps[0]], ['end', snaps[1]]]) {
        console.log(`largest arrays at the ${tag}, with what keeps them:`);
        for (const a of sn.largest) console.log(`  ${(a.bytes / 1024).toFixed(1).padStart(8)} KiB ${a.node}\n      <- ${a.retainers.join('\n      <- ')}`);
      }
      result.largestArrays = { start: snaps[0].largest, end: snaps[1].largest };
      result.snapshotGrowth = rows.sort((x, y) => y.dSize - x.dSize).slice(0, 40);
    }
    await context.close();
  } finally {
    await browser.close();
    await server.close();
    if (opts.out) await writeFile(opts.out, JSON.stringify(result, null, 1));
  }
}

await main();
