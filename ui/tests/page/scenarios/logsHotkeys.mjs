import assert from 'node:assert/strict';

const BASE = { 'plugin:window|is_maximized': { value: false } };

const entry = (i, level = 'info', source = 'rest') => ({
  level,
  source,
  message: `GET /api/v3/ticker ${i}`,
  timestamp: Date.parse('2026-03-02T10:15:00Z') + i * 1000,
});

const listState = (p) =>
  p.$eval('[data-testid=log-list]', (el) => ({ gap: el.scrollHeight - el.scrollTop - el.clientHeight, rows: el.querySelectorAll('li').length }));

export default [
  {
    name: 'log panel: follows new entries until the user scrolls up, then offers to go to the end',
    async run({ openPage }) {
      const h = await openPage({ bridge: { answers: BASE } });
      const p = h.page;
      await p.keyboard.press('Control+Shift+L');
      await p.waitForSelector('[data-testid=log-panel][data-open]');
      // The hotkey wrote its own entry, in Spanish whatever the language.
      await p.waitForSelector('[data-testid=log-row] >> text=panel de log abierto');
      for (let i = 0; i < 80; i++) await h.emit('log:entry', entry(i));
      await p.waitForFunction(() => document.querySelectorAll('[data-testid=log-row]').length === 81);
      assert.ok((await listState(p)).gap <= 24, 'the list follows the newest entry');

      await p.$eval('[data-testid=log-list]', (el) => el.scrollTo(0, 0));
      await p.waitForSelector('[data-testid=log-to-end]');
      await h.emit('log:entry', entry(200));
      await p.waitForFunction(() => document.querySelectorAll('[data-testid=log-row]').length === 82);
      assert.ok((await listState(p)).gap > 24, 'a user who scrolled up stays where they are');

      await p.click('[data-testid=log-to-end]');
      await h.emit('log:entry', entry(201));
      await p.waitForFunction(() => document.querySelectorAll('[data-testid=log-row]').length === 83);
      assert.ok((await listState(p)).gap <= 24);
      assert.equal(await p.$('[data-testid=log-to-end]'), null);

      // Closed after scrolling up: the lines logged meanwhile are there on
      // reopening, and the list follows the newest again.
      await p.$eval('[data-testid=log-list]', (el) => el.scrollTo(0, 0));
      await p.waitForSelector('[data-testid=log-to-end]');
      await p.evaluate(() => window.__stores.ui.getState().closeLog());
      // Closed, the panel is empty and zero wide: it shows only during its
      // closing transition, which a busy machine can let a visibility poll
      // miss. Waiting for the closed state is what is meant.
      await p.waitForSelector('[data-testid=log-panel]:not([data-open])', { state: 'attached' });
      for (let i = 300; i < 310; i++) await h.emit('log:entry', entry(i));
      await p.evaluate(() => window.__stores.ui.getState().openLog());
      await p.waitForFunction(() => document.querySelectorAll('[data-testid=log-row]').length === 93);
      assert.ok((await listState(p)).gap <= 24, 'reopened, the list shows the newest entry');
      assert.equal(await p.$('[data-testid=log-to-end]'), null);
    },
  },
  {
    name: 'log panel: level and source chips filter the list and the counter',
    async run({ openPage }) {
      const h = await openPage({ bridge: { answers: BASE } });
      const p = h.page;
      await p.evaluate(() => window.__stores.ui.getState().openLog());
      await h.emit('log:entry', entry(1, 'info', 'rest'));
      await h.emit('log:entry', entry(2, 'warn', 'ws'));
      await h.emit('log:entry', entry(3, 'error', 'rest'));
      await h.emit('log:entry', { level: 'debug', source: 'scheduler', message: 'detalle', timestamp: 1 });
      await p.waitForFunction(() => document.querySelector('[data-testid=log-counter]')?.textContent === 'Mostrando 4 de 4 entradas');
      await p.click('[data-testid=log-source-rest]');
      await p.waitForFunction(() => document.querySelector('[data-testid=log-counter]')?.textContent === 'Mostrando 2 de 4 entradas');
      await p.click('[data-testid=log-level-info]'); // the debug record arrived as info
      await p.waitForFunction(() => document.querySelector('[data-testid=log-counter]')?.textContent === 'Mostrando 1 de 4 entradas');
      assert.match(await p.textContent('[data-testid=log-list]'), /ticker 2/);
      // A click expands a row and shows its metadata; the message is text, not markup.
      await h.emit('log:entry', { level: 'warn', source: 'ws', message: '<b>x</b>', metadata: { code: 7 } });
      await p.click('[data-testid=log-row] >> text=<b>x</b>');
      await p.waitForSelector('.log-meta >> text="code": 7');
      // An expanded row stays expanded across closing and reopening the panel.
      await p.evaluate(() => window.__stores.ui.getState().closeLog());
      await p.waitForSelector('[data-testid=log-panel]:not([data-open])', { state: 'attached' });
      await p.evaluate(() => window.__stores.ui.getState().openLog());
      await p.waitForSelector('.log-meta >> text="code": 7');
    },
  },
  {
    name: 'hotkeys: actions fire, Escape works in a text field, a duplicate stored combo is refused',
    async run({ openPage }) {
      const h = await openPage({
        bridge: {
          answers: BASE,
          store: {
            'settings.json': {
              // buyMarket asks for Alt+S, still sellMarket's: refused, keeps Alt+B.
              preferences: { hotkeys: { buyMarket: 'Alt+S', logPanel: 'ctrl+shift+k' }, hotkeysVersion: 4 },
              favorites_state: { favorites: ['BTCUSDT', 'ETHUSDT', 'SOLUSDT'], selectedSymbol: 'BTCUSDT' },
            },
          },
        },
      });
      const p = h.page;
      const prefs = await p.evaluate(() => window.__stores.preferences.getState().hotkeys);
      assert.equal(prefs.buyMarket, 'Alt+B');
      assert.equal(prefs.logPanel, 'Ctrl+Shift+K');

      await p.keyboard.press('Alt+3');
      assert.equal(await p.evaluate(() => window.__stores.favorites.getState().selectedSymbol), 'SOLUSDT');

      const token = () => p.evaluate(() => window.__stores.ui.getState().searchFocusToken);
      const before = await token();
      await p.keyboard.press('Alt+F');
      assert.equal(await token(), before + 1);

      // The remapped log hotkey; the old default does nothing now.
      await p.keyboard.press('Control+Shift+L');
      assert.equal(await p.evaluate(() => window.__stores.ui.getState().logOpen), false);
      await p.keyboard.press('Control+Shift+K');
      assert.equal(await p.evaluate(() => window.__stores.ui.getState().logOpen), true);

      // Alt+S closes a position: with none held it says so.
      await p.keyboard.press('Alt+S');
      await p.waitForSelector('[data-sonner-toast] >> text=No hay posición abierta en este par');

      // Escape inside a text field still closes the log panel; a bare letter does nothing there.
      await p.evaluate(() => {
        const i = document.createElement('input');
        i.id = 'probe';
        document.body.appendChild(i);
        i.focus();
      });
      await p.keyboard.press('Escape');
      assert.equal(await p.evaluate(() => window.__stores.ui.getState().logOpen), false);
    },
  },
];
