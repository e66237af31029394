// Every size the density step writes is read by the style sheets, so each
// density (and the window-width scale) reaches the views.
import { describe, expect, it } from 'vitest';
import { applyDensity } from './themes';

// The style sheets as written, and the views (inline styles and class names
// name properties too): read from disk, since the test runner hands imported
// CSS over empty.
interface Fs {
  readdirSync(path: string, opts: { recursive: true }): string[];
  readFileSync(path: string, encoding: 'utf8'): string;
}
const fs = (await import('node:fs' as string)) as Fs;
const SRC = decodeURIComponent(import.meta.url.replace(/^file:\/\//, '').replace(/\/core\/theme\/[^/]*$/, ''));
const SHEETS = fs
  .readdirSync(SRC, { recursive: true })
  .filter((f) => /\.(css|tsx)$/.test(f) && !f.includes('.test.'))
  .map((f) => fs.readFileSync(`${SRC}/${f}`, 'utf8'));

describe('density properties', () => {
  it('every property written by the density step is read by some rule or style', () => {
    const root = document.createElement('div');
    applyDensity('spacious', root);
    const written = Array.from({ length: root.style.length }, (_, i) => root.style.item(i)).filter((p) => p.startsWith('--'));
    expect(written.length).toBeGreaterThanOrEqual(24);
    expect(SHEETS.length).toBeGreaterThan(3);
    const css = SHEETS.join('\n');
    const unread = written.filter((p) => !new RegExp(`var\\(\\s*${p}\\s*[,)]`).test(css));
    expect(unread).toEqual([]);
  });

  it.each([
    ['compact', '28px', '24px', '92px'],
    ['comfortable', '32px', '28px', '100px'],
    ['spacious', '36px', '32px', '112px'],
  ])('%s writes rows %s, controls %s, cards %s', (id, row, control, card) => {
    const root = document.createElement('div');
    applyDensity(id, root);
    expect([root.style.getPropertyValue('--row-h'), root.style.getPropertyValue('--control-h'), root.style.getPropertyValue('--card-h')]).toEqual([row, control, card]);
  });
});
