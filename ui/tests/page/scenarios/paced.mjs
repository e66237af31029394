// Price displays under a stream change on a shared beat, all in the same
// frame, rather than in every frame a push arrives in: without a GPU each
// frame that changes anything costs the window a composite of itself.
import assert from 'node:assert/strict';

const PAIRS = ['BTCUSDT', 'ETHUSDT', 'SOLUSDT', 'BNBUSDT'];
/** The beat of the page's price displays (src/panels/paced.ts). */
const PACE_MS = 100;

export default [
  {
    name: 'favourite cards fed a push every 15 ms change in a few frames a second and show the last prices',
    async run({ openPage }) {
      const h = await openPage({
        bridge: { store: { 'settings.json': { favorites_state: { favorites: PAIRS, selectedSymbol: 'BTCUSDT' } } } },
      });
      const p = h.page;
      await p.waitForSelector('[data-testid=favorites-strip] [data-pair=BNBUSDT] .fav-price');
      const got = await p.evaluate(async (pairs) => {
        let frame = 0;
        let stop = false;
        const tick = () => {
          frame++;
          if (!stop) requestAnimationFrame(tick);
        };
        requestAnimationFrame(tick);
        // The frames in which the cards' figures changed.
        const frames = new Set();
        const mo = new MutationObserver(() => frames.add(frame));
        mo.observe(document.querySelector('[data-testid=favorites-strip]'), { subtree: true, childList: true, characterData: true });
        const t0 = performance.now();
        for (let i = 0; i < 40; i++) {
          const px = String(100 + i);
          window.__harness.emit('ws:book_ticker', { symbol: pairs[i % pairs.length], bidPrice: px, bidQuantity: '1', askPrice: px, askQuantity: '1' });
          await new Promise((r) => setTimeout(r, 15));
        }
        const elapsed = performance.now() - t0;
        await new Promise((r) => setTimeout(r, 300));
        stop = true;
        mo.disconnect();
        const shown = {};
        for (const pair of pairs) {
          shown[pair] = Number(document.querySelector(`[data-testid=favorites-strip] [data-pair=${pair}] .fav-price`).textContent.replace(/,/g, ''));
        }
        return { frames: frames.size, pushFrames: frame, elapsed, shown };
      }, PAIRS);
      // The last push of each pair is shown.
      assert.deepEqual(got.shown, { BTCUSDT: 136, ETHUSDT: 137, SOLUSDT: 138, BNBUSDT: 139 });
      // One change per beat over the pushes and the one after them (drawn
      // as they came, the cards would change in most of the frames).
      const beats = Math.ceil((got.elapsed + 300) / PACE_MS) + 1;
      assert.ok(got.frames <= beats, `cards changed in ${got.frames} frames of ${got.pushFrames} over ${Math.round(got.elapsed)} ms`);
    },
  },
];
