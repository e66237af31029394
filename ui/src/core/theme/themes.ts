// Appearance tables and the step that writes a preferences record onto the
// document root: theme colours, market colours, density, chart style, mono font.
import { channelTriple, ensureContrast, readableOn } from './colors';

export interface Theme {
  id: string;
  name: string;
  concept: string;
  mode: 'dark' | 'light';
  app: string;
  panel: string;
  card: string;
  elevated: string;
  line: string;
  ink: string;
  muted: string;
  dim: string;
  accent: string;
  up: string;
  down: string;
  warn: string;
  info: string;
  scrim: string;
  shadow: string;
}

type Row = [string, string, string, 'dark' | 'light', ...string[]];

const ROWS: Row[] = [
  ['obsidian', 'Obsidian', 'Private Banking', 'dark', '#0a0b0d', '#101214', '#151719', '#191b1f', '#292c31', '#f5f3ed', '#b8b7b1', '#777873', '#c9a86a', '#20a968', '#d95353', '#d6a84f', '#5b8def', 'rgba(4, 5, 6, 0.66)', '0 10px 30px rgba(0, 0, 0, 0.45)'],
  ['ivory', 'Ivory', 'Wealth Management', 'light', '#f3f1ec', '#faf9f6', '#ffffff', '#f1efea', '#dedcd6', '#181918', '#5f615e', '#83847f', '#171817', '#197a58', '#b64d4d', '#8a6118', '#2563eb', 'rgba(24, 25, 24, 0.28)', '0 10px 26px rgba(24, 25, 24, 0.12)'],
  ['midnight', 'Midnight', 'Institutional', 'dark', '#070d16', '#0b1320', '#101a28', '#142033', '#203044', '#e8eef5', '#9caec2', '#657589', '#4c8dff', '#36c98f', '#f06a7a', '#e3b341', '#36b8d4', 'rgba(3, 7, 13, 0.66)', '0 10px 30px rgba(0, 0, 0, 0.45)'],
  ['graphite', 'Graphite', 'Minimal', 'dark', '#141414', '#191919', '#1e1e1e', '#242424', '#303030', '#f2f2f2', '#a4a4a4', '#7c7c7c', '#f5f5f5', '#39b979', '#e35d63', '#d6a93c', '#7aa2f7', 'rgba(6, 6, 6, 0.66)', '0 10px 30px rgba(0, 0, 0, 0.5)'],
  ['aurora', 'Aurora', 'Future Finance', 'dark', '#080a12', '#0d1020', '#12162a', '#171c34', '#282e4b', '#f3f4ff', '#a6a9c5', '#6e7294', '#8b5cf6', '#34d399', '#fb7185', '#f59e0b', '#06b6d4', 'rgba(4, 5, 11, 0.66)', '0 12px 32px rgba(4, 4, 14, 0.5)'],
  ['emerald', 'Emerald', 'Capital & Growth', 'dark', '#08110e', '#0d1714', '#111e1a', '#16251f', '#263a32', '#ecf5f0', '#a6b8af', '#687b72', '#20a968', '#35c982', '#d85c64', '#d0a64b', '#36b8d4', 'rgba(3, 9, 7, 0.66)', '0 10px 30px rgba(0, 0, 0, 0.45)'],
  ['carbon', 'Carbon & Copper', 'Executive', 'dark', '#0b0b0a', '#111110', '#171615', '#1c1a18', '#302c28', '#f1ede7', '#b7aea5', '#746d66', '#b8734f', '#29966a', '#c85b55', '#c3924a', '#5b8def', 'rgba(5, 5, 4, 0.68)', '0 10px 30px rgba(0, 0, 0, 0.5)'],
  ['frost', 'Frost', 'Technology', 'dark', '#0b0e13', '#13161b', '#171a20', '#1b1e23', 'rgba(255, 255, 255, 0.10)', '#f4f7fb', '#aab4c2', '#6f7987', '#6d8dff', '#36c98f', '#f06a7a', '#e3b341', '#06b6d4', 'rgba(4, 6, 10, 0.62)', '0 12px 32px rgba(3, 5, 9, 0.5)'],
];

