// Shell state: which overlay is open, the settings section shown, the search
// focus signal and the two persisted tab choices (`ui_state`).
import { create } from 'zustand';
import { debounce } from '../persist/debounce';
import { writeKey } from '../persist/persist';
import { keyLifecycle } from '../persist/storeLifecycle';

export const SETTINGS_SECTIONS = ['apiKeys', 'trading', 'appearance', 'sounds', 'paper', 'hotkeys', 'data', 'about'] as const;
export type SettingsSection = (typeof SETTINGS_SECTIONS)[number];
export const LEFT_TABS = ['orders', 'scheduled', 'add'] as const;
export const RIGHT_TABS = ['positions', 'scheduled'] as const;
export type LeftTab = (typeof LEFT_TABS)[number];
export type RightTab = (typeof RIGHT_TABS)[number];

export interface UiState {
  settingsOpen: boolean;
  settingsSection: SettingsSection;
  logOpen: boolean;
  symbolsPanelOpen: boolean;
  searchFocusToken: number;
  activeLeftTab: LeftTab;
  activeRightTab: RightTab;
  hydrated: boolean;
  openSettings(section?: string): void;
  closeSettings(): void;
  setSettingsSection(section: string): void;
  toggleLog(): void;
  openLog(): void;
  closeLog(): void;
  toggleSymbolsPanel(): void;
  closeSymbolsPanel(): void;
  requestSearchFocus(): void;
  setActiveLeftTab(tab: LeftTab): void;
  setActiveRightTab(tab: RightTab): void;
  hydrate(): Promise<void>;
}

const isSection = (s: unknown): s is SettingsSection => SETTINGS_SECTIONS.includes(s as SettingsSection);

const saveTabs = debounce<{ activeLeftTab: LeftTab; activeRightTab: RightTab }>(500, (value) => {
  void writeKey('settings.json', 'ui_state', value).then((ok) => {
    if (!ok) console.warn('[ui] no se pudieron guardar las pestañas');
  });
});

export const uiStateSaves = saveTabs;

export const useUiStore = create<UiState>()((set, get) => {
  const life = keyLifecycle<UiState>(
    { get, set },
    {
      file: 'settings.json',
      key: 'ui_state',
      parse: (value) => {
        const v = value && typeof value === 'object' ? (value as Record<string, unknown>) : {};
        return {
          activeLeftTab: LEFT_TABS.includes(v.activeLeftTab as LeftTab) ? (v.activeLeftTab as LeftTab) : 'orders',
          activeRightTab: RIGHT_TABS.includes(v.activeRightTab as RightTab) ? (v.activeRightTab as RightTab) : 'positions',
        };
      },
      save: () => {
        const { activeLeftTab, activeRightTab } = get();
        saveTabs({ activeLeftTab, activeRightTab });
      },
    },
  );
  return {
    settingsOpen: false,
    settingsSection: 'apiKeys',
    logOpen: false,
    symbolsPanelOpen: false,
    searchFocusToken: 0,
    activeLeftTab: 'orders',
    activeRightTab: 'positions',
    hydrated: false,

    openSettings: (section) =>
      set({ settingsOpen: true, settingsSection: isSection(section) ? section : get().settingsSection }),
    closeSettings: () => set({ settingsOpen: false }),
    setSettingsSection: (section) => set({ settingsSection: isSection(section) ? section : 'apiKeys' }),
    toggleLog: () => set({ logOpen: !get().logOpen }),
    openLog: () => set({ logOpen: true }),
    closeLog: () => set({ logOpen: false }),
    toggleSymbolsPanel: () => set({ symbolsPanelOpen: !get().symbolsPanelOpen }),
    closeSymbolsPanel: () => set({ symbolsPanelOpen: false }),
    requestSearchFocus: () => set({ searchFocusToken: get().searchFocusToken + 1 }),
    setActiveLeftTab(tab) {
      const activeLeftTab = LEFT_TABS.includes(tab) ? tab : 'orders';
      life.change(() => ({ activeLeftTab }));
    },
    setActiveRightTab(tab) {
      const activeRightTab = RIGHT_TABS.includes(tab) ? tab : 'positions';
      life.change(() => ({ activeRightTab }));
    },
    async hydrate() {
      if ((await life.load()) === 'failed') console.warn('[ui] no se pudo cargar el estado de la interfaz');
      set({ hydrated: true });
    },
  };
});
