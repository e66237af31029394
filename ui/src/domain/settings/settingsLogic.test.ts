import { describe, expect, it } from 'vitest';
import { DEFAULT_HOTKEYS } from '../../core/prefs/hotkeys';
import { defaultPreferences, normalizePreferences } from '../../core/prefs/preferences';
import {
  ALL_SECTION_KEYS,
  captureKey,
  formatPaperAmount,
  formatSavedOn,
  initialBalanceFromField,
  initialChangeNeedsConfirm,
  isDirty,
  keysStored,
  orderTestOutcome,
  permissionsTint,
  permissionsVerdict,
  presetFromInput,
  resetSection,
  settingsPatch,
  takeWorkingCopy,
  type KeyPermissions,
} from './settingsLogic';

describe('working copy and dirty check', () => {
  it('covers the 28 keys the sections edit', () => {
    expect(ALL_SECTION_KEYS).toHaveLength(28);
    expect(new Set(ALL_SECTION_KEYS).size).toBe(28);
  });

  it('copies deeply: editing the copy never touches the record', () => {
    const prefs = defaultPreferences();
    const copy = takeWorkingCopy(prefs);
    copy.buyPresets.push(500);
    copy.hotkeys.buyMarket = 'Alt+X';
    expect(prefs.buyPresets).toEqual([5, 10, 20, 50, 100]);
    expect(prefs.hotkeys.buyMarket).toBe('Alt+B');
  });

  it.each([
    ['theme', { theme: 'ivory' }, true],
    ['a nested hotkey', { hotkeys: { ...DEFAULT_HOTKEYS, chartLine: '' } }, true],
    ['a preset list', { buyPresets: [5, 10, 20, 50, 0] }, true],
    ['a key outside the dialog (paper balances)', { paperBalances: { USDT: { free: 1, locked: 0 } } }, false],
    ['a key outside the dialog (chart volume)', { showVolume: false }, false],
  ])('a change of %s is dirty: %s', (_name, patch, dirty) => {
    const prefs = defaultPreferences();
    const working = { ...takeWorkingCopy(prefs), ...patch };
    expect(isDirty(working, prefs)).toBe(dirty);
  });

  it('is clean when the record changed elsewhere to what the copy already holds', () => {
    const prefs = defaultPreferences();
    const working = { ...takeWorkingCopy(prefs), theme: 'ivory' };
    expect(isDirty(working, { ...prefs, theme: 'ivory' })).toBe(false);
  });

  it('Save keeps balances that arrived while the dialog was open', () => {
    const atOpen = defaultPreferences();
    const working = { ...takeWorkingCopy(atOpen), theme: 'ivory' };
    const live = { ...atOpen, paperBalances: { USDT: { free: 9000, locked: 0 }, BTC: { free: 0.1, locked: 0 } } };
    const saved = normalizePreferences({ ...live, ...settingsPatch(working) });
    expect(saved.theme).toBe('ivory');
    expect(saved.paperBalances.BTC?.free).toBe(0.1);
  });
});

describe('section reset', () => {
  it('puts only that section’s defaults into the copy', () => {
    const prefs = { ...defaultPreferences(), theme: 'ivory', density: 'spacious' as const, logSize: 1000 };
    const out = resetSection(takeWorkingCopy(prefs), 'appearance');
    expect(out.theme).toBe('obsidian');
    expect(out.density).toBe('compact');
    expect(out.logSize).toBe(1000);
  });

  it('restores every hotkey of the hotkeys section', () => {
    const w = takeWorkingCopy(defaultPreferences());
    w.hotkeys = { ...w.hotkeys, buyMarket: '', chartLine: 'Alt+Q' };
    expect(resetSection(w, 'hotkeys').hotkeys).toEqual({ ...DEFAULT_HOTKEYS });
  });

  it('leaves the sections without keys unchanged', () => {
    const w = { ...takeWorkingCopy(defaultPreferences()), theme: 'ivory' };
    expect(resetSection(w, 'apiKeys')).toEqual(w);
  });
});

describe('buy presets', () => {
  it.each([
    ['12,5', 12.5],
    ['7', 7],
    ['0', 0],
    ['-3', 0],
    ['', 0],
    ['abc', 0],
    ['Infinity', 0],
  ])('typing %j stores %d', (text, n) => expect(presetFromInput(text)).toBe(n));

  it('Save drops emptied presets, sorts the rest, and falls back to the defaults when all are empty', () => {
    expect(normalizePreferences({ buyPresets: [50, 0, 5, 20] }).buyPresets).toEqual([5, 20, 50]);
    expect(normalizePreferences({ buyPresets: [0, 0] }).buyPresets).toEqual([5, 10, 20, 50, 100]);
  });
});

describe('hotkey capture', () => {
  const bindings = { ...DEFAULT_HOTKEYS };
  it.each([
    ['a modifier alone keeps listening', 'sellMarket', '', { kind: 'listen' }],
    ['Escape ends without change', 'sellMarket', 'Escape', { kind: 'cancel' }],
    ['a bare letter is refused even for a chart action', 'chartMeasure', 'M', { kind: 'invalid' }],
    ['another action’s combination is a duplicate', 'sellMarket', 'Alt+B', { kind: 'duplicate', actionId: 'buyMarket' }],
    ['the action’s own combination is accepted', 'buyMarket', 'Alt+B', { kind: 'accept', combo: 'Alt+B' }],
    ['a free combination is accepted', 'sellMarket', 'Ctrl+Alt+K', { kind: 'accept', combo: 'Ctrl+Alt+K' }],
  ])('%s', (_name, id, combo, outcome) => expect(captureKey(bindings, id, combo)).toEqual(outcome));
});

