// The user's preferences, persisted whole under `preferences` of "settings.json".
import { create } from 'zustand';
import { readKey, writeKey } from '../shell/persist';
import { persistQueue } from '../shell/persistQueue';
import { applyPreferencesToDocument } from '../theme/applyPreferences';
import {
  clampPaperInitialBalance,
  defaultPreferences,
  migrateStoredPreferences,
  normalizeBuyPresets,
  normalizePreferences,
  type PaperBalance,
  type Preferences,
} from './preferences';

export interface PreferencesState extends Preferences {
  hydrated: boolean;
  hydrate(): Promise<void>;
  applySettings(patch: Partial<Preferences>): void;
  resetToDefaults(): void;
  toggleVolume(): void;
  setOrderbookLevels(v: number): void;
  setPositionsTab(v: Preferences['positionsTab']): void;
  setOrdersTab(v: Preferences['ordersTab']): void;
  setOrderType(v: Preferences['orderType']): void;
  setTheme(v: string): void;
  setLanguage(v: Preferences['language']): void;
  setPaperTrading(v: boolean): void;
  setPaperBalances(v: Record<string, PaperBalance>): void;
  setTickGrouping(pair: string, step: unknown): void;
  setBuyPresets(list: unknown[]): void;
  toggleSoundAlerts(): void;
  setPaperInitialBalance(v: unknown): number;
  resetPaperBalances(): void;
}

/** The record part of the state, without `hydrated` and the actions. */
export function preferencesOf(s: PreferencesState | Preferences): Preferences {
  const out = {} as Record<string, unknown>;
  const src = s as unknown as Record<string, unknown>;
  for (const k of Object.keys(defaultPreferences())) out[k] = src[k];
  return out as unknown as Preferences;
}

const saveQueue = persistQueue<Preferences>(async (record) => {
  if (!(await writeKey('settings.json', 'preferences', record))) {
    console.warn('[preferences]', 'no se pudieron guardar los ajustes');
  }
}, '[preferences]');

export const preferencesSaves = saveQueue;

export const usePreferencesStore = create<PreferencesState>()((set, get) => {
  const replace = (record: Preferences) => {
    set(record);
    if (typeof document !== 'undefined') applyPreferencesToDocument(record);
    if (get().hydrated) saveQueue.push(record);
  };
  const apply = (patch: Partial<Preferences>) =>
    replace(normalizePreferences({ ...preferencesOf(get()), ...patch }));

  return {
    ...defaultPreferences(),
    hydrated: false,

    async hydrate() {
      const read = await readKey<unknown>('settings.json', 'preferences');
      if (read.kind === 'failed') {
        console.warn('[preferences]', 'no se pudieron cargar los ajustes');
        set({ hydrated: true });
        if (typeof document !== 'undefined') applyPreferencesToDocument(preferencesOf(get()));
        return;
      }
      const record = migrateStoredPreferences(read.kind === 'value' ? read.value : undefined);
      set({ ...record, hydrated: true });
      if (typeof document !== 'undefined') applyPreferencesToDocument(record);
    },

    applySettings: apply,
    resetToDefaults: () => replace(normalizePreferences(defaultPreferences())),
    toggleVolume: () => apply({ showVolume: !get().showVolume }),
    setOrderbookLevels: (v) => apply({ orderbookLevels: v }),
    setPositionsTab: (v) => apply({ positionsTab: v }),
    setOrdersTab: (v) => apply({ ordersTab: v }),
    setOrderType: (v) => apply({ orderType: v }),
    setTheme: (v) => apply({ theme: v }),
    setLanguage: (v) => apply({ language: v }),
    setPaperTrading: (v) => apply({ paperTrading: v }),
    setPaperBalances: (v) => apply({ paperBalances: v }),
    setTickGrouping: (pair, step) => apply({ tickGrouping: { ...get().tickGrouping, [pair]: step } }),
    setBuyPresets: (list) => apply({ buyPresets: normalizeBuyPresets(list) }),
    toggleSoundAlerts: () => apply({ soundAlerts: !get().soundAlerts }),
    setPaperInitialBalance(v) {
      const value = clampPaperInitialBalance(v);
      const balances = get().paperBalances;
      const onlyUsdt = Object.keys(balances).every((a) => a === 'USDT');
      apply(
        onlyUsdt
          ? { paperInitialBalance: value, paperBalances: { ...balances, USDT: { free: value, locked: 0 } } }
          : { paperInitialBalance: value },
      );
      return value;
    },
    resetPaperBalances: () =>
      apply({ paperBalances: { USDT: { free: get().paperInitialBalance, locked: 0 } } }),
  };
});
