// A switch of language: the confirming toast is in the language just saved.
import assert from 'node:assert/strict';

export default [
  {
    name: 'language: saving English confirms in English; switching back confirms in Spanish',
    async run({ openPage }) {
      const h = await openPage({ bridge: { answers: { 'plugin:window|is_maximized': { value: false } } } });
      const p = h.page;
      // The choice lists Spanish first, then English.
      const saveIn = async (nth) => {
        await p.evaluate(() => window.__stores.ui.getState().openSettings('appearance'));
        await p.click(`[data-testid=language-choice] button:nth-child(${nth})`);
        await p.click('[data-testid=settings-save]');
      };
      await saveIn(2);
      await p.waitForSelector('[data-sonner-toast]:has-text("Settings saved")', { timeout: 5000 });
      assert.equal(await p.$('[data-sonner-toast]:has-text("Ajustes guardados")'), null);
      await saveIn(1);
      await p.waitForSelector('[data-sonner-toast]:has-text("Ajustes guardados")', { timeout: 5000 });
    },
  },
];
