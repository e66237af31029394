import { beforeEach, describe, expect, it } from 'vitest';
import { installFakeBridge, storeHandlers, type FakeBridge } from '../test/fakeBridge';
import { settle } from '../test/storeFake';
import { resetPersistForTests, setPersistReporter } from '../persist/persist';
import { defaultPreferences, migrateStoredPreferences, normalizePreferences } from './preferences';
import { preferencesOf, preferencesSaves, usePreferencesStore } from './preferencesStore';

describe('preference normalisation', () => {
  it.each<[string, unknown, unknown, string]>([
    ['orderbookLevels', 20, 50, 'stored 20 loads as 50'],
    ['orderbookLevels', 15, 50, 'stored 15 loads as 50'],
    ['orderbookLevels', '100', 100, 'numeric text'],
    ['orderbookLevels', 40, 50, 'not an allowed depth'],
    ['theme', 'light', 'ivory', 'old light theme'],
    ['theme', 'dark', 'obsidian', 'old dark theme'],
    ['theme', 'auto', 'obsidian', 'old auto theme'],
    ['theme', 'neon', 'obsidian', 'unknown theme'],
    ['theme', 'frost', 'frost', 'known theme'],
    ['buyPresets', [0, '25', -3, 10], [10, 25], 'presets filtered and sorted'],
    ['buyPresets', [], [5, 10, 20, 50, 100], 'empty presets'],
    ['buyPresets', 'x', [5, 10, 20, 50, 100], 'presets not a list'],
    ['paperInitialBalance', 5, 10, 'below the floor'],
    ['paperInitialBalance', 2500000, 1000000, 'above the ceiling'],
    ['paperInitialBalance', -1, 10000, 'negative'],
    ['paperInitialBalance', 1234.6, 1235, 'rounded'],
    ['paperInitialBalance', 'abc', 10000, 'not a number'],
    ['paperBalances', { btc: { free: '0.5' } }, { BTC: { free: 0.5, locked: 0 } }, 'asset upper-cased, no USDT added'],
    ['paperBalances', { eth: 3 }, { USDT: { free: 10000, locked: 0 } }, 'no object entry left'],
    ['paperBalances', { x: { free: -2, locked: 'NaN' } }, { X: { free: 0, locked: 0 } }, 'bad amounts become 0'],
    ['volumeAlerts', 140, 100, 'volume clamped'],
    ['volumeAlerts', '33.4', 33, 'volume rounded'],
    ['volumeAlerts', null, 50, 'volume not a number'],
    ['language', 'fr', 'es', 'unknown language'],
    ['paperTrading', 'true', false, 'only exactly true'],
    ['orderType', 'STOP', 'LIMIT', 'unknown order type'],
    ['defaultInterval', '', 'Min1', 'empty interval'],
    ['logSize', 1000, 1000, 'allowed log size'],
    ['logSize', 300, 500, 'other log size'],
  ])('%s %j → %j (%s)', (key, stored, expected) => {
    const p = migrateStoredPreferences({ [key]: stored }) as unknown as Record<string, unknown>;
    expect(p[key]).toEqual(expected);
  });

  it('keeps a chosen depth of 20 when merged, and gives defaults for a non-object', () => {
    expect(normalizePreferences({ orderbookLevels: 20 }).orderbookLevels).toBe(20);
    expect(normalizePreferences(null)).toEqual(defaultPreferences());
    expect(Object.keys(normalizePreferences({}))).toEqual(Object.keys(defaultPreferences()));
    expect(Object.keys(defaultPreferences())).toHaveLength(36);
  });

  it('reads stored hotkeys at their version', () => {
    const v1 = normalizePreferences({ hotkeys: { sellMarket: '' } });
    expect(v1.hotkeys.sellMarket).toBe('Alt+S');
    const v4 = normalizePreferences({ hotkeys: { sellMarket: '' }, hotkeysVersion: 4 });
    expect(v4.hotkeys.sellMarket).toBe('');
    expect(v4.hotkeysVersion).toBe(4);
  });
});

