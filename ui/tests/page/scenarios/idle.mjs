// An idle page: indicators that show a wait (stream status, loading
// placeholders, spinners) animate a few cycles and then rest, so nothing keeps
// the compositor busy while nothing changes.
import assert from 'node:assert/strict';
import { btc } from '../fixtures.mjs';

/** The longest an indicator may keep animating, in ms. */
const BOUND_MS = 6000;
/** The animation clock's rate while a step sets up: a loaded machine can't
 * let an indicator finish before it is looked at. */
const STILL = 0.001;

/** Every animation on the page, with the timing the browser computed for it. */
const animations = (page) =>
  page.evaluate(() =>
    document.getAnimations().map((a) => {
      const timing = a.effect.getComputedTiming();
      const target = a.effect.target;
      return {
        what: `${a.animationName ?? a.constructor.name} on .${String(target?.className?.baseVal ?? target?.className ?? '').split(' ').join('.')}`,
        state: a.playState,
        iterations: timing.iterations,
        endTime: timing.endTime,
      };
    }),
  );

/**
 * The indicators showing now animate (a wait still reads as one), none runs
 * forever nor past the bound, and once the bound has passed on the page's
 * animation clock none is running.
 */
async function assertBounded(page, cdp, expected) {
  const now = await animations(page);
  const running = now.filter((a) => a.state === 'running');
  for (const name of expected) {
    assert.ok(running.some((a) => a.what.startsWith(name)), `${name} is animating: ${JSON.stringify(running)}`);
  }
  for (const a of running) {
    assert.ok(Number.isFinite(a.iterations), `${a.what} repeats forever`);
    assert.ok(a.endTime <= BOUND_MS, `${a.what} runs ${a.endTime} ms`);
  }
  // Let the animation clock run fast so the bound passes in a fraction of it.
  await cdp.send('Animation.setPlaybackRate', { playbackRate: 20 });
  try {
    await page.waitForFunction(() => document.getAnimations().every((a) => a.playState !== 'running'), null, { timeout: 5000 });
  } catch {
    assert.fail(`still running after the bound: ${JSON.stringify((await animations(page)).filter((a) => a.state === 'running'))}`);
  } finally {
    await cdp.send('Animation.setPlaybackRate', { playbackRate: STILL });
  }
}

export default [
  {
    name: 'reconnecting and loading indicators stop animating after a few seconds and rest visible',
    async run({ openPage }) {
      const never = 600_000;
      const h = await openPage({
        bridge: {
          answers: {
            // Start-up and the delisted check get the catalogue; a refresh waits.
            api_get_symbols: [{ value: [btc] }, { value: [btc] }, { value: [btc], delay: never }],
            api_get_depth: { value: { symbol: 'BTCUSDT', bids: [], asks: [] }, delay: never },
            api_get_klines: { value: [], delay: never },
            api_get_open_orders: { value: [] },
          },
          store: { 'settings.json': { favorites_state: { favorites: ['BTCUSDT'], selectedSymbol: 'BTCUSDT' } } },
        },
      });
      const p = h.page;
      const cdp = await p.context().newCDPSession(p);
      await cdp.send('Animation.enable');
      await cdp.send('Animation.setPlaybackRate', { playbackRate: STILL });

      // The exchange can't be reached: the status dot pulses, the chart and a
      // refresh of the catalogue wait.
      await h.emit('ws:status', { public: 'reconnecting', private: 'reconnecting' });
      await p.waitForSelector('[data-testid=ws-status][data-status=reconnecting]');
      await p.evaluate(() => window.__stores.ui.getState().toggleSymbolsPanel());
      await p.click('button.sx-icon[aria-label="Actualizar"]');
      await p.waitForSelector('.sx-placeholder');
      await p.waitForSelector('[data-testid=chart-loading] .chart-spinner');
      await assertBounded(p, cdp, ['pulse on .ws-dot', 'sx-pulse', 'sx-spin', 'chart-spin']);
      const dot = await p.$eval('[data-testid=ws-status] .ws-dot', (e) => {
        const s = getComputedStyle(e);
        return { opacity: Number(s.opacity), colour: s.backgroundColor, statusColour: getComputedStyle(e.parentElement).color };
      });
      assert.ok(dot.opacity >= 0.9, `the resting dot is shown in full: ${dot.opacity}`);
      assert.equal(dot.colour, dot.statusColour);

      // Back on line with the book still loading: its placeholders.
      await h.emit('ws:status', { public: 'connected' });
      await p.waitForSelector('[data-testid=orderbook-loading] .ob-placeholder');
      await assertBounded(p, cdp, ['ob-pulse']);
      const tints = await p.$$eval('.ob-placeholder, .sx-placeholder', (els) => els.map((e) => Number(getComputedStyle(e).opacity)));
      assert.ok(tints.every((o) => o > 0.2 && o < 1), `placeholders rest as a tint: ${tints}`);
    },
  },
];
