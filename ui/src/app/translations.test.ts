// The two tables must hold the same keys with the same placeholders, every
// plural its two forms, and every key the code looks up.
import { describe, expect, it } from 'vitest';
import { HOTKEYS } from '../core/prefs/hotkeys';
import { LOG_LEVELS, LOG_SOURCES } from '../domain/logs/logStore';
import { SETTINGS_SECTIONS } from '../core/window/uiStore';
import { en } from '../core/i18n/en';
import { es } from '../core/i18n/es';
import { i18n } from '../core/i18n/index';

type Tree = { [k: string]: string | Tree };

function leaves(tree: Tree, prefix = ''): Map<string, string> {
  const out = new Map<string, string>();
  for (const [k, v] of Object.entries(tree)) {
    if (typeof v === 'string') out.set(prefix + k, v);
    else for (const [kk, vv] of leaves(v, `${prefix}${k}.`)) out.set(kk, vv);
  }
  return out;
}

const placeholders = (text: string) => [...text.matchAll(/\{\{\s*(\w+)\s*\}\}/g)].map((m) => m[1]).sort();

const esLeaves = leaves(es as Tree);
const enLeaves = leaves(en as Tree);

// The documents at the top of the project (next to the README).
const TOP_DOCUMENTS = Object.keys(import.meta.glob('../../../*.md')).map((path) => path.split('/').pop());

// Every source file of the interface as text (tests excluded below).
const SOURCES = import.meta.glob<string>(['../**/*.ts', '../**/*.tsx', '!../**/*.test.ts', '!../**/*.test.tsx'], {
  query: '?raw',
  import: 'default',
  eager: true,
});

function resolves(key: string): boolean {
  return esLeaves.has(key) || (esLeaves.has(`${key}_one`) && esLeaves.has(`${key}_other`));
}