describe('preferencesStore', () => {
  beforeEach(() => {
    resetPersistForTests();
    usePreferencesStore.setState({ ...defaultPreferences(), hydrated: false });
  });

  it('setPaperInitialBalance resets USDT only while USDT is the only asset', () => {
    const s = usePreferencesStore.getState();
    expect(s.setPaperInitialBalance(500)).toBe(500);
    expect(usePreferencesStore.getState().paperBalances).toEqual({ USDT: { free: 500, locked: 0 } });
    usePreferencesStore.getState().setPaperBalances({ USDT: { free: 1, locked: 0 }, BTC: { free: 2, locked: 0 } });
    usePreferencesStore.getState().setPaperInitialBalance(700);
    expect(usePreferencesStore.getState().paperBalances.USDT).toEqual({ free: 1, locked: 0 });
    expect(usePreferencesStore.getState().paperInitialBalance).toBe(700);
  });

  it('saves the whole record after loading; a change made before is applied over the stored record', async () => {
    const store = storeHandlers({ 'settings.json': { preferences: { theme: 'light', orderbookLevels: 20 } } });
    installFakeBridge(store.handlers);
    usePreferencesStore.getState().setLanguage('en');
    await preferencesSaves.idle();
    expect(store.saved['settings.json']).toBeUndefined();

    await usePreferencesStore.getState().hydrate();
    await preferencesSaves.idle();
    expect(usePreferencesStore.getState().theme).toBe('ivory');
    expect(usePreferencesStore.getState().orderbookLevels).toBe(50);
    expect(usePreferencesStore.getState().language).toBe('en');
    const saved = store.saved['settings.json']!.preferences as Record<string, unknown>;
    expect(saved).toEqual(preferencesOf({ ...usePreferencesStore.getState() }));
    expect(Object.keys(saved)[0]).toBe('showVolume');
    expect(saved).toMatchObject({ theme: 'ivory', language: 'en' });
  });

  it('loading with no change made writes nothing back', async () => {
    const store = storeHandlers({ 'settings.json': { preferences: { theme: 'light' } } });
    installFakeBridge(store.handlers);
    await usePreferencesStore.getState().hydrate();
    await preferencesSaves.idle();
    expect(store.saved['settings.json']).toBeUndefined();
  });

  it('a failed read is not an empty store: the stored record is kept, read again at each change, and saved over once readable', async () => {
    const stored = { theme: 'carbon', language: 'en', buyPresets: [7] };
    const failGet = ['preferences'];
    const store = storeHandlers({ 'settings.json': { preferences: stored } }, { failGet });
    installFakeBridge(store.handlers);
    // What persistence reports goes to the log panel through this hook.
    const messages: string[] = [];
    setPersistReporter((_level, message) => messages.push(message));
    await usePreferencesStore.getState().hydrate();
    expect(usePreferencesStore.getState().hydrated).toBe(true);
    expect(usePreferencesStore.getState().theme).toBe('obsidian');

    usePreferencesStore.getState().setTheme('frost');
    await settle();
    usePreferencesStore.getState().setOrderbookLevels(100);
    await settle();
    await preferencesSaves.idle();
    expect(store.files['settings.json']!.preferences).toEqual(stored);
    expect(store.saved['settings.json']).toBeUndefined();
    // Every change tried the read again; the log panel was told once.
    const reads = () => (window.__HALVORIX__ as FakeBridge).calls.filter((c) => c.command === 'plugin:store|get').length;
    expect(reads()).toBe(3);
    expect(messages.filter((m) => m.startsWith('no se pudo leer preferences'))).toHaveLength(1);

    // The disk recovers: the next change reads the stored record and saves
    // it with the session's changes over it.
    failGet.length = 0;
    usePreferencesStore.getState().setTickGrouping('BTCUSDT', 0.1);
    await settle();
    await preferencesSaves.idle();
    const saved = store.files['settings.json']!.preferences as Record<string, unknown>;
    expect(saved).toMatchObject({ theme: 'frost', language: 'en', buyPresets: [7], orderbookLevels: 100, tickGrouping: { BTCUSDT: 0.1 } });
    expect(usePreferencesStore.getState()).toMatchObject({ theme: 'frost', language: 'en', orderbookLevels: 100 });
  });
});
