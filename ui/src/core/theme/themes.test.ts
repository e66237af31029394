import { describe, expect, it } from 'vitest';
import { contrastRatio, ensureContrast, readableOn } from './colors';
import { BEAR_COLORS, BULL_COLORS, THEMES, applyMarketColors, applyTheme, fluidSize, marketColors, themeById, uiScale } from './themes';

describe('colours', () => {
  it('picks readable text on accents', () => {
    expect(readableOn('#c9a86a')).toBe('#000000');
    expect(readableOn('#171817')).toBe('#ffffff');
  });

  it('darkens lime on ivory and leaves obsidian colours alone', () => {
    const ivory = themeById('ivory');
    expect(contrastRatio('#7fbf2f', ivory.panel)).toBeCloseTo(2.1, 1);
    expect(ensureContrast('#7fbf2f', ivory.panel, 4.5)).toBe('#4c731c');
    const obsidian = themeById('obsidian');
    for (const c of [...Object.values(BULL_COLORS), ...Object.values(BEAR_COLORS)]) {
      expect(ensureContrast(c, obsidian.panel, 4.5)).toBe(c);
    }
    expect(ensureContrast('#ffffff', '#ffffff', 4.5)).toBe('#666666');
    expect(ensureContrast('#777777', '#777777', 21)).toBe('#ffffff'); // no mix reaches it: the partner
  });

  it('keeps every market colour readable on every theme', () => {
    for (const t of THEMES) {
      for (const bull of Object.keys(BULL_COLORS)) {
        const m = marketColors(t, bull, 'crimson');
        for (const bg of [t.panel, t.card, t.app]) expect(contrastRatio(m.up, bg)).toBeGreaterThanOrEqual(4.5);
      }
    }
  });
});

describe('applying themes', () => {
  it('writes properties, the light class and falls back to obsidian', () => {
    const root = document.createElement('div');
    applyTheme('ivory', root);
    expect(root.classList.contains('light')).toBe(true);
    expect(root.style.getPropertyValue('--panel')).toBe('#faf9f6');
    applyTheme('frost', root);
    expect(root.classList.contains('light')).toBe(false);
    expect(root.style.getPropertyValue('--line-rgb')).toBe('0 0 0');
    expect(root.style.getPropertyValue('--up-rgb')).toBe('54 201 143');
    applyTheme('nope', root);
    expect(root.dataset.theme).toBe('obsidian');
    applyTheme('ivory', root);
    applyMarketColors('lime', 'crimson', root);
    expect(root.style.getPropertyValue('--up')).toBe('#4c731c');
  });
});

describe('sizes', () => {
  it.each([
    [600, 0.78],
    [954, 0.78],
    [1200, 0.36 + 0.00044 * 1200],
    [1455, 1],
    [2560, 1],
  ])('uiScale(%d) = %d', (w, expected) => {
    expect(uiScale(w)).toBeCloseTo(expected, 10);
  });

  it('fluidSize follows the same curve', () => {
    expect(fluidSize(14)).toBe('clamp(10.92px, calc(5.04px + 0.616vw), 14px)');
    expect(fluidSize(8)).toBe('clamp(6.24px, calc(2.88px + 0.352vw), 8px)');
  });
});