describe('translations', () => {
  it('es and en hold the same keys with the same placeholders', () => {
    expect([...enLeaves.keys()]).toEqual([...esLeaves.keys()]);
    expect(esLeaves.size).toBe(670);
    for (const [key, text] of esLeaves) {
      expect(text.trim(), key).not.toBe('');
      expect(placeholders(enLeaves.get(key)!), key).toEqual(placeholders(text));
    }
  });

  it('keeps the texts the interface names exactly, whatever reads better', () => {
    // The book tab keeps its English name in the Spanish table too.
    const fixed: [string, string][] = [
      ['orderbook.tabs.book', 'Order Book'],
      ['orderbook.tabs.trades', 'Historial'],
      ['orderbook.tickLabel', 'Decimales'],
    ];
    for (const [key, text] of fixed) expect(esLeaves.get(key), key).toBe(text);
  });

  it('every document a text names ships at the top of the project', () => {
    const named = new Set<string>();
    for (const text of [...esLeaves.values(), ...enLeaves.values()]) {
      for (const m of text.matchAll(/\b([A-Z][A-Z_]*\.md)\b/g)) named.add(m[1]!);
    }
    expect([...named]).toContain('CHECKLIST_REAL.md');
    for (const file of named) expect(TOP_DOCUMENTS, file).toContain(file);
  });

  it('every plural stem has its _one and _other forms', () => {
    const stems = new Set([...esLeaves.keys()].filter((k) => /_(one|other)$/.test(k)).map((k) => k.replace(/_(one|other)$/, '')));
    expect(stems.size).toBe(14);
    for (const stem of stems) {
      expect(esLeaves.has(`${stem}_one`), stem).toBe(true);
      expect(esLeaves.has(`${stem}_other`), stem).toBe(true);
    }
    i18n.changeLanguage('es');
    expect(i18n.t('positions.toasts.closed', { count: 1 })).toBe('Posición cerrada');
    expect(i18n.t('positions.toasts.closed', { count: 3 })).toBe('3 posiciones cerradas');
    i18n.changeLanguage('en');
    expect(i18n.t('positions.toasts.closed', { count: 1 })).toBe('Position closed');
    i18n.changeLanguage('es');
  });

  // Exactly 1 is singular; every other count, in both languages, the _other text.
  it.each([
    ['es', 1, 'Posición cerrada'],
    ['es', 1000000, '1000000 posiciones cerradas'],
    ['es', -1, '-1 posiciones cerradas'],
    ['es', 0, '0 posiciones cerradas'],
    ['es', 1.5, '1.5 posiciones cerradas'],
    ['en', 1000000, '1000000 positions closed'],
    ['en', -1, '-1 positions closed'],
  ])('%s with count %d reads %j', (lang, count, text) => {
    i18n.changeLanguage(lang);
    expect(i18n.t('positions.toasts.closed', { count })).toBe(text);
    i18n.changeLanguage('es');
  });

  it.each([
    ['orders.status.new', 'Nueva'],
    ['orders.status.expired', 'Expirada'],
    ['chart.lineAlerts.title', 'Línea de alerta cruzada'],
    ['chart.lineAlerts.open', 'Ver par'],
  ])('%s reads %j', (key, text) => expect(esLeaves.get(key)).toBe(text));

  it('the lines-cleared toast carries its count', () => {
    for (const lang of ['es', 'en']) {
      i18n.changeLanguage(lang);
      expect(i18n.t('chart.linesCleared', { count: 3 })).toContain('3');
    }
    i18n.changeLanguage('es');
  });

  it('groups looked up with a data value hold every value', () => {
    const groups: Array<[string, readonly string[]]> = [
      ['toolbar.ws.status.', ['connected', 'disconnected', 'reconnecting', 'no_credentials', 'invalid_credentials', 'unknown']],
      ['logs.levels.', LOG_LEVELS],
      ['logs.sources.', LOG_SOURCES],
      ['settings.sections.', SETTINGS_SECTIONS],
      ['settings.hotkeys.', HOTKEYS.filter((h) => h.group !== 'favorites').map((h) => h.id)],
      ['settings.hotkeys.groups.', ['favorites', 'orders', 'app', 'chart']],
      ['settings.appearance.density_', ['compact', 'comfortable', 'spacious']],
      ['settings.appearance.chart_', ['classic', 'minimal', 'clean', 'contrast']],
      ['settings.appearance.bull_', ['emerald', 'lime', 'cyan', 'blue']],
      ['settings.appearance.bear_', ['crimson', 'coral', 'orange', 'violet']],
      ['settings.sounds.', ['fills', 'scheduled', 'alerts']],
      ['notifications.', ['fills', 'scheduled', 'alerts']],
      ['positions.tooltips.', ['lockedBalance', 'belowMin', 'belowNotional']],
      ['sections.tabs.full.', ['operate', 'schedule', 'positions', 'scheduled', 'orders', 'performance']],
      ['sections.tabs.short.', ['operate', 'schedule', 'positions', 'scheduled', 'orders', 'performance']],
    ];
    for (const [prefix, values] of groups) for (const v of values) expect(esLeaves.has(prefix + v), prefix + v).toBe(true);
  });

  it('every key the code looks up exists', () => {
    const used = new Set<string>();
    for (const text of Object.values(SOURCES)) {
      for (const m of text.matchAll(/\bt\(\s*['"]([A-Za-z0-9_]+(?:\.[A-Za-z0-9_]+)+)['"]/g)) used.add(m[1]!);
    }
    expect(used.size).toBeGreaterThan(20);
    const missing = [...used].filter((k) => !resolves(k));
    expect(missing).toEqual([]);
  });

  it('a lookup with inline values passes every placeholder of its text', () => {
    const gaps: string[] = [];
    let checked = 0;
    for (const [file, text] of Object.entries(SOURCES)) {
      // t(<key or a choice of keys>, { name: value, ... }) with a flat object.
      for (const m of text.matchAll(/\bt\(([^,(){}]*?)\s*,\s*\{([^{}]*)\}\s*\)/g)) {
        if (m[2]!.includes('...')) continue; // spread values: not readable here
        const keys = [...m[1]!.matchAll(/['"]([A-Za-z0-9_]+(?:\.[A-Za-z0-9_]+)+)['"]/g)].map((k) => k[1]!);
        const given = new Set([...m[2]!.matchAll(/(?:^|,)\s*(\w+)\s*(?=:|,|$)/g)].map((g) => g[1]!));
        for (const key of keys) {
          for (const text of [esLeaves.get(key), esLeaves.get(`${key}_one`), esLeaves.get(`${key}_other`)]) {
            if (text === undefined) continue;
            checked += 1;
            const missing = placeholders(text).filter((p) => !given.has(p!));
            if (missing.length) gaps.push(`${file}: ${key} wants ${missing.join(', ')}`);
          }
        }
      }
    }
    expect(checked).toBeGreaterThan(20);
    expect(gaps).toEqual([]);
  });

  it('renders values as given, without HTML escaping', () => {
    expect(i18n.t('delisted.relisted', { symbol: '<b>X&Y</b>' })).toBe('<b>X&Y</b> vuelve a estar disponible en Quon.');
  });
});
