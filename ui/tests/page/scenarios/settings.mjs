import assert from 'node:assert/strict';

const openSettings = (h, section) =>
  h.page.evaluate((s) => window.__stores.ui.getState().openSettings(s), section);

const after = (calls, cmd) => {
  const i = calls.findIndex((c) => c.cmd === cmd);
  return i < 0 ? [] : calls.slice(i + 1);
};

export default [
  {
    name: 'settings: Cancel undoes a previewed theme and says the changes were discarded',
    async run({ openPage }) {
      const h = await openPage({ bridge: { answers: { 'plugin:window|is_maximized': { value: false } } } });
      const p = h.page;
      assert.equal(await p.getAttribute('html', 'data-theme'), 'obsidian');
      await openSettings(h, 'appearance');
      await p.click('[data-testid=theme-ivory]');
      assert.equal(await p.getAttribute('html', 'data-theme'), 'ivory');
      assert.equal(await p.isEnabled('[data-testid=settings-save]'), true);
      await p.click('[data-testid=settings-cancel]');
      assert.equal(await p.$('[data-testid=settings-dialog]'), null);
      assert.equal(await p.getAttribute('html', 'data-theme'), 'obsidian');
      await p.waitForSelector('[data-sonner-toast]', { timeout: 2000 });
      // Nothing was saved.
      const saved = await p.evaluate(() => window.__stores.preferences.getState().theme);
      assert.equal(saved, 'obsidian');
    },
  },
  {
    name: 'settings: a previewed theme stays while other preferences change, until the dialog closes',
    async run({ openPage }) {
      const h = await openPage({ bridge: { answers: { 'plugin:window|is_maximized': { value: false } } } });
      const p = h.page;
      await openSettings(h, 'appearance');
      await p.click('[data-testid=theme-ivory]');
      assert.equal(await p.getAttribute('html', 'data-theme'), 'ivory');
      // What each account event does in paper mode.
      await p.evaluate(() => window.__stores.preferences.getState().setPaperBalances({ USDT: { free: 5, locked: 0 } }));
      assert.equal(await p.getAttribute('html', 'data-theme'), 'ivory');
      await p.click('[data-testid=settings-cancel]');
      assert.equal(await p.getAttribute('html', 'data-theme'), 'obsidian');
    },
  },
  {
    name: 'settings: after "reset section" the preset fields show what Save stores',
    async run({ openPage }) {
      const h = await openPage({ bridge: { answers: { 'plugin:window|is_maximized': { value: false } } } });
      const p = h.page;
      await p.evaluate(() => window.__stores.preferences.getState().setBuyPresets([7, 15, 30, 60, 120]));
      await openSettings(h, 'trading');
      await p.fill('[data-testid=preset-0]', '8');
      await p.click('[data-testid=settings-reset-section]');
      const shown = await p.$$eval('[data-testid^=preset-]', (els) => els.map((e) => Number(e.value)));
      await p.click('[data-testid=settings-save]');
      await p.waitForFunction(() => !document.querySelector('[data-testid=settings-dialog]'));
      assert.deepEqual(await p.evaluate(() => window.__stores.preferences.getState().buyPresets), shown);
    },
  },
  {
    name: 'settings: a duplicate hotkey shows its message and keeps listening; Escape ends the capture only',
    async run({ openPage }) {
      const h = await openPage({ bridge: { answers: { 'plugin:window|is_maximized': { value: false } } } });
      const p = h.page;
      await openSettings(h, 'hotkeys');
      await p.click('[data-testid=hotkey-change-sellMarket]');
      await p.keyboard.press('Alt+B');
      const label = (await p.textContent('[data-testid=hotkey-row-buyMarket] span')).trim();
      const error = await p.textContent('[data-testid=hotkey-error]');
      assert.ok(label.length > 0 && error.includes(label), `${error} names ${label}`);
      // Still listening: a valid combination is then taken.
      await p.keyboard.press('Control+Alt+K');
      assert.equal(await p.$('[data-testid=hotkey-error]'), null);
      assert.match(await p.textContent('[data-testid=hotkey-row-sellMarket] kbd'), /Ctrl\+Alt\+K/);
      // A bare letter is refused.
      await p.click('[data-testid=hotkey-change-chartMeasure]');
      await p.keyboard.press('KeyQ');
      assert.ok(await p.$('[data-testid=hotkey-error]'));
      // Escape ends the capture without closing the dialog.
      await p.keyboard.press('Escape');
      assert.ok(await p.$('[data-testid=settings-dialog]'));
      await p.keyboard.press('Escape');
      assert.equal(await p.$('[data-testid=settings-dialog]'), null);
    },
  },
  {
    name: 'settings: saving keys asks first, then saves trimmed texts and checks the permissions',
    async run({ openPage }) {
      const perms = {
        permissions: ['SPOT'],
        canTrade: true,
        canWithdraw: false,
        canDeposit: true,
        canReadAccount: true,
        canReadOrders: true,
        canReadTrades: true,
        withdrawStatus: 'denied',
        acceptable: true,
        notes: [],
      };
      const h = await openPage({
        bridge: {
          answers: {
            'plugin:window|is_maximized': { value: false },
            api_get_key_info: { value: { maskedKey: null, savedAt: null } },
            save_api_keys: { value: null },
            api_get_key_permissions: { value: perms },
          },
        },
      });
      const p = h.page;
      await openSettings(h, 'apiKeys');
      // A missing secret sends nothing.
      await p.fill('[data-testid=api-key-input]', 'key123');
      await p.click('[data-testid=api-save]');
      assert.equal(await p.$('[data-testid=real-keys-confirm]'), null);
      await p.fill('[data-testid=api-secret-input]', '  sec456\n');
      await p.click('[data-testid=api-save]');
      await p.waitForSelector('[data-testid=real-keys-confirm]');
      assert.equal((await h.commands()).includes('save_api_keys'), false);
      await p.click('[data-testid=real-keys-confirm-button]');
      await p.waitForSelector('[data-testid=permissions-box]', { timeout: 3000 });
      const calls = await h.calls();
      const save = calls.find((c) => c.cmd === 'save_api_keys');
      assert.deepEqual(save.args, { apiKey: 'key123', apiSecret: 'sec456' });
      const next = after(calls, 'save_api_keys').map((c) => c.cmd).filter((c) => c.startsWith('api_'));
      assert.deepEqual(next, ['api_get_key_info', 'api_get_key_permissions']);
    },
  },
  {
    name: 'settings: delete is armed for 3 s; a press after that only arms it again',
    async run({ openPage }) {
      const h = await openPage({
        bridge: {
          answers: {
            'plugin:window|is_maximized': { value: false },
            api_get_key_info: { value: { maskedKey: '••••ABCD', savedAt: 1767225600000 } },
            delete_api_keys: { value: null },
          },
        },
      });
      const p = h.page;
      await h.emit('ws:status', { private: 'connected' });
      await openSettings(h, 'apiKeys');
      await p.waitForSelector('[data-testid=api-delete]');
      const label0 = await p.textContent('[data-testid=api-delete]');
      await p.click('[data-testid=api-delete]');
      assert.notEqual(await p.textContent('[data-testid=api-delete]'), label0);
      await p.clock.fastForward(3100);
      assert.equal(await p.textContent('[data-testid=api-delete]'), label0);
      await p.click('[data-testid=api-delete]'); // arms again
      assert.equal((await h.commands()).includes('delete_api_keys'), false);
      await p.click('[data-testid=api-delete]'); // confirms within 3 s
      await p.waitForFunction(() => window.__harness.calls.some((c) => c.cmd === 'delete_api_keys'));
    },
  },
  {
    name: 'settings: an order test the exchange never checked fails and says what failed with its message',
    async run({ openPage }) {
      const h = await openPage({
        bridge: {
          answers: {
            'plugin:window|is_maximized': { value: false },
            api_get_key_info: { value: { maskedKey: '••••ABCD', savedAt: 1767225600000 } },
            api_test_order: [
              { value: { ok: false, kind: 'network', message: 'HTTP 503 Service Unavailable' } },
              {
                value: {
                  ok: false,
                  kind: 'clock',
                  message: 'Timestamp for this request is outside of the recvWindow. (código 700003)',
                },
              },
            ],
          },
        },
      });
      const p = h.page;
      await h.emit('ws:status', { private: 'connected' });
      await openSettings(h, 'apiKeys');
      await p.waitForSelector('[data-testid=api-test-order]:not([disabled])');
      for (const [words, message] of [
        ['la key no se ha comprobado', 'HTTP 503 Service Unavailable'],
        ['reloj del PC', 'outside of the recvWindow. (código 700003)'],
      ]) {
        await p.click('[data-testid=api-test-order]');
        await p.waitForFunction(
          (m) => document.querySelector('[data-testid=order-test-result]')?.textContent.includes(m),
          message,
        );
        const result = await p.textContent('[data-testid=order-test-result]');
        assert.ok(result.includes(words), result);
        assert.ok(result.includes('rechazó'), result);
        assert.ok(!result.includes('verificado'), result);
        assert.equal(await p.$eval('[data-testid=order-test-result] span', (e) => e.className.includes('text-down')), true);
      }
    },
  },
  {
    name: 'settings: reset all reloads the stores in order; a rejected reset reloads nothing',
    async run({ openPage }) {
      const h = await openPage({
        bridge: {
          answers: {
            'plugin:window|is_maximized': { value: false },
            reset_all: [{ error: 'no se pudo borrar' }, { value: null }],
            api_get_symbols: { value: [] },
          },
        },
      });
      const p = h.page;
      // A setting away from its default: after the reset the dialog holds the fresh one.
      await p.evaluate(() => window.__stores.preferences.getState().setLanguage('en'));
      await openSettings(h, 'data');
      const reloads = (calls) =>
        after(calls, 'reset_all')
          .filter((c) => (c.cmd === 'plugin:store|get' && c.args.path === 'settings.json') || c.cmd === 'api_get_symbols' || c.cmd === 'list_scheduled')
          .map((c) => (c.cmd === 'plugin:store|get' ? c.args.key : c.cmd));
      await p.click('[data-testid=data-reset-all]');
      await p.click('[data-testid=data-reset-confirm]');
      await p.waitForSelector('[data-testid=data-reset-all]:not([disabled])');
      assert.deepEqual(reloads(await h.calls()), []);
      await p.click('[data-testid=data-reset-all]');
      await p.click('[data-testid=data-reset-confirm]');
      await p.waitForFunction(
        () => {
          const cmds = window.__harness.calls.map((c) => c.cmd);
          return cmds.lastIndexOf('list_scheduled') > cmds.lastIndexOf('reset_all');
        },
        null,
        { timeout: 5000 },
      );
      const calls = await h.calls();
      const lastReset = calls.map((c) => c.cmd).lastIndexOf('reset_all');
      assert.deepEqual(reloads(calls.slice(lastReset)), [
        'favorites_state',
        'market_state',
        'holdings_state',
        'orders_state',
        'drawings_state',
        'api_get_symbols',
        'list_scheduled',
      ]);
      // Nothing left to save: Save would otherwise write the old settings back.
      await p.waitForSelector('[data-testid=settings-save][disabled]', { timeout: 5000 });
      assert.equal(await p.evaluate(() => window.__stores.preferences.getState().language), 'es');
    },
  },
];
