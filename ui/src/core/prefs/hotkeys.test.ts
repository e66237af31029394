import { describe, expect, it } from 'vitest';
import {
  DEFAULT_HOTKEYS,
  actsWhileTyping,
  comboFromEvent,
  displayCombo,
  duplicateOf,
  isTypingTarget,
  isValidCombo,
  normalizeCombo,
  sanitizeHotkeys,
} from './hotkeys';

describe('combinations', () => {
  it.each([
    ['alt+shift+s', 'Alt+Shift+S'],
    ['Shift+Alt+S', 'Alt+Shift+S'],
    ['ctrl+esc', 'Ctrl+Escape'],
    ['Alt+Control', 'Ctrl+Alt'],
    [' meta + os + k ', 'Meta+K'],
    ['altgraph+return', 'Alt+Enter'],
    ['f5', 'F5'],
    ['ctrl+pagedown', 'Ctrl+PageDown'],
    ['shift+ArrowLeft', 'Shift+ArrowLeft'],
    ['Alt+B+C', 'Alt+B'],
    ['', ''],
  ])('normalizeCombo(%j) = %j', (text, expected) => {
    expect(normalizeCombo(text)).toBe(expected);
  });

  it.each([
    ['F5', undefined, true],
    ['F12', undefined, true],
    ['F13', undefined, false],
    ['M', undefined, false],
    ['M', 'chart', true],
    ['Alt', undefined, false],
    ['Escape', undefined, true],
    ['Ctrl+Shift+L', undefined, true],
    ['', undefined, false],
  ])('isValidCombo(%j, %j) = %j', (text, group, expected) => {
    expect(isValidCombo(text, group)).toBe(expected);
  });

  it('displays Meta as Win and builds combinations from key presses', () => {
    expect(displayCombo('Meta+K')).toBe('Win+K');
    const press = (key: string, mods: Partial<Record<'ctrlKey' | 'altKey' | 'shiftKey' | 'metaKey', boolean>> = {}) =>
      comboFromEvent({ key, ctrlKey: false, altKey: false, shiftKey: false, metaKey: false, ...mods });
    expect(press('b', { altKey: true })).toBe('Alt+B');
    expect(press('S', { altKey: true, shiftKey: true })).toBe('Alt+Shift+S');
    expect(press(' ', { ctrlKey: true })).toBe('Ctrl+Space');
    expect(press('Escape')).toBe('Escape');
    expect(press('Control', { ctrlKey: true })).toBe('');
    expect(press('AltGraph', { altKey: true })).toBe('');
  });

  it('finds duplicates other than the excepted action', () => {
    expect(duplicateOf(DEFAULT_HOTKEYS, 'alt+s')).toBe('sellMarket');
    expect(duplicateOf(DEFAULT_HOTKEYS, 'Alt+S', 'sellMarket')).toBeUndefined();
    expect(duplicateOf(DEFAULT_HOTKEYS, '')).toBeUndefined();
  });

  it.each([
    ['Alt+B', true],
    ['Ctrl+Shift+B', true],
    ['Meta+K', true],
    ['Escape', true],
    ['Shift+B', false],
    ['Shift+ArrowUp', false],
    ['B', false],
    ['F2', false],
  ])('%s acts in a text field: %s', (combo, acts) => {
    expect(actsWhileTyping(combo)).toBe(acts);
  });

  it('knows typing targets', () => {
    for (const tag of ['input', 'textarea', 'select']) expect(isTypingTarget(document.createElement(tag))).toBe(true);
    expect(isTypingTarget(document.createElement('button'))).toBe(false);
    expect(isTypingTarget(null)).toBe(false);
  });
});

describe('sanitizeHotkeys', () => {
  // A key freed by one action and given to another stays with its new owner
  // in any key order, and no key ever runs two actions.
  it.each([
    ['freed key given to an earlier action', { buyMarket: 'Alt+S', sellMarket: '' }, 4, { buyMarket: 'Alt+S', sellMarket: '' }],
    ['freed key given to a later action', { buyMarket: '', sellMarket: 'Alt+B' }, 4, { buyMarket: '', sellMarket: 'Alt+B' }],
    ['old record: a blank action whose default is held elsewhere stays unassigned', { buyMarket: '', sellMarket: 'Alt+B' }, 1, { buyMarket: '', sellMarket: 'Alt+B' }],
    ['old record: a blank action gets its free default back', { buyMarket: 'Alt+S', sellMarket: '' }, 1, { buyMarket: 'Alt+S', sellMarket: '' }],
    ['old record: blank with a free default', { sellMarket: '' }, 1, {}],
    ['two keys swapped', { buyMarket: 'Alt+S', sellMarket: 'Alt+B' }, 4, { buyMarket: 'Alt+S', sellMarket: 'Alt+B' }],
    ['an action the record leaves out keeps its default', { logPanel: 'Alt+B' }, 4, {}],
    ['an entry on the default of a left-out action is refused', { buyMarket: 'Alt+S' }, 4, {}],
    ['a refused entry keeps its default when free', { buyMarket: 'Alt+S', sellMarket: 'Alt+B', logPanel: 'Alt+S' }, 4, { buyMarket: 'Alt+S', sellMarket: 'Alt+B' }],
    ['a refused entry whose default is taken is unassigned', { buyMarket: 'Alt+S', searchPair: 'Alt+B' }, 4, { buyMarket: '', searchPair: 'Alt+B' }],
    ['two stored entries on one key: the first keeps it', { buyLimit: 'Ctrl+K', sellLimit: 'ctrl+k' }, 4, { buyLimit: 'Ctrl+K' }],
  ])('%s', (_name, stored, version, changes) => {
    const out = sanitizeHotkeys(stored, version);
    expect(out).toEqual({ ...DEFAULT_HOTKEYS, ...changes });
    const used = Object.values(out).filter((c) => c !== '');
    expect(new Set(used).size).toBe(used.length);
  });

  it('keeps every set of bindings the dialog can produce as it is', () => {
    let bindings: Record<string, string> = { ...DEFAULT_HOTKEYS };
    const steps: Array<[string, string]> = [
      ['sellMarket', ''],
      ['buyMarket', 'Alt+S'],
      ['favorite1', ''],
      ['logPanel', 'Alt+1'],
      ['chartLine', ''],
      ['buyLimit', ''],
      ['chartMeasure', 'Alt+L'],
      ['sellLimit', ''],
      ['buyLimit', 'Alt+Shift+S'],
    ];
    for (const [id, combo] of steps) {
      bindings = { ...bindings, [id]: combo };
      expect(sanitizeHotkeys(bindings)).toEqual(bindings);
    }
  });

  it.each([
    [{ logPanel: 'ctrl+shift+k' }, { logPanel: 'Ctrl+Shift+K' }],
    [{ notAnAction: 'Alt+Q' }, {}],
    [{ searchPair: 'Q' }, {}], // needs a modifier outside the chart group
    [{ chartLine: 'q' }, { chartLine: 'Q' }],
    [{ buyLimit: 42 }, {}],
    ['junk', {}],
  ])('%j', (stored, changes) => {
    expect(sanitizeHotkeys(stored)).toEqual({ ...DEFAULT_HOTKEYS, ...changes });
  });
});
