// Runs the page scenarios against the built interface (dist/).
//   node tests/page/run.mjs [name-filter]
// Each file in scenarios/ exports default an array of { name, run(ctx) };
// ctx = { browser, url, openPage(options) }. A scenario fails by throwing.
import { readdir } from 'node:fs/promises';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { launchBrowser, openPage } from './harness.mjs';
import { startServer } from './server.mjs';

const filter = process.argv[2] ?? '';
const dir = fileURLToPath(new URL('./scenarios/', import.meta.url));
const files = (await readdir(dir)).filter((f) => f.endsWith('.mjs')).sort();

const server = await startServer();
const browser = await launchBrowser();
let failed = 0;
let ran = 0;
try {
  for (const f of files) {
    const { default: scenarios } = await import(pathToFileURL(dir + f).href);
    for (const s of scenarios) {
      const name = `${f.replace(/\.mjs$/, '')}: ${s.name}`;
      if (filter && !name.includes(filter)) continue;
      ran += 1;
      const opened = [];
      const ctx = {
        browser,
        url: server.url,
        openPage: async (opts) => {
          const p = await openPage(browser, server.url, opts);
          opened.push(p);
          return p;
        },
      };
      const t0 = performance.now();
      try {
        await s.run(ctx);
        const problems = opened.flatMap((p) => p.problems);
        if (problems.length) throw new Error(problems.join('\n'));
        console.log(`ok   ${name} (${Math.round(performance.now() - t0)} ms)`);
      } catch (e) {
        failed += 1;
        console.log(`FAIL ${name}\n     ${String(e?.stack ?? e).split('\n').join('\n     ')}`);
      } finally {
        for (const p of opened) await p.close().catch(() => {});
      }
    }
  }
} finally {
  await browser.close();
  await server.close();
}
console.log(`${ran - failed}/${ran} page scenarios passed`);
if (failed || ran === 0) process.exit(1);
