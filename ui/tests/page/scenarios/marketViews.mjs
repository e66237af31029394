// Order book, favourites bar, coin explorer, delisted check and positions panel.
import assert from 'node:assert/strict';
import { FIXED_TIME } from '../harness.mjs';

const H = 3600000;

const info = (base, extra = {}) => ({
  symbol: `${base}USDT`,
  baseAsset: base,
  quoteAsset: 'USDT',
  status: '1',
  baseAssetPrecision: 2,
  quoteAssetPrecision: 2,
  baseSizePrecision: '0.01',
  orderTypes: ['LIMIT', 'MARKET'],
  ...extra,
});

const order = (symbol, orderId, side = 'BUY', price = '1') => ({
  symbol,
  orderId,
  clientOrderId: `c${orderId}`,
  side,
  orderType: 'LIMIT',
  price,
  origQty: '1',
  executedQty: '0',
  cumulativeQuoteQty: '0',
  status: 'NEW',
  transactTime: FIXED_TIME - 1000,
  updateTime: FIXED_TIME - 1000,
});

const favs = (favorites, selectedSymbol = null) => ({ favorites, selectedSymbol });
const toastTexts = (page) => page.$$eval('[data-sonner-toast]', (els) => els.map((e) => e.textContent));

/** Records the page time of each invoke of one command. */
async function timeCalls(page, command) {
  await page.evaluate((cmd) => {
    const calls = window.__harness.calls;
    const push = calls.push.bind(calls);
    window.__times = [];
    calls.push = (...items) => {
      for (const c of items) if (c.cmd === cmd) window.__times.push(performance.now());
      return push(...items);
    };
  }, command);
  return () => page.evaluate(() => window.__times);
}