const KEYS = ['app', 'panel', 'card', 'elevated', 'line', 'ink', 'muted', 'dim', 'accent', 'up', 'down', 'warn', 'info', 'scrim', 'shadow'] as const;

export const THEMES: readonly Theme[] = ROWS.map(([id, name, concept, mode, ...colors]) => {
  const t = { id, name, concept, mode } as Theme;
  KEYS.forEach((k, i) => {
    t[k] = colors[i]!;
  });
  return t;
});

export const THEME_IDS = THEMES.map((t) => t.id);

export function themeById(id: string): Theme {
  return THEMES.find((t) => t.id === id) ?? THEMES[0]!;
}

export const BULL_COLORS = { emerald: '#20a968', lime: '#7fbf2f', cyan: '#22b8cf', blue: '#3b82f6' } as const;
export const BEAR_COLORS = { crimson: '#d9534f', coral: '#ff6b6b', orange: '#f08a24', violet: '#a855f7' } as const;
export type BullColor = keyof typeof BULL_COLORS;
export type BearColor = keyof typeof BEAR_COLORS;

export interface Density {
  id: 'compact' | 'comfortable' | 'spacious';
  gap: number;
  header: number;
  rowH: number;
  controlH: number;
  cardH: number;
  obRowH: number;
}

export const DENSITIES: readonly Density[] = [
  { id: 'compact', gap: 8, header: 32, rowH: 28, controlH: 24, cardH: 92, obRowH: 15 },
  { id: 'comfortable', gap: 11, header: 36, rowH: 32, controlH: 28, cardH: 100, obRowH: 17 },
  { id: 'spacious', gap: 14, header: 40, rowH: 36, controlH: 32, cardH: 112, obRowH: 20 },
];

export interface ChartStyle {
  id: 'classic' | 'minimal' | 'clean' | 'contrast';
  name: string;
  grid: boolean;
  gridOpacity: number;
  wicks: boolean;
  dashedCrosshair: boolean;
  timeVisible: boolean;
  volumeOpacity: number;
  lastPriceLine: boolean;
}

export const CHART_STYLES: readonly ChartStyle[] = [
  { id: 'classic', name: 'Classic', grid: true, gridOpacity: 1, wicks: true, dashedCrosshair: true, timeVisible: true, volumeOpacity: 0.4, lastPriceLine: true },
  { id: 'minimal', name: 'Minimal', grid: false, gridOpacity: 0, wicks: true, dashedCrosshair: true, timeVisible: true, volumeOpacity: 0.3, lastPriceLine: false },
  { id: 'clean', name: 'Clean', grid: true, gridOpacity: 0.5, wicks: false, dashedCrosshair: false, timeVisible: true, volumeOpacity: 0.25, lastPriceLine: true },
  { id: 'contrast', name: 'High Contrast', grid: true, gridOpacity: 0.85, wicks: true, dashedCrosshair: false, timeVisible: true, volumeOpacity: 0.55, lastPriceLine: true },
];

export function chartStyleById(id: string | null | undefined): ChartStyle {
  return CHART_STYLES.find((s) => s.id === id) ?? CHART_STYLES[0]!;
}

const FLOOR = 0.78;
const OFFSET = 0.36;
const SLOPE = 0.00044;

/** Scale factor of the window width, between 0.78 and 1. */
export function uiScale(width: number): number {
  return Math.min(1, Math.max(FLOOR, OFFSET + SLOPE * width));
}

const round = (v: number, d: number) => Number((Math.round(v * 10 ** d) / 10 ** d).toFixed(d));

/** A CSS size that follows the window width with the same curve as `uiScale`. */
export function fluidSize(base: number): string {
  const min = round(FLOOR * base, 2);
  const px = round(OFFSET * base, 2);
  const vw = round(SLOPE * 100 * base, 3);
  return `clamp(${min}px, calc(${px}px + ${vw}vw), ${base}px)`;
}

export const FLUID_SIZES: ReadonlyArray<[string, number]> = [
  ['--ui-font-2xl', 14],
  ['--ui-font-xl', 13],
  ['--ui-font', 12],
  ['--ui-font-md', 11],
  ['--ui-font-sm', 10],
  ['--ui-font-xs', 9],
  ['--ui-font-2xs', 8],
  ['--ui-pad', 8],
  ['--ui-pad-x', 10],
  ['--ui-gap', 4],
  ['--ui-gap-sm', 2],
  ['--ui-tab-h', 28],
  ['--ui-btn', 24],
  ['--ui-btn-sm', 22],
  ['--ui-icon', 14],
  ['--ui-icon-sm', 13],
  ['--ui-badge', 16],
];

