// The user's favourite pairs (in the user's order) and the selected pair,
// stored under `favorites_state`. Changes reconcile the stream channels.
import { create } from 'zustand';
import { writeKey } from '../../core/persist/persist';
import { keyLifecycle } from '../../core/persist/storeLifecycle';
import { normalizePair } from './types';

export interface FavoritesState {
  favorites: string[];
  selectedSymbol: string | null;
  hydrated: boolean;
  hydrate(): Promise<void>;
  addFavorite(pair: string): void;
  removeFavorite(pair: string): void;
  reorder(from: number, to: number): void;
  setSelected(pair: string | null): void;
}

/** Text entries normalised, empties and duplicates dropped (first kept). */
export function normalizeFavorites(v: unknown): string[] {
  if (!Array.isArray(v)) return [];
  const out: string[] = [];
  for (const x of v) {
    const p = normalizePair(x);
    if (p && !out.includes(p)) out.push(p);
  }
  return out;
}

// The stream channels' reconciler (the subscriptions module) reads this store,
// so it registers itself here rather than being imported by it.
let reconcileChannels: () => Promise<void> = () => Promise.resolve();

/** Sets what runs after a change of the favourites or the selected pair. */
export function setChannelReconciler(run: () => Promise<void>): void {
  reconcileChannels = run;
}

export const useFavoritesStore = create<FavoritesState>()((set, get) => {
  const life = keyLifecycle<FavoritesState>(
    { get, set },
    {
      file: 'settings.json',
      key: 'favorites_state',
      parse: (value) => {
        const v = typeof value === 'object' && value !== null ? (value as Record<string, unknown>) : {};
        const sel = normalizePair(v.selectedSymbol);
        return { favorites: normalizeFavorites(v.favorites), selectedSymbol: sel || null };
      },
      save: () => {
        const { favorites, selectedSymbol } = get();
        void writeKey('settings.json', 'favorites_state', { favorites, selectedSymbol }).then((ok) => {
          if (!ok) console.error('[favorites]', 'no se pudo guardar el estado de favoritos');
        });
      },
    },
  );
  return {
    favorites: [],
    selectedSymbol: null,
    hydrated: false,

    async hydrate() {
      if ((await life.load()) === 'failed') console.error('[favorites]', 'no se pudo cargar el estado de favoritos');
      set({ hydrated: true });
      await reconcileChannels();
    },

    addFavorite(pair) {
      const p = normalizePair(pair);
      if (!p || get().favorites.includes(p)) return;
      life.change((s) => (s.favorites.includes(p) ? null : { favorites: [...s.favorites, p] }));
      void reconcileChannels();
    },
    removeFavorite(pair) {
      const p = normalizePair(pair);
      if (!get().favorites.includes(p)) return;
      life.change((s) => ({ favorites: s.favorites.filter((f) => f !== p) }));
      void reconcileChannels();
    },
    reorder(from, to) {
      const list = get().favorites;
      const ok = (i: number) => Number.isInteger(i) && i >= 0 && i < list.length;
      if (!ok(from) || !ok(to) || from === to) return;
      // Moved by name, onto the place of the pair it was dropped on: a change
      // replayed over a list read later must not replace that list.
      const moved = list[from]!;
      const target = list[to]!;
      life.change((s) => {
        const i = s.favorites.indexOf(moved);
        const j = s.favorites.indexOf(target);
        if (i < 0 || j < 0 || i === j) return null;
        const next = [...s.favorites];
        next.splice(i, 1);
        next.splice(j, 0, moved);
        return { favorites: next };
      });
    },
    setSelected(pair) {
      const p = pair === null ? null : normalizePair(pair) || null;
      if (p === get().selectedSymbol) return;
      life.change(() => ({ selectedSymbol: p }));
      void reconcileChannels();
    },
  };
});