describe('paper initial balance', () => {
  it.each([
    ['', 10],
    ['5', 10],
    ['50', 50],
    ['1234.6', 1235],
    ['2500000', 1000000],
    ['abc', 10000],
    ['-1', 10000],
  ])('the field %j counts as %d', (text, n) => expect(initialBalanceFromField(text)).toBe(n));

  it.each([
    [{ USDT: { free: 10000, locked: 0 } }, false],
    [{ USDT: { free: 9000, locked: 0 }, BTC: { free: 0.01, locked: 0 } }, true],
    [{ USDT: { free: 9000, locked: 0 }, BTC: { free: 0, locked: 0 } }, false],
    [{ USDT: { free: 9000, locked: 100 } }, true],
  ])('asks first with open positions or locked USDT: %j → %s', (balances, ask) =>
    expect(initialChangeNeedsConfirm(balances)).toBe(ask),
  );

  it('writes amounts with comma thousands and at most two decimals', () => {
    expect(formatPaperAmount(10000)).toBe('10,000');
    expect(formatPaperAmount(1234.567)).toBe('1,234.57');
    expect(formatPaperAmount(Number.NaN)).toBe('—');
  });
});

describe('API keys', () => {
  it.each([
    ['connected', true],
    ['reconnecting', true],
    ['invalid_credentials', true],
    ['no_credentials', false],
    ['unknown', false],
    [undefined, false],
  ])('status %s means keys stored: %s', (status, stored) => expect(keysStored(status)).toBe(stored));

  it('writes the save date day first, "—" when missing', () => {
    expect(formatSavedOn(Date.UTC(2026, 2, 7, 12))).toBe('07/03/2026');
    expect(formatSavedOn(0)).toBe('—');
    expect(formatSavedOn(null)).toBe('—');
  });

  const perms = (p: Partial<KeyPermissions>): KeyPermissions => ({
    permissions: ['SPOT'],
    canTrade: true,
    canWithdraw: false,
    canDeposit: true,
    canReadAccount: true,
    canReadOrders: true,
    canReadTrades: true,
    withdrawStatus: 'denied',
    acceptable: true,
    notes: [],
    ...p,
  });

  it.each([
    ['withdrawals allowed', { withdrawStatus: 'allowed', acceptable: false }, 'error', 'settings.apiKeys.withdrawWarning', 'down'],
    ['acceptable, withdrawals unknown', { withdrawStatus: 'unknown' }, 'warning', 'settings.apiKeys.permissionsUnknown', 'warn'],
    ['acceptable', {}, 'success', 'settings.apiKeys.permissionsOk', 'neutral'],
    ['not acceptable', { canTrade: false, acceptable: false }, 'error', 'settings.apiKeys.permissionsIncomplete', 'down'],
  ])('permissions: %s', (_name, patch, tone, key, tint) => {
    const p = perms(patch as Partial<KeyPermissions>);
    expect(permissionsVerdict(p)).toEqual({ tone, key });
    expect(permissionsTint(p)).toBe(tint);
  });

  it.each([
    [{ ok: true, kind: 'ok', message: '' }, false, true, 'success', { key: 'settings.apiKeys.orderTestOk' }],
    [{ ok: true, kind: 'ok', message: '' }, true, true, 'warning', { key: 'settings.apiKeys.orderTestOk' }],
    [
      { ok: false, kind: 'order', message: 'Order price too low' },
      false,
      true,
      'success',
      { key: 'settings.apiKeys.orderTestBusiness', values: { message: 'Order price too low' } },
    ],
    [
      { ok: false, kind: 'credentials', message: 'API key no válida' },
      false,
      false,
      'error',
      { key: 'settings.apiKeys.orderTestFailed.credentials', values: { message: 'API key no válida' } },
    ],
    [
      { ok: false, kind: 'network', message: 'HTTP 503 Service Unavailable' },
      true,
      false,
      'error',
      { key: 'settings.apiKeys.orderTestFailed.network', values: { message: 'HTTP 503 Service Unavailable' } },
    ],
    [
      { ok: false, kind: 'clock', message: 'Timestamp for this request is outside of the recvWindow. (código 700003)' },
      false,
      false,
      'error',
      {
        key: 'settings.apiKeys.orderTestFailed.clock',
        values: { message: 'Timestamp for this request is outside of the recvWindow. (código 700003)' },
      },
    ],
    // A kind this build does not know never passes.
    [{ ok: false, kind: 'server', message: 'HTTP 502' }, false, false, 'error', { text: 'HTTP 502' }],
  ])('order test %j (paper %s) passes: %s', (result, paper, passed, tone, line) => {
    const out = orderTestOutcome(result, paper, 'BTCUSDT');
    expect(out.passed).toBe(passed);
    expect(out.toast.tone).toBe(tone);
    expect(out.line).toEqual(line);
    expect(out.titleKey).toBe(passed ? 'settings.apiKeys.orderTestTitleOk' : 'settings.apiKeys.orderTestTitleError');
  });
});
