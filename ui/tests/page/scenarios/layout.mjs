// Every panel stays usable at the minimum window with the log panel open, in
// each density and in a light and a dark theme: no control or figure is cut
// by its panel, pushed out of view, squeezed to nothing or covered by
// another element, and no panel scrolls sideways.
import assert from 'node:assert/strict';
import { deskBridge, fillDesk } from '../desk.mjs';

// Runs in the page: what is wrong with the elements inside `selector`.
// Checked: every control (button, field, tab) and every element holding
// text of its own. An element cut at a panel's edge, or ending in an
// ellipsis without its whole text as hover text, is reported; so is one
// that another element covers, a field narrower than 36 px and any area
// that scrolls sideways. Rows below the fold of a list that scrolls
// vertically are not a fault.
function faultsIn(selector) {
  const root = document.querySelector(selector);
  if (!root) return [`${selector}: not in the page`];
  const out = [];
  const name = (el) => {
    const text = (el.getAttribute('aria-label') || el.textContent || el.getAttribute('placeholder') || el.value || '').trim().replace(/\s+/g, ' ');
    const id = el.dataset.testid ? `[${el.dataset.testid}]` : '';
    return `${el.tagName.toLowerCase()}${id} "${text.slice(0, 40)}"`;
  };
  const shown = (el) => {
    const r = el.getBoundingClientRect();
    if (r.width === 0 || r.height === 0) return false;
    const cs = getComputedStyle(el);
    return cs.visibility !== 'hidden' && cs.display !== 'none' && Number(cs.opacity) > 0.05;
  };
  const ownText = (el) => [...el.childNodes].some((n) => n.nodeType === 3 && n.textContent.trim() !== '');
  const isControl = (el) => el.matches('button, input:not([type=checkbox]):not([type=radio]):not([type=range]), select, textarea, [role=tab]');

  for (const el of root.querySelectorAll('*')) {
    const cs = getComputedStyle(el);
    if (/(auto|scroll)/.test(cs.overflowX) && el.scrollWidth > el.clientWidth + 1) {
      out.push(`${name(el)} scrolls sideways (${el.scrollWidth} > ${el.clientWidth})`);
    }
  }
  const vw = document.documentElement.clientWidth;
  const vh = document.documentElement.clientHeight;
  for (const el of [root, ...root.querySelectorAll('*')]) {
    if (el.closest('svg') || el.tagName === 'OPTION') continue;
    // Trade markers live in the plot's own coordinates: one at the plot's
    // edge (or placed just before the plot shrank) is clipped with the
    // candles, as it should be.
    if (el.closest('.chart-marker')) continue;
    const control = isControl(el);
    if (!control && !ownText(el)) continue;
    if (!shown(el) || el.closest('[aria-hidden=true]')) continue;
    // What shows of it: its box cut to the lists that scroll around it.
    const box = el.getBoundingClientRect();
    const r = { left: box.left, right: box.right, top: box.top, bottom: box.bottom };
    let outOfView = false;
    let cut = null;
    // Clipping by every ancestor that clips (up to the page).
    for (let a = el.parentElement; a; a = a.parentElement) {
      const as = getComputedStyle(a);
      const clipX = as.overflowX !== 'visible';
      const clipY = as.overflowY !== 'visible';
      if (!clipX && !clipY) continue;
      const b = a.getBoundingClientRect();
      const left = b.left + a.clientLeft;
      const top = b.top + a.clientTop;
      const right = left + a.clientWidth;
      const bottom = top + a.clientHeight;
      if (/(auto|scroll)/.test(as.overflowY)) {
        // A list row scrolled out of its list, or partly: only what shows counts.
        if (r.bottom <= top + 1 || r.top >= bottom - 1) {
          outOfView = true;
          break;
        }
        r.top = Math.max(r.top, top);
        r.bottom = Math.min(r.bottom, bottom);
      } else if (clipY && (r.top < top - 0.5 || r.bottom > bottom + 0.5)) {
        cut ??= `cut at the bottom or top by ${name(a).slice(0, 30)} (${Math.round(box.top)}–${Math.round(box.bottom)} in ${Math.round(top)}–${Math.round(bottom)})`;
      }
      if (clipX && (r.left < left - 0.5 || r.right > right + 0.5)) {
        cut ??= `cut sideways by ${name(a).slice(0, 30)} (${Math.round(box.left)}–${Math.round(box.right)} in ${Math.round(left)}–${Math.round(right)})`;
      }
    }
    if (outOfView) continue;
    if (r.right > vw + 0.5 || r.bottom > vh + 0.5 || r.left < -0.5 || r.top < -0.5) cut ??= 'outside the window';
    if (cut) {
      out.push(`${name(el)} ${cut}`);
      continue;
    }
    // Text that does not fit its own box.
    const title = el.getAttribute('title');
    const whole = title !== null && title.trim() === el.textContent.trim();
    if (!whole && el.tagName !== 'INPUT' && el.tagName !== 'SELECT' && (el.scrollWidth > el.clientWidth + 1 || el.scrollHeight > el.clientHeight + 2) && cs(el)) {
      out.push(`${name(el)} does not fit (${el.scrollWidth}×${el.scrollHeight} in ${el.clientWidth}×${el.clientHeight})`);
      continue;
    }
    if (el.matches('input, textarea') && box.width < 36) out.push(`${name(el)} squeezed to ${Math.round(box.width)} px`);
    // Covered: the point at its middle belongs to it (or to what holds it).
    const x = Math.min(Math.max((r.left + r.right) / 2, 0), vw - 1);
    const y = Math.min(Math.max((r.top + r.bottom) / 2, 0), vh - 1);
    const hit = document.elementFromPoint(x, y);
    if (hit && !el.contains(hit) && !hit.contains(el) && getComputedStyle(el).pointerEvents !== 'none') {
      out.push(`${name(el)} covered by ${name(hit)}`);
    }
  }
  return out;

  // An element whose own box clips what it holds.
  function cs(el) {
    const s = getComputedStyle(el);
    return s.overflowX !== 'visible' || s.overflowY !== 'visible' || s.textOverflow === 'ellipsis';
  }
}

