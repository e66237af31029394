// The preferences record: its defaults and the rules that turn any stored or
// merged value into a valid record.
import { DEFAULT_HOTKEYS, HOTKEYS_VERSION, sanitizeHotkeys, type Hotkeys } from './hotkeys';
import { THEME_IDS } from '../theme/themes';

export interface PaperBalance {
  free: number;
  locked: number;
}

export interface Preferences {
  showVolume: boolean;
  orderbookLevels: number;
  tickGrouping: Record<string, unknown>;
  buyPresets: number[];
  orderType: 'LIMIT' | 'MARKET';
  defaultInterval: string;
  tradesHistorySize: number;
  blockBuyWithoutBalance: boolean;
  positionsTab: 'positions' | 'orders' | 'scheduled' | 'performance';
  ordersTab: 'operate' | 'schedule';
  theme: string;
  language: 'es' | 'en';
  density: 'compact' | 'comfortable' | 'spacious';
  chartStyle: 'classic' | 'minimal' | 'clean' | 'contrast';
  bullColor: 'emerald' | 'lime' | 'cyan' | 'blue';
  bearColor: 'crimson' | 'coral' | 'orange' | 'violet';
  monoFont: 'jetbrains' | 'system';
  soundEnabled: boolean;
  soundFills: boolean;
  soundScheduled: boolean;
  soundAlerts: boolean;
  volumeFills: number;
  volumeScheduled: number;
  volumeAlerts: number;
  nativeNotifications: boolean;
  notifyFills: boolean;
  notifyScheduled: boolean;
  notifyAlerts: boolean;
  paperTrading: boolean;
  paperInitialBalance: number;
  paperBalances: Record<string, PaperBalance>;
  hotkeys: Hotkeys;
  hotkeysVersion: number;
  klinesCacheSize: number;
  logSize: number;
  fillsHistorySize: number;
}

export const DEFAULT_BUY_PRESETS = [5, 10, 20, 50, 100];

export function defaultPreferences(): Preferences {
  return {
    showVolume: true,
    orderbookLevels: 50,
    tickGrouping: {},
    buyPresets: [...DEFAULT_BUY_PRESETS],
    orderType: 'LIMIT',
    defaultInterval: 'Min1',
    tradesHistorySize: 100,
    blockBuyWithoutBalance: true,
    positionsTab: 'positions',
    ordersTab: 'operate',
    theme: 'obsidian',
    language: 'es',
    density: 'compact',
    chartStyle: 'classic',
    bullColor: 'emerald',
    bearColor: 'crimson',
    monoFont: 'jetbrains',
    soundEnabled: true,
    soundFills: true,
    soundScheduled: true,
    soundAlerts: true,
    volumeFills: 50,
    volumeScheduled: 50,
    volumeAlerts: 50,
    nativeNotifications: true,
    notifyFills: true,
    notifyScheduled: true,
    notifyAlerts: true,
    paperTrading: false,
    paperInitialBalance: 10000,
    paperBalances: { USDT: { free: 10000, locked: 0 } },
    hotkeys: { ...DEFAULT_HOTKEYS },
    hotkeysVersion: HOTKEYS_VERSION,
    klinesCacheSize: 500,
    logSize: 500,
    fillsHistorySize: 2000,
  };
}

const isObject = (v: unknown): v is Record<string, unknown> =>
  typeof v === 'object' && v !== null && !Array.isArray(v);

/** A JSON number, or a text that converts to one (blank text does not). */
export function toNumber(v: unknown): number {
  if (typeof v === 'number') return v;
  if (typeof v === 'string' && v.trim() !== '') return Number(v);
  return NaN;
}

const bool = (v: unknown, d: boolean) => (typeof v === 'boolean' ? v : d);

function oneOf<T>(v: unknown, allowed: readonly T[], d: T): T {
  const n = typeof allowed[0] === 'number' ? toNumber(v) : v;
  return allowed.includes(n as T) ? (n as T) : d;
}

export function normalizeBuyPresets(v: unknown): number[] {
  if (!Array.isArray(v)) return [...DEFAULT_BUY_PRESETS];
  const out = v.map(toNumber).filter((n) => Number.isFinite(n) && n > 0);
  out.sort((a, b) => a - b);
  return out.length ? out : [...DEFAULT_BUY_PRESETS];
}

export function clampPaperInitialBalance(v: unknown): number {
  const n = toNumber(v);
  if (!Number.isFinite(n) || n < 0) return 10000;
  return Math.min(1_000_000, Math.max(10, Math.round(n)));
}

