// Binds the delisted-pairs check to the interface's stores, toasts, log,
// notifications and the stored memory of the two-loads rule.
import { toast } from 'sonner';
import { useAlertsStore } from '../alerts/alertsStore';
import { heldPairs } from '../holdings/holdingsStore';
import { t } from '../../core/i18n';
import { logSystem } from '../logs/logStore';
import { suspectedDelisted, useDelistedStore } from '../market/delistedStore';
import { useFavoritesStore } from '../market/favoritesStore';
import { useSymbolsStore } from '../market/symbolsStore';
import { notifyNative } from '../notify/notifyNative';
import { useOrdersStore } from '../orders/ordersStore';
import { useScheduledStore } from '../scheduled/scheduledStore';
import { type DelistCheck, type DelistDeps, createDelistCheck } from './delistCheck';
import { normalizeSightings } from './delistLogic';

export const delistClock = { now: () => Date.now() };

export function storeDeps(): DelistDeps {
  return {
    now: () => delistClock.now(),
    t: (key, vars) => t(key, vars ?? {}) as string,
    catalogue: () => {
      const s = useSymbolsStore.getState();
      return { symbols: s.allSymbols, loaded: s.loaded, lastFetch: s.lastFetch };
    },
    refreshCatalogue: () => useSymbolsStore.getState().refreshInBackground(),
    loadCatalogue: () => useSymbolsStore.getState().loadSymbols(),
    onCatalogueRefreshed: (listener) =>
      useSymbolsStore.subscribe((s, prev) => {
        if (s.lastFetch !== prev.lastFetch && s.lastFetch > 0) listener();
      }),
    favorites: () => useFavoritesStore.getState().favorites,
    selected: () => useFavoritesStore.getState().selectedSymbol,
    heldPairs: () => heldPairs(),
    openOrders: () => useOrdersStore.getState().openOrders,
    pendingScheduled: () =>
      useScheduledStore
        .getState()
        .orders.filter((o) => o.status === 'pending')
        .map((o) => ({ id: o.id, symbol: String(o.symbol) })),
    activeAlerts: () =>
      useAlertsStore
        .getState()
        .alerts.filter((a) => a.active)
        .map((a) => ({ id: a.id, symbol: a.symbol })),
    register: () => useDelistedStore.getState().delisted,
    hydrateRegister: () => useDelistedStore.getState().hydrate(),
    clearOld: (now) => void useDelistedStore.getState().clearOld(now),
    markDelisted: (pair, reason, action) => useDelistedStore.getState().markDelisted(pair, reason, action),
    markNotified: (pair) => useDelistedStore.getState().markNotified(pair),
    clearSymbol: (pair) => useDelistedStore.getState().clearSymbol(pair),
    suspected: suspectedDelisted,
    removeFavorite: (pair) => useFavoritesStore.getState().removeFavorite(pair),
    setSelected: (pair) => useFavoritesStore.getState().setSelected(pair),
    cancelOrder: (o) => useOrdersStore.getState().cancelOrder(o.symbol, o.orderId),
    reloadOpenOrders: () => useOrdersStore.getState().loadOpenOrders(),
    cancelScheduled: async (id) => {
      if (!(await useScheduledStore.getState().cancel(id))) {
        // The store has shown its own failure; the order stays as the backend has it.
        console.warn('[delistCheck]', `la programada ${id} no se pudo cancelar`);
      }
    },
    markScheduledCancelled: (id) => {
      const o = useScheduledStore.getState().orders.find((x) => x.id === id);
      if (o) useScheduledStore.getState().applyUpdate({ ...o, status: 'cancelled' });
    },
    removeAlert: (id) => useAlertsStore.getState().remove(id),
    toastWarning: (title, description, duration) => void toast.warning(title, { description, duration }),
    toastSuccess: (title, description, duration) => void toast.success(title, { description, duration }),
    logSystem: (level, message, meta) => void logSystem(level, message, meta),
    notify: (title, body) => void notifyNative('system', title, body),
    warn: (...args) => console.warn(...args),
    // First sightings live in the register's stored record (`sightings`), so
    // they go with it: a reset forgets both, and a failed read of the record
    // blocks both from being saved over.
    ensureRegister: async () => {
      if (!useDelistedStore.getState().hydrated) await useDelistedStore.getState().hydrate();
    },
    loadSightings: async () => {
      const v = useDelistedStore.getState().sightings;
      return v === null || v === undefined ? null : normalizeSightings(v);
    },
    saveSightings: async (s) => useDelistedStore.getState().setSightings(s),
  };
}

let instance: DelistCheck | null = null;

export function delistCheck(): DelistCheck {
  instance ??= createDelistCheck(storeDeps());
  return instance;
}

/** Test seam. */
export function resetDelistCheckForTests(): void {
  instance = null;
}