export interface MarketColors {
  up: string;
  down: string;
  onUp: string;
  onDown: string;
}

/** The palette colours made readable on the theme's panel, card and app backgrounds. */
export function marketColors(theme: Theme, bull: string, bear: string): MarketColors {
  const fit = (c: string) =>
    ensureContrast(ensureContrast(ensureContrast(c, theme.panel, 4.5), theme.card, 4.5), theme.app, 4.5);
  const up = fit(BULL_COLORS[bull as BullColor] ?? BULL_COLORS.emerald);
  const down = fit(BEAR_COLORS[bear as BearColor] ?? BEAR_COLORS.crimson);
  return { up, down, onUp: readableOn(up), onDown: readableOn(down) };
}

type Root = HTMLElement;

export function applyTheme(id: string, root: Root = document.documentElement): Theme {
  const t = themeById(id);
  const s = root.style;
  const props: Array<[string, string]> = [
    ['--app', t.app],
    ['--panel', t.panel],
    ['--panel-alt', t.card],
    ['--panel-hover', t.elevated],
    ['--line', t.line],
    ['--ink', t.ink],
    ['--muted', t.muted],
    ['--dim', t.dim],
    ['--accent', t.accent],
    ['--on-accent', readableOn(t.accent)],
    ['--up', t.up],
    ['--buy', t.up],
    ['--on-up', readableOn(t.up)],
    ['--down', t.down],
    ['--on-down', readableOn(t.down)],
    ['--warn', t.warn],
    ['--info', t.info],
    ['--scrim', t.scrim],
    ['--shadow-float', t.shadow],
    ['--line-rgb', channelTriple(t.line)],
    ['--accent-rgb', channelTriple(t.accent)],
    ['--up-rgb', channelTriple(t.up)],
    ['--down-rgb', channelTriple(t.down)],
    ['--warn-rgb', channelTriple(t.warn)],
    ['--info-rgb', channelTriple(t.info)],
  ];
  for (const [k, v] of props) s.setProperty(k, v);
  s.setProperty('color-scheme', t.mode);
  root.classList.toggle('light', t.mode === 'light');
  root.classList.toggle('dark', t.mode === 'dark');
  root.dataset.theme = t.id;
  return t;
}

export function applyMarketColors(bull: string, bear: string, root: Root = document.documentElement): MarketColors {
  const m = marketColors(themeById(root.dataset.theme ?? ''), bull, bear);
  const s = root.style;
  s.setProperty('--up', m.up);
  s.setProperty('--buy', m.up);
  s.setProperty('--up-rgb', channelTriple(m.up));
  s.setProperty('--on-up', m.onUp);
  s.setProperty('--down', m.down);
  s.setProperty('--down-rgb', channelTriple(m.down));
  s.setProperty('--on-down', m.onDown);
  return m;
}

export function applyDensity(id: string, root: Root = document.documentElement): void {
  const d = DENSITIES.find((x) => x.id === id) ?? DENSITIES[0]!;
  const s = root.style;
  s.setProperty('--layout-gap', fluidSize(d.gap));
  s.setProperty('--layout-pad', fluidSize(d.gap));
  s.setProperty('--panel-header-h', fluidSize(d.header));
  s.setProperty('--row-h', `${d.rowH}px`);
  s.setProperty('--control-h', `${d.controlH}px`);
  s.setProperty('--card-h', `${d.cardH}px`);
  s.setProperty('--ob-row-h', `${d.obRowH}px`);
  for (const [k, b] of FLUID_SIZES) s.setProperty(k, fluidSize(b));
}

export function applyChartStyle(id: string, root: Root = document.documentElement): void {
  root.dataset.chart = chartStyleById(id).id;
}

export function applyMonoFont(mono: string, root: Root = document.documentElement): void {
  root.classList.toggle('mono-system', mono === 'system');
}