export default [
  {
    name: 'order book: a row click fills the LIMIT price, an Alt-click on an ask buys at market; grouping by step',
    async run({ openPage }) {
      const h = await openPage({
        bridge: {
          answers: {
            api_get_symbols: { value: [info('BTC')] },
            api_get_account: { value: { balances: [{ asset: 'USDT', free: '1000', locked: '0' }] } },
            api_get_open_orders: { value: [] },
            api_place_order: { value: order('BTCUSDT', '900', 'BUY') },
          },
          store: { 'settings.json': { favorites_state: favs(['BTCUSDT'], 'BTCUSDT'), preferences: { orderType: 'MARKET' } } },
        },
      });
      const p = h.page;
      await p.evaluate(() => window.__stores.market.getState().setBookTicker('BTCUSDT', { bidPrice: '99.99', bidQty: '1', askPrice: '100.05', askQty: '1' }));
      await h.emit('ws:depth', { symbol: 'BTCUSDT', bids: [['99.99', '3'], ['99.5', '1']], asks: [['100.05', '1'], ['100.12', '2']], version: '1', cts: 0 });
      await p.waitForSelector('[data-testid=orderbook-bids] .ob-row');
      const prices = (side) => p.$$eval(`[data-testid=orderbook-${side}] .ob-row .ob-price`, (els) => els.map((e) => e.textContent));
      assert.deepEqual(await prices('asks'), ['100.05', '100.12']);
      assert.deepEqual(await prices('bids'), ['99.99', '99.50']);

      await p.click('[data-testid=orderbook-bids] .ob-row[data-price="99.99"]');
      await p.waitForFunction(() => document.querySelector('[data-testid=order-form] input[aria-label="Precio"]')?.value === '99.99');
      assert.ok(!(await h.commands()).includes('api_place_order'));

      await p.click('[data-testid=orderbook-asks] .ob-row[data-price="100.05"]', { modifiers: ['Alt'] });
      await p.waitForFunction(() => window.__harness.calls.some((c) => c.cmd === 'api_place_order'));
      const sent = (await h.calls()).filter((c) => c.cmd === 'api_place_order').map((c) => c.args.params);
      assert.equal(sent.length, 1);
      assert.equal(sent[0].side, 'BUY');
      assert.equal(sent[0].orderType, 'MARKET');

      // Grouping at 0.1: 100.05 and 100.12 are two rows (100.0 and 100.1), 99.99 goes to 99.9.
      await p.selectOption('[data-testid=orderbook-step]', '0.1');
      await p.waitForFunction(() => document.querySelectorAll('[data-testid=orderbook-bids] .ob-row')[0]?.dataset.price === '99.9');
      assert.deepEqual(await prices('asks'), ['100.0', '100.1']);
      assert.deepEqual(await prices('bids'), ['99.9', '99.5']);
      assert.equal((await h.saved())['settings.json'].preferences.tickGrouping.BTCUSDT, '0.1');
    },
  },
  {
    name: 'order book rows follow each book in place: own-order mark, selection, large levels, depth bars, tooltips',
    async run({ openPage }) {
      const h = await openPage({
        bridge: {
          answers: {
            api_get_symbols: { value: [info('BTC')] },
            api_get_open_orders: { value: [order('BTCUSDT', '7', 'BUY', '99.5')] },
          },
          store: { 'settings.json': { favorites_state: favs(['BTCUSDT'], 'BTCUSDT') } },
        },
      });
      const p = h.page;
      const depth = (version, bids) =>
        h.emit('ws:depth', { symbol: 'BTCUSDT', bids, asks: [['100.05', '1'], ['100.12', '2']], version: String(version), cts: 0 });
      await depth(1, [['99.99', '1'], ['99.5', '1'], ['99.4', '1'], ['99.3', '9']]);
      await p.waitForSelector('[data-testid=orderbook-bids] .ob-row[data-price="99.3"]');
      const bids = () =>
        p.$$eval('[data-testid=orderbook-bids] .ob-row', (rows) =>
          rows.map((r, i) => {
            r.dataset.seen ??= `${r.dataset.price}@${i}`; // marks the element itself
            return {
              price: r.dataset.price,
              el: r.dataset.seen,
              text: r.querySelector('.ob-price').textContent,
              qty: r.querySelector('.ob-qty').textContent,
              tip: r.querySelector('.ob-qty').title,
              total: r.querySelector('.ob-total').textContent,
              bar: r.style.backgroundSize.split(' ')[0],
              own: r.querySelector('.ob-own')?.title ?? null,
              large: r.classList.contains('ob-large'),
              selected: r.classList.contains('ob-selected'),
            };
          }),
        );
      // A row's tooltip is there once the pointer is over it.
      await p.hover('[data-testid=orderbook-bids] .ob-row[data-price="99.3"] .ob-qty');
      let rows = await bids();
      assert.deepEqual(rows.map((r) => r.text), ['99.99', '99.50', '99.40', '99.30']);
      assert.deepEqual(rows.map((r) => r.own), [null, 'Tienes una orden aquí', null, null]);
      assert.deepEqual(rows.map((r) => r.large), [false, false, false, true]);
      assert.equal(rows[3].bar, '100%');
      assert.equal(rows[3].total, '893.70');
      assert.equal(rows[3].tip, 'Cantidad 9.00 · valor 893.70 USDT');

      await p.click('[data-testid=orderbook-bids] .ob-row[data-price="99.4"]');
      await p.waitForSelector('[data-testid=orderbook-bids] .ob-row.ob-selected');
      // The pointer stays on 99.4: its tooltip follows the next book's figures.
      // The next book: 99.99 leaves, 99.6 comes in, 99.4 changes and 99.3 is no longer large.
      await depth(2, [['99.6', '1'], ['99.5', '1'], ['99.4', '3'], ['99.3', '2']]);
      await p.waitForFunction(() => document.querySelector('[data-testid=orderbook-bids] .ob-row')?.dataset.price === '99.6');
      rows = await bids();
      assert.deepEqual(rows.map((r) => r.text), ['99.60', '99.50', '99.40', '99.30']);
      assert.deepEqual(rows.slice(1).map((r) => r.el.split('@')[0]), ['99.5', '99.4', '99.3'], 'each price still shown keeps its element');
      assert.deepEqual(rows.map((r) => r.selected), [false, false, true, false]);
      assert.deepEqual(rows.map((r) => r.large), [false, false, false, false]);
      assert.equal(rows[2].qty, '3.00');
      assert.equal(rows[2].tip, 'Cantidad 3.00 · valor 298.20 USDT');
      assert.equal(rows[2].bar, '100%');
      assert.ok(Math.abs(parseFloat(rows[3].bar) - (198.6 / 298.2) * 100) < 0.01, rows[3].bar);
      assert.equal(await p.$$eval('[data-testid=orderbook-bids] .ob-row', (r) => r.length), 4);

      // The order is cancelled: its mark goes.
      await h.emit('ws:order', { ...order('BTCUSDT', '7', 'BUY', '99.5'), status: 'CANCELED' });
      await p.waitForFunction(() => !document.querySelector('[data-testid=orderbook-bids] .ob-own'));
      // In English, a tooltip pointed at again is in English.
      await p.evaluate(() => window.__stores.preferences.getState().setLanguage('en'));
      await p.waitForFunction(() => document.querySelector('[data-testid=orderbook-body] .ob-head span')?.textContent.startsWith('Price'));
      await p.hover('[data-testid=orderbook-bids] .ob-row[data-price="99.3"] .ob-qty');
      assert.equal(
        await p.$eval('[data-testid=orderbook-bids] .ob-row[data-price="99.3"] .ob-qty', (e) => e.title),
        'Quantity 2.00 · value 198.60 USDT',
      );
      assert.deepEqual(h.problems, []);
    },
  },
  {
    name: 'order book draws at most once per animation frame however fast the pushes come',
    async run({ openPage }) {
      const h = await openPage({
        bridge: {
          answers: { api_get_symbols: { value: [info('BTC')] }, api_get_open_orders: { value: [] } },
          store: { 'settings.json': { favorites_state: favs(['BTCUSDT'], 'BTCUSDT') } },
        },
      });
      const p = h.page;
      await h.emit('ws:depth', { symbol: 'BTCUSDT', bids: [['99', '1']], asks: [['101', '1']], version: '0', cts: 0 });
      await p.waitForSelector('[data-testid=orderbook-bids] .ob-row');
      const out = await p.evaluate(
        () =>
          new Promise((resolve) => {
            const target = document.querySelector('[data-testid=orderbook-body]');
            let batches = 0;
            const mo = new MutationObserver(() => (batches += 1));
            mo.observe(target, { subtree: true, childList: true, characterData: true, attributes: true });
            // Five pushes in five tasks, right at the start of a frame.
            requestAnimationFrame(() => {
              const ch = new MessageChannel();
              let n = 0;
              ch.port1.onmessage = () => {
                n += 1;
                window.__harness.emit('ws:depth', { symbol: 'BTCUSDT', bids: [[String(90 + n), String(n)]], asks: [['101', '1']], version: String(n), cts: 0 });
                if (n < 5) ch.port2.postMessage(0);
                else
                  requestAnimationFrame(() =>
                    requestAnimationFrame(() => {
                      mo.disconnect();
                      resolve({ batches, top: document.querySelector('[data-testid=orderbook-bids] .ob-row')?.dataset.price });
                    }),
                  );
              };
              ch.port2.postMessage(0);
            });
          }),
      );
      assert.equal(out.top, '95');
      assert.ok(out.batches <= 2, `the book was drawn ${out.batches} times for five pushes`);
    },
  },
  {
    name: 'order book: a deep book draws and flashes only the rows its areas show, and scrolls through all its levels',
    async run({ openPage }) {
      const h = await openPage({
        bridge: {
          answers: { api_get_symbols: { value: [info('BTC')] }, api_get_open_orders: { value: [] } },
          store: { 'settings.json': { favorites_state: favs(['BTCUSDT'], 'BTCUSDT'), preferences: { orderbookLevels: 100 } } },
        },
      });
      const p = h.page;
      const book = (q) => ({
        symbol: 'BTCUSDT',
        bids: Array.from({ length: 100 }, (_, i) => [String(99 - i * 0.01), String(q)]),
        asks: Array.from({ length: 100 }, (_, i) => [String(101 + i * 0.01), String(q)]),
        version: String(q),
        cts: 0,
      });
      await h.emit('ws:depth', book(1));
      await p.waitForSelector('[data-testid=orderbook-bids] .ob-row');
      // The flashes end by themselves: they are read the moment the rows
      // take them (an observer, called before the page's next task), so a
      // slow machine cannot miss them.
      await p.evaluate(() => {
        const mo = new MutationObserver(() => {
          if (!document.querySelector('[data-testid=orderbook-bids] .ob-row')?.className.includes('ob-flash')) return;
          mo.disconnect();
          window.__flashes = ['asks', 'bids'].map((side) => {
            const area = document.querySelector(`[data-testid=orderbook-${side}]`).getBoundingClientRect();
            const rows = [...document.querySelectorAll(`[data-testid=orderbook-${side}] .ob-row`)];
            const shown = rows.filter((r) => {
              const b = r.getBoundingClientRect();
              return b.bottom > area.top && b.top < area.bottom;
            });
            const el = document.querySelector(`[data-testid=orderbook-${side}]`);
            return {
              drawn: rows.length,
              extent: el.scrollHeight / rows[0].getBoundingClientRect().height,
              shown: shown.length,
              shownFlashing: shown.filter((r) => r.className.includes('ob-flash')).length,
              flashing: rows.filter((r) => r.className.includes('ob-flash')).length,
              tint: getComputedStyle(shown[0]).backgroundColor,
            };
          });
        });
        mo.observe(document.querySelector('[data-testid=orderbook-body]'), { subtree: true, attributes: true, attributeFilter: ['class'] });
      });
      await h.emit('ws:depth', book(2)); // every level changes
      const seen = await (await p.waitForFunction(() => window.__flashes)).jsonValue();
      for (const s of seen) {
        assert.ok(s.shown > 5 && s.shown < 100, `rows shown: ${JSON.stringify(seen)}`);
        assert.equal(s.shownFlashing, s.shown, `every changed row in view flashes: ${JSON.stringify(seen)}`);
        assert.ok(s.flashing <= s.shown + 1, `rows out of view do not flash: ${JSON.stringify(seen)}`);
        assert.ok(s.drawn < 50, `rows drawn: ${JSON.stringify(seen)}`);
        assert.ok(Math.abs(s.extent - 100) < 1, `the scroll extent holds 100 rows: ${JSON.stringify(seen)}`);
        assert.notEqual(s.tint, 'rgba(0, 0, 0, 0)', `a flashing row is tinted: ${JSON.stringify(seen)}`);
      }
      // With no further change the flashes end by themselves, tints and all.
      await p.waitForFunction(() => !document.querySelector('.ob-row[class*=ob-flash]'), null, { timeout: 5000 });
      const after = await p.$$eval('[data-testid=orderbook-bids] .ob-row, [data-testid=orderbook-asks] .ob-row', (rows) => [
        ...new Set(rows.map((r) => getComputedStyle(r).backgroundColor)),
      ]);
      assert.deepEqual(after, ['rgba(0, 0, 0, 0)']);
      // Scrolled to their far ends, both sides show their deepest level.
      await p.evaluate(() => {
        document.querySelector('[data-testid=orderbook-bids]').scrollTop = 1e6;
        document.querySelector('[data-testid=orderbook-asks]').scrollTop = -1e6;
      });
      await p.waitForFunction(() => {
        const inView = (side, price) => {
          const area = document.querySelector(`[data-testid=orderbook-${side}]`).getBoundingClientRect();
          const row = document.querySelector(`[data-testid=orderbook-${side}] .ob-row[data-price="${price}"]`);
          const b = row?.getBoundingClientRect();
          return !!b && b.top >= area.top - 1 && b.bottom <= area.bottom + 1;
        };
        return inView('bids', '98.01') && inView('asks', '101.99');
      });
    },
  },
  {
    name: 'trades tape: newest first, sells in the falling colour, with the Spanish tooltip',
    async run({ openPage }) {
      const h = await openPage({
        bridge: {
          answers: { api_get_symbols: { value: [info('BTC')] }, api_get_open_orders: { value: [] } },
          store: { 'settings.json': { favorites_state: favs(['BTCUSDT'], 'BTCUSDT') } },
        },
      });
      const p = h.page;
      await p.click('[data-testid=orderbook-panel] [role=tab]:nth-child(2)');
      await p.waitForSelector('text=Sin operaciones todavía');
      await h.emit('ws:trade', { symbol: 'BTCUSDT', price: '65000.5', qty: '0.010', time: FIXED_TIME, tradeType: 1, tradeId: 'a' });
      await h.emit('ws:trade', { symbol: 'BTCUSDT', price: '64999', qty: '0.2', time: FIXED_TIME + 1000, tradeType: 2, tradeId: 'b' });
      await p.waitForFunction(() => document.querySelectorAll('[data-testid=trades-tape] .tape-row').length === 2);
      const rows = await p.$$eval('[data-testid=trades-tape] .tape-row', (els) =>
        els.map((e) => [e.dataset.tradeId, e.className.includes('ob-ask') ? 'sell' : 'buy', e.title, e.textContent]),
      );
      assert.deepEqual(
        rows.map((r) => r.slice(0, 3)),
        [
          ['b', 'sell', 'Venta · 0.2 @ 64,999.00'],
          ['a', 'buy', 'Compra · 0.010 @ 65,000.50'],
        ],
      );
      // Local time of Europe/Madrid: 10:15 UTC is 11:15.
      assert.match(rows[1][3], /11:15:00$/);
    },
  },
  {
    name: 'coin explorer keeps only the visible rows and searches 150 ms after the last key',
    async run({ openPage }) {
      const symbols = Array.from({ length: 400 }, (_, i) => info(`C${String(i).padStart(3, '0')}`));
      symbols.push(info('ZEBRA'));
      const h = await openPage({ bridge: { answers: { api_get_symbols: { value: symbols }, api_get_tickers_24h: { value: [] } } } });
      const p = h.page;
      await p.evaluate(() => window.__stores.ui.getState().toggleSymbolsPanel());
      await p.waitForSelector('[data-testid=symbols-list] .sx-row');
      assert.equal((await p.textContent('[data-testid=symbols-counter]')).trim(), '401 de 401 pares');
      const rows = await p.$$eval('[data-testid=symbols-list] .sx-row', (els) => els.length);
      assert.ok(rows > 5 && rows < 80, `rows in the page: ${rows}`);
      await p.clock.pauseAt(FIXED_TIME + 10 * 60000);
      await p.fill('[data-testid=symbols-search]', 'zeb');
      await p.clock.runFor(140);
      assert.equal((await p.textContent('[data-testid=symbols-counter]')).trim(), '401 de 401 pares');
      await p.clock.runFor(20);
      await p.waitForFunction(() => document.querySelector('[data-testid=symbols-counter]')?.textContent?.trim() === '1 de 401 pares');
      assert.deepEqual(await p.$$eval('[data-testid=symbols-list] .sx-row', (els) => els.map((e) => e.dataset.symbol)), ['ZEBRAUSDT']);
      // The 24 h table was fetched once for the whole catalogue.
      assert.equal((await h.commands()).filter((c) => c === 'api_get_tickers_24h').length, 1);
    },
  },
  {
    name: 'favourites reorder by dragging a plain card past 6 px; a card with orders does not drag',
    async run({ openPage }) {
      const h = await openPage({
        bridge: {
          answers: {
            api_get_symbols: { value: ['AAA', 'BBB', 'CCC', 'DDD'].map((b) => info(b)) },
            api_get_open_orders: { value: [order('BBBUSDT', '9')] },
          },
          store: { 'settings.json': { favorites_state: favs(['AAAUSDT', 'BBBUSDT', 'CCCUSDT', 'DDDUSDT']) } },
        },
      });
      const p = h.page;
      const order_ = () => p.$$eval('.fav-strip .fav-card', (els) => els.map((e) => e.dataset.pair));
      await p.waitForFunction(() => document.querySelector('.fav-strip .fav-card')?.dataset.pair === 'BBBUSDT');
      assert.deepEqual(await order_(), ['BBBUSDT', 'AAAUSDT', 'CCCUSDT', 'DDDUSDT']);
      const box = async (pair) => (await p.$(`.fav-card[data-pair=${pair}]`)).boundingBox();
      const a = await box('AAAUSDT');
      const d = await box('DDDUSDT');
      const favorites = () => p.evaluate(() => window.__stores.favorites.getState().favorites);

      // 5 px is not a drag.
      await p.mouse.move(a.x + a.width / 2, a.y + a.height / 2);
      await p.mouse.down();
      await p.mouse.move(a.x + a.width / 2 + 5, a.y + a.height / 2, { steps: 5 });
      assert.equal(await p.$('.fav-dragging'), null);
      await p.mouse.up();
      assert.deepEqual(await favorites(), ['AAAUSDT', 'BBBUSDT', 'CCCUSDT', 'DDDUSDT']);

      // Past 6 px the card follows the pointer and drops on the closest card.
      await p.mouse.move(a.x + a.width / 2, a.y + a.height / 2);
      await p.mouse.down();
      await p.mouse.move(a.x + a.width / 2 + 8, a.y + a.height / 2, { steps: 4 });
      await p.waitForSelector('.fav-dragging');
      await p.mouse.move(d.x + d.width / 2 - 3, d.y + d.height / 2, { steps: 10 });
      await p.mouse.up();
      await p.waitForFunction(() => window.__stores.favorites.getState().favorites[3] === 'AAAUSDT');
      assert.deepEqual(await favorites(), ['BBBUSDT', 'CCCUSDT', 'DDDUSDT', 'AAAUSDT']);
      assert.deepEqual(JSON.parse(JSON.stringify((await h.saved())['settings.json'].favorites_state.favorites)), [
        'BBBUSDT',
        'CCCUSDT',
        'DDDUSDT',
        'AAAUSDT',
      ]);

      // The card with an open order (rank 1) cannot be dragged.
      const b = await box('BBBUSDT');
      const c = await box('CCCUSDT');
      assert.equal(await p.getAttribute('.fav-card[data-pair=BBBUSDT]', 'data-draggable'), '0');
      await p.mouse.move(b.x + b.width / 2, b.y + b.height / 2);
      await p.mouse.down();
      await p.mouse.move(c.x + c.width / 2, c.y + c.height / 2, { steps: 10 });
      assert.equal(await p.$('.fav-dragging'), null);
      await p.mouse.up();
      assert.deepEqual(await favorites(), ['BBBUSDT', 'CCCUSDT', 'DDDUSDT', 'AAAUSDT']);
    },
  },
  {
    name: 'delisted start-up check: a pair missing in two loads an hour apart has its order cancelled and is announced',
    async run({ openPage }) {
      const h = await openPage({
        bridge: {
          answers: {
            api_get_symbols: { value: [info('BTC'), info('ETH')] },
            api_get_open_orders: { value: [order('GONEUSDT', '77')] },
            api_cancel_order: { value: null },
            send_notification: { value: null },
          },
          store: {
            'settings.json': {
              favorites_state: favs(['BTCUSDT', 'GONEUSDT'], 'GONEUSDT'),
              delisted_symbols_state: {
                delisted: {},
                acknowledgedAt: 0,
                sightings: { firstMissing: { GONEUSDT: FIXED_TIME - 2 * H }, lastGoodCount: 2 },
              },
            },
          },
        },
      });
      const p = h.page;
      await p.waitForFunction(() => [...document.querySelectorAll('[data-sonner-toast]')].some((t) => t.textContent.includes('GONEUSDT')));
      const toasts = await toastTexts(p);
      assert.ok(toasts.some((t) => t.includes('Par deslistado de Quon') && t.includes('GONEUSDT ya no está disponible. La orden abierta se canceló.')), toasts.join(' | '));
      const calls = await h.calls();
      assert.deepEqual(
        calls.filter((c) => c.cmd === 'api_cancel_order').map((c) => c.args),
        [{ symbol: 'GONEUSDT', orderId: '77' }],
      );
      const notes = calls.filter((c) => c.cmd === 'send_notification').map((c) => c.args);
      assert.deepEqual(notes, [{ title: 'Par deslistado en Quon', body: 'GONEUSDT fue deslistado. La orden abierta se canceló.' }]);
      const log = await p.evaluate(() => window.__stores.logs.getState().entries.map((e) => `${e.level} ${e.message}`));
      assert.ok(log.includes('warn Par GONEUSDT deslistado en Quon. Acción: orderCancelled'), log.join('\n'));
      const fav = await p.evaluate(() => window.__stores.favorites.getState());
      assert.deepEqual([fav.favorites, fav.selectedSymbol], [['BTCUSDT'], 'BTCUSDT']);
      const saved = (await h.saved())['settings.json'];
      assert.equal(saved.delisted_symbols_state.delisted.GONEUSDT.action, 'orderCancelled');
    },
  },
  {
    name: 'delisted start-up check: a pair missing in one load only is remembered and nothing is done',
    async run({ openPage }) {
      const h = await openPage({
        bridge: {
          answers: {
            api_get_symbols: { value: [info('BTC'), info('ETH')] },
            api_get_open_orders: { value: [order('GONEUSDT', '77')] },
            api_cancel_order: { value: null },
            send_notification: { value: null },
          },
          store: { 'settings.json': { favorites_state: favs(['BTCUSDT', 'GONEUSDT'], 'GONEUSDT') } },
        },
      });
      const p = h.page;
      await p.waitForFunction(async () => {
        const calls = window.__harness.calls.filter(
          (c) => c.cmd === 'plugin:store|set' && c.args.key === 'delisted_symbols_state' && c.args.value.sightings,
        );
        return calls.length > 0;
      });
      const cmds = await h.commands();
      assert.ok(!cmds.includes('api_cancel_order'));
      assert.ok(!cmds.includes('send_notification'));
      assert.deepEqual(await toastTexts(p), []);
      const saved = (await h.saved())['settings.json'];
      const { sightings, delisted } = saved.delisted_symbols_state;
      const seen = sightings.firstMissing.GONEUSDT;
      assert.ok(seen >= FIXED_TIME && seen < FIXED_TIME + 60000, `first sighting at ${seen}`);
      assert.deepEqual(Object.keys(sightings.firstMissing), ['GONEUSDT']);
      assert.equal(sightings.lastGoodCount, 2);
      assert.deepEqual(delisted, {});
      assert.deepEqual(await p.evaluate(() => window.__stores.favorites.getState().favorites), ['BTCUSDT', 'GONEUSDT']);
    },
  },
  {
    name: 'positions: a 25 % close asks in a bubble, and a second click on the button confirms',
    async run({ openPage }) {
      const h = await openPage({
        bridge: {
          answers: {
            api_get_symbols: { value: [info('AAA')] },
            api_get_account: { value: { balances: [{ asset: 'AAA', free: '10', locked: '0' }, { asset: 'USDT', free: '50', locked: '0' }] } },
            api_get_open_orders: { value: [] },
            api_place_order: { value: order('AAAUSDT', '501', 'SELL') },
          },
        },
      });
      const p = h.page;
      await p.evaluate(() => window.__stores.market.getState().setBookTicker('AAAUSDT', { bidPrice: '4', bidQty: '1', askPrice: '4', askQty: '1' }));
      await p.waitForSelector('.pos-card[data-asset=AAA]');
      await p.click('.pos-card[data-asset=AAA] button[data-pct="25"]');
      await p.waitForSelector('[data-testid=positions-confirm]');
      assert.match(await p.textContent('[data-testid=positions-confirm]'), /¿Cerrar 25%\?/);
      assert.ok(!(await h.commands()).includes('api_place_order'));
      await p.click('.pos-card[data-asset=AAA] button[data-pct="25"]');
      await p.waitForFunction(() => [...document.querySelectorAll('[data-sonner-toast]')].some((t) => t.textContent.includes('Posición cerrada')));
      const sent = (await h.calls()).filter((c) => c.cmd === 'api_place_order').map((c) => c.args.params);
      assert.deepEqual(sent, [
        { symbol: 'AAAUSDT', side: 'SELL', orderType: 'MARKET', quantity: '2.5', quoteOrderQty: null, price: null, timeInForce: null, clientOrderId: null },
      ]);
      assert.ok((await toastTexts(p)).some((t) => t.includes('2.5 AAA · #501')));
    },
  },
  {
    name: 'positions: close-all sells in turn 200 ms apart and reports in one toast',
    async run({ openPage }) {
      const h = await openPage({
        bridge: {
          answers: {
            api_get_symbols: { value: [info('AAA'), info('BBB')] },
            api_get_account: {
              value: { balances: [{ asset: 'AAA', free: '10', locked: '0' }, { asset: 'BBB', free: '3', locked: '0' }] },
            },
            api_get_open_orders: { value: [] },
            api_place_order: { value: order('AAAUSDT', '601', 'SELL') },
          },
        },
      });
      const p = h.page;
      await p.evaluate(() => {
        const m = window.__stores.market.getState();
        m.setBookTicker('AAAUSDT', { bidPrice: '4', bidQty: '1', askPrice: '4', askQty: '1' });
        m.setBookTicker('BBBUSDT', { bidPrice: '20', bidQty: '1', askPrice: '20', askQty: '1' });
      });
      await p.waitForSelector('.pos-card[data-asset=BBB]');
      const times = await timeCalls(p, 'api_place_order');
      await p.click('[data-testid=positions-close-all]');
      await p.waitForSelector('[data-testid=positions-close-all-confirm]');
      await p.click('[data-testid=positions-close-all]');
      await p.waitForFunction(() => [...document.querySelectorAll('[data-sonner-toast]')].some((t) => t.textContent.includes('posiciones cerradas')));
      const sent = (await h.calls()).filter((c) => c.cmd === 'api_place_order').map((c) => [c.args.params.symbol, c.args.params.quantity]);
      // Largest value first: BBB is worth 60, AAA 40.
      assert.deepEqual(sent, [
        ['BBBUSDT', '3'],
        ['AAAUSDT', '10'],
      ]);
      const [t1, t2] = await times();
      assert.ok(t2 - t1 >= 195, `gap ${t2 - t1} ms`);
      const toasts = (await toastTexts(p)).filter((t) => t.includes('cerrad'));
      assert.equal(toasts.length, 1);
      assert.match(toasts[0], /2 posiciones cerradas.*BBBUSDT, AAAUSDT/);
    },
  },
  {
    name: 'positions: an armed close-all is dropped when its positions go; a run in progress keeps the button off across a tab switch',
    async run({ openPage }) {
      const h = await openPage({
        bridge: {
          answers: {
            api_get_symbols: { value: [info('AAA')] },
            api_get_account: { value: { balances: [{ asset: 'AAA', free: '10', locked: '0' }] } },
            // An open order keeps the list on screen while no position is left.
            api_get_open_orders: { value: [order('ETHUSDT', '9')] },
            api_place_order: { value: order('AAAUSDT', '701', 'SELL'), delay: 1500 },
          },
        },
      });
      const p = h.page;
      const balance = (free) =>
        p.evaluate((f) => {
          const s = window.__stores.holdings.getState();
          window.__stores.holdings.setState({ balances: { ...s.balances, AAA: { ...s.balances.AAA, free: f } } });
        }, free);
      await p.evaluate(() => window.__stores.market.getState().setBookTicker('AAAUSDT', { bidPrice: '4', bidQty: '1', askPrice: '4', askQty: '1' }));
      await p.waitForSelector('.pos-card[data-asset=AAA]');
      await p.click('[data-testid=positions-close-all]');
      await p.waitForSelector('[data-testid=positions-close-all-confirm]');
      await balance(0);
      await p.waitForSelector('.pos-card[data-asset=AAA]', { state: 'detached' });
      await balance(10);
      await p.waitForSelector('.pos-card[data-asset=AAA]');
      assert.equal(await p.$('[data-testid=positions-close-all-confirm]'), null);
      // One click asks again; it sends nothing.
      await p.click('[data-testid=positions-close-all]');
      await p.waitForSelector('[data-testid=positions-close-all-confirm]');
      assert.ok(!(await h.commands()).includes('api_place_order'));
      await p.click('[data-testid=positions-close-all]');
      await p.waitForFunction(() => window.__harness.calls.some((c) => c.cmd === 'api_place_order'));
      const tab = (k) => p.click(`[data-testid=positions-section] [role=tab][data-tab=${k}]`);
      await tab('orders');
      await tab('positions');
      await p.waitForSelector('[data-testid=positions-close-all]');
      assert.equal(await p.isDisabled('[data-testid=positions-close-all]'), true);
      await p.waitForFunction(() => !document.querySelector('[data-testid=positions-close-all]')?.disabled, null, { timeout: 5000 });
      const sells = (await h.calls()).filter((c) => c.cmd === 'api_place_order');
      assert.equal(sells.length, 1);
    },
  },
  {
    name: 'favourites: a pair left after its trades keeps following its book; its alert line fires',
    async run({ openPage }) {
      const h = await openPage({
        bridge: {
          store: {
            'settings.json': {
              favorites_state: { favorites: ['BTCUSDT', 'ETHUSDT'], selectedSymbol: 'ETHUSDT' },
              drawings_state: { ETHUSDT: [{ id: 'l', price: 3280 }] },
            },
          },
        },
      });
      const p = h.page;
      const price = (pair) =>
        p.evaluate((sel) => document.querySelector(sel)?.textContent ?? null, `[data-testid=favorites-strip] [data-pair=${pair}] .fav-price`);
      await h.emit('ws:trade', { symbol: 'ETHUSDT', price: '3200', qty: '1', time: FIXED_TIME, tradeType: 1, tradeId: 'e1' });
      await p.waitForFunction(() => document.querySelector('[data-testid=favorites-strip] [data-pair=ETHUSDT] .fav-price')?.textContent === '3,200.00');
      await p.evaluate(() => window.__stores.favorites.getState().setSelected('BTCUSDT'));
      const book = (bid, ask) => h.emit('ws:book_ticker', { symbol: 'ETHUSDT', bidPrice: bid, bidQuantity: '1', askPrice: ask, askQuantity: '1' });
      await book('3200', '3201');
      await book('3360', '3361');
      await p.waitForFunction(
        () => document.querySelector('[data-testid=favorites-strip] [data-pair=ETHUSDT] .fav-price')?.textContent === '3,360.50',
        null,
        { timeout: 5000 },
      ).catch(async () => {
        throw new Error(`ETHUSDT card shows ${await price('ETHUSDT')}`);
      });
      await p.waitForSelector('[data-testid=crossing-banner] >> text=ETH/USDT', { timeout: 5000 });
      assert.ok(await p.evaluate(() => document.querySelector('[data-testid=favorites-strip] [data-pair=ETHUSDT]').classList.contains('fav-pulse')));
    },
  },
  {
    name: 'favourites: a price change tints its card for a moment, and the tint goes by itself',
    async run({ openPage }) {
      const h = await openPage({
        bridge: { store: { 'settings.json': { favorites_state: { favorites: ['BTCUSDT', 'ETHUSDT'], selectedSymbol: 'BTCUSDT' } } } },
      });
      const p = h.page;
      const card = '[data-testid=favorites-strip] [data-pair=ETHUSDT]';
      const book = (bid, ask) => h.emit('ws:book_ticker', { symbol: 'ETHUSDT', bidPrice: bid, bidQuantity: '1', askPrice: ask, askQuantity: '1' });
      await book('3200', '3201'); // a first price: nothing to compare
      await p.waitForFunction((sel) => document.querySelector(`${sel} .fav-price`)?.textContent === '3,200.50', card);
      const still = await p.$eval(card, (el) => getComputedStyle(el).backgroundColor);
      // The flash ends by itself: it is read the moment the card takes it.
      await p.evaluate((sel) => {
        const el = document.querySelector(sel);
        const mo = new MutationObserver(() => {
          if (!/fav-flash-[01]/.test(el.className)) return;
          mo.disconnect();
          window.__tint = getComputedStyle(el).backgroundColor;
        });
        mo.observe(el, { attributes: true, attributeFilter: ['class'] });
      }, card);
      await book('3210', '3211');
      const tint = await (await p.waitForFunction(() => window.__tint)).jsonValue();
      assert.notEqual(tint, still, 'the changed card is tinted');
      await p.waitForFunction((sel) => !/fav-flash/.test(document.querySelector(sel).className), card, { timeout: 5000 });
      assert.equal(await p.$eval(card, (el) => getComputedStyle(el).backgroundColor), still);
    },
  },
];