const PANELS = {
  chart: '[data-testid=chart-panel]',
  book: '[data-testid=orderbook-panel]',
  positions: '[data-testid=positions-section]',
  order: '[data-testid=order-section]',
  log: '[data-testid=log-panel]',
};

// What each view of the positions and order panels must show whole.
async function checkAll(p, where, logOpen) {
  const faults = [];
  const check = async (label, ...panels) => {
    for (const panel of panels) {
      for (const f of await p.evaluate(faultsIn, PANELS[panel])) faults.push(`${where} ${label}: ${f}`);
    }
  };
  const tab = (k) => p.click(`[data-testid=positions-section] [role=tab][data-tab=${k}]`);
  await check('window', 'chart', 'book', ...(logOpen ? ['log'] : []));
  // An alert line crossed: the banner leaves the chart's header and tools free.
  await p.evaluate(() => window.__stores.crossings.getState().push({ symbol: 'AVAXUSDT', linePrice: 38.5, price: 38.51, direction: 'up' }));
  await p.waitForSelector('[data-testid=crossing-banner]');
  await check('crossing banner', 'chart');
  await p.evaluate(() => window.__stores.crossings.getState().clear());
  // The chart header names the pair and its price (the quote may give way).
  const header = await p.$eval(PANELS.chart, (el) => el.querySelector('.panel-frame-header')?.textContent ?? '');
  if (!header.includes('AVAX') || !header.includes('38.1250')) faults.push(`${where} chart header lacks the pair or its price: "${header}"`);

  await tab('positions');
  await p.waitForSelector('.pos-card[data-asset=BTC]');
  await check('positions', 'positions');
  await tab('orders');
  await p.waitForSelector('[data-testid=open-order-row]');
  await check('open orders', 'positions');
  // At least three open orders show whole without scrolling.
  const whole = await p.$$eval('[data-testid=open-order-row]', (rows) => {
    const list = rows[0].closest('[data-testid=orders-table-open]').parentElement.getBoundingClientRect();
    return rows.filter((r) => {
      const b = r.getBoundingClientRect();
      return b.top >= list.top - 0.5 && b.bottom <= list.bottom + 0.5;
    }).length;
  });
  if (whole < 3) faults.push(`${where} open orders: only ${whole} rows show whole`);
  // The cancel bubble of the row with the longest pair shows its question whole.
  const shib = p.locator('[data-testid=open-order-row]', { hasText: 'SHIB' });
  await shib.scrollIntoViewIfNeeded();
  await shib.hover();
  await p.click('[data-testid=cancel-order]');
  await p.waitForSelector('[data-testid=confirm-popover]');
  for (const f of await p.evaluate(faultsIn, '[data-testid=confirm-popover]')) faults.push(`${where} cancel bubble: ${f}`);
  // Confirming fails (the bridge knows no such order): the error toast
  // covers nothing of the trading column and takes the theme's colours.
  await p.click('[data-testid=confirm-popover] button:not([aria-label])');
  await p.waitForSelector('[data-sonner-toast]');
  await p.waitForFunction(() => document.querySelector('[data-sonner-toast]')?.dataset.mounted === 'true');
  await check('with a toast', 'positions', 'order');
  const toastLight = await p.$eval('[data-sonner-toast]', (el) => {
    const [r, g, b] = getComputedStyle(el).backgroundColor.match(/[\d.]+/g).map(Number);
    return (0.2126 * r + 0.7152 * g + 0.0722 * b) / 255 > 0.5;
  });
  if (toastLight !== (await p.evaluate(() => document.documentElement.classList.contains('light')))) faults.push(`${where} the toast does not take the theme's colours`);
  await p.evaluate(() => document.querySelectorAll('[data-sonner-toast]').forEach((t) => t.remove()));
  await p.click('[data-testid=orders-panel] [role=tab]:nth-child(2)');
  await p.waitForSelector('[data-testid=history-row]');
  await check('order history', 'positions');
  await tab('scheduled');
  await p.waitForSelector('[data-testid=scheduled-list]');
  await check('scheduled', 'positions');
  await tab('performance');
  await check('performance', 'positions');

  for (const ordersTab of ['operate', 'schedule']) {
    await p.click(`[data-testid=order-section] [data-testid=tab-${ordersTab}]`);
    await check(ordersTab, 'order');
  }
  await p.click('[data-testid=order-section] [data-testid=tab-operate]');
  await p.click('[data-testid=order-side-sell]');
  await check('sell form', 'order');
  await p.click('[data-testid=order-side-buy]');
  // The settings' paper section.
  await p.evaluate(() => window.__stores.ui.getState().openSettings('paper'));
  await p.waitForSelector('[data-testid=paper-initial]');
  for (const f of await p.evaluate(faultsIn, '[data-testid=settings-dialog] [role=dialog]')) faults.push(`${where} settings: ${f}`);
  const label = await p.$eval('label[for=paper-initial]', (l) => l.textContent.trim());
  if (label !== 'Saldo inicial (USDT)') faults.push(`${where} settings: the initial balance reads "${label}"`);
  await p.keyboard.press('Escape');
  return faults;
}

export default [
  {
    name: 'every panel fits the minimum window with the log open, in each density, in a light and a dark theme (and the default window)',
    async run({ openPage }) {
      const faults = [];
      const runs = [];
      for (const theme of ['ivory', 'obsidian']) {
        for (const density of ['compact', 'comfortable', 'spacious']) runs.push({ theme, density, width: 1000, height: 620, logOpen: true });
      }
      // And the default window without the log.
      runs.push({ theme: 'obsidian', density: 'compact', width: 1440, height: 900, logOpen: false });
      for (const { theme, density, width, height, logOpen } of runs) {
        const h = await openPage({ bridge: deskBridge({ theme, density }), viewport: { width, height } });
        await fillDesk(h, { logOpen });
        faults.push(...(await checkAll(h.page, `${width}×${height} ${theme} ${density}:`, logOpen)));
        await h.close();
      }
      assert.deepEqual(faults, [], `${faults.length} faults:\n${faults.join('\n')}`);
    },
  },
];
