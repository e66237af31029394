// The settings dialog's rules, without React: which preference keys each
// section edits, the working copy and its dirty check, the per-section reset,
// the hotkey capture, and the small figures and verdicts the sections show.
import { isValidCombo, duplicateOf, type Hotkeys } from '../../core/prefs/hotkeys';
import { clampPaperInitialBalance, defaultPreferences, type PaperBalance, type Preferences } from '../../core/prefs/preferences';
import type { SettingsSection } from '../../core/window/uiStore';

type PrefKey = keyof Preferences;

/** The preference keys each section edits, in the navigation order. */
export const SECTION_KEYS: Readonly<Record<SettingsSection, readonly PrefKey[]>> = {
  apiKeys: [],
  trading: ['buyPresets', 'orderbookLevels', 'defaultInterval', 'tradesHistorySize', 'blockBuyWithoutBalance'],
  appearance: ['theme', 'language', 'density', 'chartStyle', 'bullColor', 'bearColor', 'monoFont'],
  sounds: [
    'soundEnabled',
    'soundFills',
    'soundScheduled',
    'soundAlerts',
    'volumeFills',
    'volumeScheduled',
    'volumeAlerts',
    'nativeNotifications',
    'notifyFills',
    'notifyScheduled',
    'notifyAlerts',
  ],
  paper: ['paperTrading'],
  hotkeys: ['hotkeys'],
  data: ['klinesCacheSize', 'logSize', 'fillsHistorySize'],
  about: [],
};

/** Every key the dialog edits (28). */
export const ALL_SECTION_KEYS: readonly PrefKey[] = Object.values(SECTION_KEYS).flat();

/** Sections that carry a "reset this section" button. */
export const RESETTABLE_SECTIONS: readonly SettingsSection[] = ['trading', 'appearance', 'sounds', 'paper', 'hotkeys', 'data'];

/** A deep copy, so that edits of the copy never reach the live record. */
export function takeWorkingCopy(prefs: Preferences): Preferences {
  return JSON.parse(JSON.stringify(prefs)) as Preferences;
}

/** Whether any of the dialog's keys differs between the copy and the record, compared as JSON texts. */
export function isDirty(working: Preferences, prefs: Preferences): boolean {
  return ALL_SECTION_KEYS.some((k) => JSON.stringify(working[k]) !== JSON.stringify(prefs[k]));
}

/** The working copy with the defaults of one section's keys. */
export function resetSection(working: Preferences, section: SettingsSection): Preferences {
  const defaults = defaultPreferences();
  const out = { ...working } as Record<string, unknown>;
  for (const k of SECTION_KEYS[section]) out[k] = JSON.parse(JSON.stringify(defaults[k]));
  return out as unknown as Preferences;
}

/** The part of the working copy that Save writes onto the preferences. */
export function settingsPatch(working: Preferences): Partial<Preferences> {
  const out: Record<string, unknown> = {};
  for (const k of ALL_SECTION_KEYS) out[k] = JSON.parse(JSON.stringify(working[k]));
  return out as Partial<Preferences>;
}

/** A typed buy preset: a comma reads as a point; anything not finite and above 0 is 0. */
export function presetFromInput(text: string): number {
  const n = Number(text.trim().replace(',', '.'));
  return text.trim() !== '' && Number.isFinite(n) && n > 0 ? n : 0;
}

export type CaptureOutcome =
  | { kind: 'listen' } // a modifier alone: keep listening
  | { kind: 'cancel' } // Escape: end without change
  | { kind: 'invalid' }
  | { kind: 'duplicate'; actionId: string }
  | { kind: 'accept'; combo: string };

/**
 * What a key press does while a row listens. `combo` is the press's
 * combination ('' for a modifier alone); the check runs without a group, so
 * a bare letter is refused even for the chart actions.
 */
export function captureKey(bindings: Hotkeys, actionId: string, combo: string): CaptureOutcome {
  if (combo === '') return { kind: 'listen' };
  if (combo === 'Escape') return { kind: 'cancel' };
  if (!isValidCombo(combo)) return { kind: 'invalid' };
  const other = duplicateOf(bindings, combo, actionId);
  if (other) return { kind: 'duplicate', actionId: other };
  return { kind: 'accept', combo };
}

/** The initial-balance field's value: empty counts as 10, a text that is not a number as 10000. */
export function initialBalanceFromField(text: string): number {
  const trimmed = text.trim();
  if (trimmed === '') return 10;
  const n = Number(trimmed.replace(',', '.'));
  if (!Number.isFinite(n)) return 10000;
  return clampPaperInitialBalance(n);
}

/** Assets other than USDT with a free amount above 0. */
export function openPaperPositions(balances: Record<string, PaperBalance>): number {
  return Object.entries(balances).filter(([asset, b]) => asset !== 'USDT' && b.free > 0).length;
}

