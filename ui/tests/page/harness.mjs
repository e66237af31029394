// Opens the built page in Debian's Chromium with the fake bridge installed,
// a fixed clock and a fixed time zone.
import { chromium } from 'playwright-core';
import { installFakeBridge } from './fakeBridge.js';

export const FIXED_TIME = Date.parse('2026-03-02T10:15:00Z');
export const TIME_ZONE = 'Europe/Madrid';

/** `scale`: the device pixel ratio the screen reports, and canvases draw at. */
export async function launchBrowser({ scale = null } = {}) {
  const args = ['--no-sandbox'];
  if (scale !== null) args.push(`--force-device-scale-factor=${scale}`);
  return chromium.launch({ executablePath: '/usr/bin/chromium', args });
}

/**
 * A page of the interface. `bridge` is the fake bridge's config (see
 * fakeBridge.js); `viewport` defaults to the window's 1440×900.
 */
export async function openPage(browser, url, { bridge = {}, viewport = { width: 1440, height: 900 }, path = '/', waitReady = true } = {}) {
  const context = await browser.newContext({ viewport, timezoneId: TIME_ZONE, locale: 'es-ES' });
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  page.on('console', (m) => m.type() === 'error' && problems.push(`console: ${m.text()}`));
  await page.clock.install({ time: FIXED_TIME });
  await page.addInitScript(installFakeBridge, bridge);
  await page.goto(new URL(path, url).href);
  if (waitReady) await page.waitForSelector('body[data-ready="1"]', { timeout: 10_000 });

  return {
    page,
    problems,
    /** Every command the page invoked so far, in order: [{cmd, args}]. */
    calls: () => page.evaluate(() => window.__harness.calls),
    commands: async () => (await page.evaluate(() => window.__harness.calls)).map((c) => c.cmd),
    emit: (event, payload) => page.evaluate(([e, p]) => window.__harness.emit(e, p), [event, payload]),
    /** What the last "save" of each store file wrote. */
    saved: () => page.evaluate(() => window.__harness.saved),
    close: () => context.close(),
  };
}
