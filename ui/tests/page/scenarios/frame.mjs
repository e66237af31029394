import assert from 'node:assert/strict';

const storeReads = (calls) =>
  calls.filter((c) => c.cmd === 'plugin:store|get').map((c) => `${c.args.path}:${c.args.key}`);

export default [
  {
    name: 'start-up loads the stores in order, one after the other',
    async run({ openPage }) {
      const h = await openPage({
        bridge: {
          answers: { 'plugin:window|is_maximized': { value: false } },
          store: { 'settings.json': { preferences: { theme: 'midnight' } } },
          // Slow reads must hold the chain back.
          storeDelay: { preferences: 400, holdings_state: 300 },
        },
      });
      // Each store is read only after the one before it has finished loading.
      const reads = storeReads(await h.calls()).filter((r, i, all) => all.indexOf(r) === i);
      assert.deepEqual(reads.slice(0, 11), [
        'settings.json:preferences',
        'settings.json:market_state',
        'history.json:kline_history',
        'settings.json:favorites_state',
        'settings.json:holdings_state',
        'settings.json:orders_state',
        'settings.json:drawings_state',
        'settings.json:chart_notes',
        'settings.json:ui_state',
        'settings.json:logs_state',
        'settings.json:delisted_symbols_state',
      ]);
      const calls = await h.calls();
      const read = (key) => calls.find((c) => c.cmd === 'plugin:store|get' && c.args.key === key);
      assert.ok(read('market_state').at >= read('preferences').doneAt, 'market waited for the preferences');
      assert.ok(read('orders_state').at >= read('holdings_state').doneAt, 'orders waited for the holdings');
      assert.equal(await h.page.getAttribute('html', 'data-theme'), 'midnight');
      assert.equal(await h.page.getAttribute('html', 'lang'), 'es');
    },
  },
  {
    name: 'a deep link serves the page',
    async run({ openPage }) {
      const h = await openPage({ path: '/settings/deep' });
      assert.match(await h.page.textContent('[data-testid=titlebar]'), /Halvorix/);
    },
  },
  {
    name: 'window buttons call the shell; the label follows the maximised state',
    async run({ openPage }) {
      const h = await openPage({
        bridge: {
          answers: {
            'plugin:window|is_maximized': [{ value: false }, { value: true }],
            'plugin:window|minimize': { value: null },
            'plugin:window|toggle_maximize': { value: null },
            'plugin:window|close': { value: null },
          },
        },
      });
      const p = h.page;
      await p.click('button[aria-label="Minimizar"]');
      await p.click('button[aria-label="Maximizar"]');
      await p.click('button[aria-label="Cerrar"]');
      const cmds = (await h.commands()).filter((c) => c.startsWith('plugin:window|') && c !== 'plugin:window|is_maximized');
      assert.deepEqual(cmds, ['plugin:window|minimize', 'plugin:window|toggle_maximize', 'plugin:window|close']);
      // The shell reports a resize: the state is read again and the label turns to "Restaurar".
      await h.emit('window:resized', { width: 1440, height: 900 });
      await p.waitForSelector('button[aria-label="Restaurar"]', { timeout: 2000 });
      // A double click on an empty area of the title bar toggles maximise.
      await p.dblclick('.titlebar-space');
      const toggles = (await h.commands()).filter((c) => c === 'plugin:window|toggle_maximize');
      assert.equal(toggles.length, 2);
    },
  },
  {
    name: 'language switch re-renders the title bar at once',
    async run({ openPage }) {
      const h = await openPage({ bridge: { answers: { 'plugin:window|is_maximized': { value: false } } } });
      const p = h.page;
      assert.equal((await p.textContent('[data-testid=ws-status]')).trim(), 'Desconectado');
      await p.evaluate(() => window.__stores.preferences.getState().setLanguage('en'));
      assert.equal((await p.textContent('[data-testid=ws-status]')).trim(), 'Disconnected');
      assert.ok(await p.$('button[aria-label="Minimize"]'));
      assert.equal(await p.getAttribute('html', 'lang'), 'en');
    },
  },
];
