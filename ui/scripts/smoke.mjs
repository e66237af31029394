// Loads the built page (dist/) in headless Chromium under the same CSP the
// shell uses, with a stand-in bridge, and checks that it boots, greets and
// shows an event. Needs a system Chromium: CHROMIUM=/path/to/chromium, default
// /usr/bin/chromium. Usage: npm run build && npm run smoke [-- screenshot.png]
import { createServer } from 'node:http';
import { readFile } from 'node:fs/promises';
import { extname, join, normalize } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const dist = fileURLToPath(new URL('../dist/', import.meta.url));
const CSP =
  "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'self'";
const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript',
  '.css': 'text/css',
  '.png': 'image/png',
  '.svg': 'image/svg+xml',
  '.woff2': 'font/woff2',
};

const server = createServer(async (req, res) => {
  const path = new URL(req.url ?? '/', 'http://x').pathname;
  const file = normalize(join(dist, path === '/' ? 'index.html' : path));
  if (!file.startsWith(dist)) return res.writeHead(403).end();
  try {
    const body = await readFile(file);
    res.writeHead(200, {
      'Content-Type': TYPES[extname(file)] ?? 'application/octet-stream',
      'Content-Security-Policy': CSP,
    });
    res.end(body);
  } catch {
    res.writeHead(404).end();
  }
});
await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
const url = `http://127.0.0.1:${server.address().port}/`;

const browser = await chromium.launch({
  executablePath: process.env.CHROMIUM ?? '/usr/bin/chromium',
  args: ['--no-sandbox'],
});
const problems = [];
try {
  const page = await browser.newPage({ viewport: { width: 900, height: 400 } });
  page.on('console', (m) => m.type() === 'error' && problems.push(`console: ${m.text()}`));
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  page.on('requestfailed', (r) => problems.push(`request failed: ${r.url()}`));

  // Same contract as the shell's injected bridge.
  await page.addInitScript(() => {
    const listeners = new Map();
    window.__HALVORIX__ = {
      invoke: (cmd) =>
        cmd === 'greet' ? Promise.resolve('Hello from Halvorix') : Promise.reject(`unknown command: ${cmd}`),
      listen(event, cb) {
        if (!listeners.has(event)) listeners.set(event, new Set());
        listeners.get(event).add(cb);
        return () => listeners.get(event).delete(cb);
      },
    };
    window.__smokeEmit = (event, payload) => listeners.get(event)?.forEach((cb) => cb(payload));
  });

  await page.goto(url);
  await page.waitForSelector('body[data-ready="1"]', { timeout: 10_000 });
  await page.evaluate(() => window.__smokeEmit('test:event', { ok: true }));
  await page.waitForFunction(() => document.getElementById('event-count')?.textContent === '1');

  const seen = {
    greet: await page.textContent('#greet'),
    lastEvent: await page.textContent('#last-event'),
    background: await page.evaluate(() => getComputedStyle(document.body).backgroundColor),
  };
  console.log(JSON.stringify(seen));
  if (seen.greet !== 'Hello from Halvorix') problems.push(`greet shows ${seen.greet}`);
  if (seen.lastEvent !== 'test:event {"ok":true}') problems.push(`last event shows ${seen.lastEvent}`);
  if (process.argv[2]) await page.screenshot({ path: process.argv[2] });
} finally {
  await browser.close();
  server.close();
}

if (problems.length) {
  console.error(problems.join('\n'));
  process.exit(1);
}
console.log('smoke: ok');
