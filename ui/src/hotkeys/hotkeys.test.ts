import { describe, expect, it } from 'vitest';
import {
  DEFAULT_HOTKEYS,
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

  it('knows typing targets', () => {
    for (const tag of ['input', 'textarea', 'select']) expect(isTypingTarget(document.createElement(tag))).toBe(true);
    expect(isTypingTarget(document.createElement('button'))).toBe(false);
    expect(isTypingTarget(null)).toBe(false);
  });
});

describe('sanitizeHotkeys', () => {
  it('reads entries in their order against what is already bound', () => {
    const stored = { buyMarket: 'Alt+S', sellMarket: '' };
    const v4 = sanitizeHotkeys(stored, 4);
    expect(v4.buyMarket).toBe('Alt+B');
    expect(v4.sellMarket).toBe('');
    const v1 = sanitizeHotkeys(stored, 1);
    expect(v1.sellMarket).toBe('Alt+S');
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