/** Whether changing the initial balance must ask first: open positions or locked USDT. */
export function initialChangeNeedsConfirm(balances: Record<string, PaperBalance>): boolean {
  return openPaperPositions(balances) > 0 || (balances.USDT?.locked ?? 0) > 0;
}

const THOUSANDS = new Intl.NumberFormat('en-US', { maximumFractionDigits: 2 });

/** Comma thousands separators, at most two decimals: 10000 → "10,000". */
export function formatPaperAmount(n: number): string {
  return Number.isFinite(n) ? THOUSANDS.format(n) : '—';
}

/** The key's save date as dd/mm/yyyy (local time), "—" when missing or not above 0. */
export function formatSavedOn(savedAt: number | null | undefined): string {
  if (typeof savedAt !== 'number' || !Number.isFinite(savedAt) || savedAt <= 0) return '—';
  const d = new Date(savedAt);
  const two = (n: number) => String(n).padStart(2, '0');
  return `${two(d.getDate())}/${two(d.getMonth() + 1)}/${String(d.getFullYear()).padStart(4, '0')}`;
}

/** Keys count as stored while the private stream's status is neither "no_credentials" nor "unknown". */
export function keysStored(privateStatus: string | null | undefined): boolean {
  return !!privateStatus && privateStatus !== 'no_credentials' && privateStatus !== 'unknown';
}

export interface KeyPermissions {
  permissions: string[];
  canTrade: boolean;
  canWithdraw: boolean;
  canDeposit: boolean;
  canReadAccount: boolean;
  canReadOrders: boolean;
  canReadTrades: boolean;
  withdrawStatus: 'allowed' | 'denied' | 'unknown' | string;
  acceptable: boolean;
  notes: string[];
}

export type Tone = 'success' | 'warning' | 'error';

/** The toast after a permission check: its tone and its text's key. */
export function permissionsVerdict(p: KeyPermissions): { tone: Tone; key: string } {
  if (p.withdrawStatus === 'allowed') return { tone: 'error', key: 'settings.apiKeys.withdrawWarning' };
  if (p.acceptable) {
    return p.withdrawStatus === 'unknown'
      ? { tone: 'warning', key: 'settings.apiKeys.permissionsUnknown' }
      : { tone: 'success', key: 'settings.apiKeys.permissionsOk' };
  }
  return { tone: 'error', key: 'settings.apiKeys.permissionsIncomplete' };
}

/** The permissions box's tint. */
export function permissionsTint(p: KeyPermissions): 'down' | 'warn' | 'neutral' {
  if (p.withdrawStatus === 'allowed' || !p.acceptable) return 'down';
  if (p.withdrawStatus !== 'denied') return 'warn';
  return 'neutral';
}

export interface TestOrderResult {
  ok: boolean;
  kind: string;
  message: string;
}

export interface OrderTestOutcome {
  passed: boolean;
  /** Key of the result line's title. */
  titleKey: string;
  /** The result line's text: a translation key with values, or the answer's own text. */
  line: { key: string; values?: Record<string, string> } | { text: string };
  toast: { tone: Tone; key: string; description: string };
}

/** Failure kinds of the order test that have their own wording of what failed. */
const ORDER_TEST_FAILURES = new Set(['credentials', 'permissions', 'clock', 'network', 'invalid']);

/**
 * The order test's verdict. It counts as passed when `ok` is true or `kind`
 * is "order": the exchange checked signature and permissions and refused only
 * the order itself (the backend gives "order" only to the exchange's own coded
 * refusal of the order; a server error, a page that is not the exchange's
 * answer or an unreadable body is "network"). Any other kind fails, and the
 * line says what failed (network, credentials, permissions, clock, the request
 * itself) followed by the exchange's message; an unknown kind shows the
 * message alone.
 */
export function orderTestOutcome(r: TestOrderResult, paperMode: boolean, pair: string): OrderTestOutcome {
  const passed = r.ok || r.kind === 'order';
  const line = r.ok
    ? { key: 'settings.apiKeys.orderTestOk' }
    : r.kind === 'order'
      ? { key: 'settings.apiKeys.orderTestBusiness', values: { message: r.message } }
      : ORDER_TEST_FAILURES.has(r.kind)
        ? { key: `settings.apiKeys.orderTestFailed.${r.kind}`, values: { message: r.message } }
        : { text: r.message };
  const toast: OrderTestOutcome['toast'] = !passed
    ? { tone: 'error', key: 'settings.apiKeys.orderTestError', description: r.message }
    : paperMode
      ? { tone: 'warning', key: 'settings.apiKeys.orderTestPaper', description: pair }
      : { tone: 'success', key: 'settings.apiKeys.orderTestOk', description: pair };
  return {
    passed,
    titleKey: passed ? 'settings.apiKeys.orderTestTitleOk' : 'settings.apiKeys.orderTestTitleError',
    line,
    toast,
  };
}

/** How long the delete button stays armed after its first press. */
export const DELETE_ARM_MS = 3000;