function volume(v: unknown): number {
  const n = toNumber(v);
  if (!Number.isFinite(n)) return 50;
  return Math.min(100, Math.max(0, Math.round(n)));
}

function amount(v: unknown): number {
  const n = toNumber(v);
  return Number.isFinite(n) && n >= 0 ? n : 0;
}

export function normalizePaperBalances(v: unknown): Record<string, PaperBalance> {
  const fallback = () => ({ USDT: { free: 10000, locked: 0 } });
  if (!isObject(v)) return fallback();
  const out: Record<string, PaperBalance> = {};
  for (const [asset, b] of Object.entries(v)) {
    if (!isObject(b)) continue;
    out[asset.trim().toUpperCase()] = { free: amount(b.free), locked: amount(b.locked) };
  }
  return Object.keys(out).length ? out : fallback();
}

function normalizeTheme(v: unknown): string {
  if (v === 'light') return 'ivory';
  if (typeof v === 'string' && THEME_IDS.includes(v)) return v;
  return 'obsidian';
}

/** Every key through its rule; a value that fails takes the default. */
export function normalizePreferences(raw: unknown): Preferences {
  const r = isObject(raw) ? raw : {};
  const d = defaultPreferences();
  const storedVersion = toNumber(r.hotkeysVersion);
  return {
    showVolume: bool(r.showVolume, d.showVolume),
    orderbookLevels: oneOf(r.orderbookLevels, [15, 20, 30, 50, 100], 50),
    tickGrouping: isObject(r.tickGrouping) ? { ...r.tickGrouping } : {},
    buyPresets: normalizeBuyPresets(r.buyPresets),
    orderType: r.orderType === 'MARKET' ? 'MARKET' : 'LIMIT',
    defaultInterval: typeof r.defaultInterval === 'string' && r.defaultInterval !== '' ? r.defaultInterval : 'Min1',
    tradesHistorySize: oneOf(r.tradesHistorySize, [50, 100, 500], 100),
    blockBuyWithoutBalance: bool(r.blockBuyWithoutBalance, d.blockBuyWithoutBalance),
    positionsTab: oneOf(r.positionsTab, ['positions', 'orders', 'scheduled', 'performance'] as const, 'positions'),
    ordersTab: oneOf(r.ordersTab, ['operate', 'schedule'] as const, 'operate'),
    theme: normalizeTheme(r.theme),
    language: r.language === 'en' ? 'en' : 'es',
    density: oneOf(r.density, ['compact', 'comfortable', 'spacious'] as const, 'compact'),
    chartStyle: oneOf(r.chartStyle, ['classic', 'minimal', 'clean', 'contrast'] as const, 'classic'),
    bullColor: oneOf(r.bullColor, ['emerald', 'lime', 'cyan', 'blue'] as const, 'emerald'),
    bearColor: oneOf(r.bearColor, ['crimson', 'coral', 'orange', 'violet'] as const, 'crimson'),
    monoFont: r.monoFont === 'system' ? 'system' : 'jetbrains',
    soundEnabled: bool(r.soundEnabled, true),
    soundFills: bool(r.soundFills, true),
    soundScheduled: bool(r.soundScheduled, true),
    soundAlerts: bool(r.soundAlerts, true),
    volumeFills: volume(r.volumeFills),
    volumeScheduled: volume(r.volumeScheduled),
    volumeAlerts: volume(r.volumeAlerts),
    nativeNotifications: bool(r.nativeNotifications, true),
    notifyFills: bool(r.notifyFills, true),
    notifyScheduled: bool(r.notifyScheduled, true),
    notifyAlerts: bool(r.notifyAlerts, true),
    paperTrading: r.paperTrading === true,
    paperInitialBalance: clampPaperInitialBalance(r.paperInitialBalance),
    paperBalances: normalizePaperBalances(r.paperBalances),
    hotkeys: sanitizeHotkeys(r.hotkeys, Number.isFinite(storedVersion) ? storedVersion : 1),
    hotkeysVersion: HOTKEYS_VERSION,
    klinesCacheSize: oneOf(r.klinesCacheSize, [250, 500, 1000], 500),
    logSize: oneOf(r.logSize, [200, 500, 1000], 500),
    fillsHistorySize: oneOf(r.fillsHistorySize, [1000, 2000, 5000], 2000),
  };
}

/** The stored record as loaded at start: the retired book depths 15 and 20 read as 50. */
export function migrateStoredPreferences(raw: unknown): Preferences {
  if (isObject(raw)) {
    const levels = toNumber(raw.orderbookLevels);
    if (levels === 15 || levels === 20) raw = { ...raw, orderbookLevels: 50 };
  }
  return normalizePreferences(raw);
}
