// The order panel's tab labels turn short only below 172 × the interface scale.
import assert from 'node:assert/strict';

export default [
  {
    name: 'order panel: at 1440×900 with the log open the tabs keep their full labels',
    async run({ openPage }) {
      const h = await openPage({});
      const p = h.page;
      await p.evaluate(() => window.__stores.ui.getState().openLog());
      await p.waitForFunction(() => {
        const w = document.querySelector('[data-testid=order-section]')?.parentElement?.clientWidth ?? 0;
        return w > 0;
      });
      const width = await p.$eval('[data-testid=order-section]', (el) => el.parentElement.clientWidth);
      // The scale is at most 1, so a panel of 172 px or more always shows the full labels.
      assert.ok(width >= 172, `order panel ${width} px`);
      await p.waitForFunction(() => document.querySelector('[data-testid=tab-schedule]')?.textContent?.startsWith('Programar'));
      assert.equal(await p.$eval('[data-testid=tab-operate]', (b) => b.title), 'Operar');
    },
  },
];
