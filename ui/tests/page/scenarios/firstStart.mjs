// A first start (no keys, paper mode off) says what is missing and opens the settings.
import assert from 'node:assert/strict';
import { btc } from '../fixtures.mjs';

const bridge = (prefs = {}) => ({
  answers: {
    api_get_symbols: { value: [btc] },
    api_get_open_orders: { value: [] },
    api_get_ws_status: { value: { public: 'connected', private: 'no_credentials' } },
    set_paper_mode: { value: null },
  },
  store: {
    'settings.json': {
      favorites_state: { favorites: ['BTCUSDT'], selectedSymbol: 'BTCUSDT' },
      preferences: { ...prefs },
    },
  },
});

export default [
  {
    name: 'first start: without keys the order form names what is missing, in Spanish and English, and opens the API keys settings',
    async run({ openPage }) {
      const h = await openPage({ bridge: bridge() });
      const p = h.page;
      const notice = await p.waitForSelector('[data-testid=order-start]');
      assert.match(await notice.textContent(), /API Keys.*modo paper/s);
      const button = await p.$eval('[data-testid=order-submit]', (b) => b.textContent);
      assert.ok(!button.includes('Cargando balance'), button);
      assert.equal(await p.$('[data-testid=order-issue]'), null);
      await p.evaluate(() => window.__stores.preferences.getState().setLanguage('en'));
      await p.waitForFunction(() => document.querySelector('[data-testid=order-start]')?.textContent.includes('paper mode'));
      await p.click('[data-testid=order-start-settings]');
      await p.waitForFunction(() => {
        const ui = window.__stores.ui.getState();
        return ui.settingsOpen && ui.settingsSection === 'apiKeys';
      });
    },
  },
  {
    name: 'first start: in paper mode, before the balance, the form only says it is loading',
    async run({ openPage }) {
      const h = await openPage({ bridge: bridge({ paperTrading: true }) });
      const p = h.page;
      await p.waitForSelector('[data-testid=order-issue]');
      assert.equal(await p.$eval('[data-testid=order-issue]', (e) => e.textContent), 'Cargando balance…');
      assert.equal(await p.$('[data-testid=order-start]'), null);
    },
  },
];
