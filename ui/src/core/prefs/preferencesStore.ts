// The user's preferences, persisted whole under `preferences` of "settings.json".
import { create } from 'zustand';
import { writeKey } from '../persist/persist';
import { persistQueue } from '../persist/persistQueue';
import { keyLifecycle } from '../persist/storeLifecycle';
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
  const show = (patch: Partial<PreferencesState>) => {
    set(patch);
    if (typeof document !== 'undefined') applyPreferencesToDocument(preferencesOf(get()));
  };
  const life = keyLifecycle<PreferencesState>(
    { get, set: show },
    {
      file: 'settings.json',
      key: 'preferences',
      parse: (value) => migrateStoredPreferences(value),
      save: () => saveQueue.push(preferencesOf(get())),
    },
  );
  const replace = (record: (s: PreferencesState) => Preferences) => life.change(record);
  const apply = (patch: Partial<Preferences> | ((s: PreferencesState) => Partial<Preferences>)) =>
    replace((s) => normalizePreferences({ ...preferencesOf(s), ...(typeof patch === 'function' ? patch(s) : patch) }));

  return {
    ...defaultPreferences(),
    hydrated: false,

    async hydrate() {
      if ((await life.load()) === 'failed') console.warn('[preferences]', 'no se pudieron cargar los ajustes');
      set({ hydrated: true });
      if (typeof document !== 'undefined') applyPreferencesToDocument(preferencesOf(get()));
    },

    applySettings: apply,
    resetToDefaults: () => replace(() => normalizePreferences(defaultPreferences())),
    toggleVolume: () => apply((s) => ({ showVolume: !s.showVolume })),
    setOrderbookLevels: (v) => apply({ orderbookLevels: v }),
    setPositionsTab: (v) => apply({ positionsTab: v }),
    setOrdersTab: (v) => apply({ ordersTab: v }),
    setOrderType: (v) => apply({ orderType: v }),
    setTheme: (v) => apply({ theme: v }),
    setLanguage: (v) => apply({ language: v }),
    setPaperTrading: (v) => apply({ paperTrading: v }),
    setPaperBalances: (v) => apply({ paperBalances: v }),
    setTickGrouping: (pair, step) => apply((s) => ({ tickGrouping: { ...s.tickGrouping, [pair]: step } })),
    setBuyPresets: (list) => apply({ buyPresets: normalizeBuyPresets(list) }),
    toggleSoundAlerts: () => apply((s) => ({ soundAlerts: !s.soundAlerts })),
    setPaperInitialBalance(v) {
      const value = clampPaperInitialBalance(v);
      apply((s) => {
        const balances = s.paperBalances;
        const onlyUsdt = Object.keys(balances).every((a) => a === 'USDT');
        return onlyUsdt
          ? { paperInitialBalance: value, paperBalances: { ...balances, USDT: { free: value, locked: 0 } } }
          : { paperInitialBalance: value };
      });
      return value;
    },
    resetPaperBalances: () => apply((s) => ({ paperBalances: { USDT: { free: s.paperInitialBalance, locked: 0 } } })),
  };
});
