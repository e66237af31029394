// The interface's start-up: listeners first, then the stores loaded one after
// the other in a fixed order (each step awaited, each catching its own
// failure), and the pollers started without waiting for that chain.
//
// Owners add their steps at the marked places, keeping the order:
//   preferences → market → favorites → holdings (+ loadInitialAccount)
//   → orders (+ loadOpenOrders) → scheduled → alerts → drawings → notes
//   → ui → logs → delisted start-up run
import { useAlertsStore } from '../domain/alerts/alertsStore';
import { installCrossingWatcher } from '../domain/chart/crossingWatcher';
import { useDrawingsStore } from '../domain/chart/drawingsStore';
import { useNotesStore } from '../domain/chart/notesStore';
import { useHoldingsStore } from '../domain/holdings/holdingsStore';
import { accountPoller, catalogPoller, registerAccountLoader, registerTickerFailureHandler, tickerPoller } from './hub/pollers';
import { registerQuonEvents } from './hub/quonEvents';
import { delistCheck } from '../domain/delisted/delistWiring';
import { useLogStore } from '../domain/logs/logStore';
import { useFavoritesStore } from '../domain/market/favoritesStore';
import { useMarketStore } from '../domain/market/marketStore';
import { isDelistedOrAbsent } from '../domain/market/pairStatus';
import { installStatusFeed } from '../domain/market/statusFeed';
import { syncOnHeldPairsChange } from '../domain/market/subscriptions';
import { useOrdersStore } from '../domain/orders/ordersStore';
import { startPaperModeSwitch } from '../domain/orders/paperModeSwitch';
import { useScheduledStore } from '../domain/scheduled/scheduledStore';
import { pairFilter } from '../domain/orders/tradingWiring';
import { usePreferencesStore } from '../core/prefs/preferencesStore';
import { useUiStore } from '../core/window/uiStore';

export interface Step {
  name: string;
  run: () => unknown;
}

/** Listeners installed before any store loads (events hub, line-crossing watcher). */
export const LISTENERS: Step[] = [
  // events hub:
  { name: 'events hub', run: () => registerQuonEvents() },
  { name: 'status feed', run: () => installStatusFeed() },
  {
    name: 'held pairs channels',
    run: () => {
      pairFilter.isDelistedOrAbsent = isDelistedOrAbsent;
      return syncOnHeldPairsChange((cb) => useHoldingsStore.subscribe(cb));
    },
  },
  // alert-line crossing watcher:
  { name: 'line-crossing watcher', run: () => installCrossingWatcher() },
];

/** The loading chain, in order. */
export const LOAD_CHAIN: Step[] = [
  { name: 'preferences', run: () => usePreferencesStore.getState().hydrate() },
  // market:
  { name: 'market', run: () => useMarketStore.getState().hydrate() },
  // favorites:
  { name: 'favorites', run: () => useFavoritesStore.getState().hydrate() },
  // holdings, then loadInitialAccount:
  { name: 'holdings', run: () => useHoldingsStore.getState().hydrate() },
  { name: 'account', run: () => useHoldingsStore.getState().loadInitialAccount() },
  // orders, then loadOpenOrders:
  { name: 'orders', run: () => useOrdersStore.getState().hydrate() },
  { name: 'openOrders', run: () => useOrdersStore.getState().loadOpenOrders() },
  // scheduled:
  { name: 'scheduled', run: () => useScheduledStore.getState().hydrate() },
  // alerts:
  { name: 'alerts', run: () => useAlertsStore.getState().hydrate() },
  // drawings:
  { name: 'drawings', run: () => useDrawingsStore.getState().hydrate() },
  // notes:
  { name: 'notes', run: () => useNotesStore.getState().hydrate() },
  { name: 'ui', run: () => useUiStore.getState().hydrate() },
  { name: 'logs', run: () => useLogStore.getState().hydrate() },
  // delisted start-up run:
  { name: 'delisted', run: () => delistCheck().bootstrap() },
];

/** Started at once, without waiting for the chain (pollers, daily delisted check). */
export const BACKGROUND: Step[] = [
  // paper-mode switch (waits for preferences and holdings to load):
  { name: 'paperModeSwitch', run: startPaperModeSwitch },
  // ticker poller:
  { name: 'ticker poller', run: () => tickerPoller.start() },
  // catalogue poller:
  { name: 'catalogue poller', run: () => catalogPoller.start() },
  // account poller:
  {
    name: 'account poller',
    run: () => {
      registerAccountLoader(() => useHoldingsStore.getState().loadInitialAccount());
      accountPoller.start();
    },
  },
  // daily delisted check:
  {
    name: 'delisted daily',
    run: () => {
      registerTickerFailureHandler((pair, failure) => delistCheck().live(pair, failure));
      const stopDaily = delistCheck().startDaily();
      const stopWatch = delistCheck().watchSuspected();
      return () => {
        stopDaily();
        stopWatch();
      };
    },
  },
];

/** Teardown functions answered by listener and background steps. */
type Cleanup = () => void;

async function runChain(steps: Step[]): Promise<void> {
  for (const step of steps) {
    try {
      await step.run();
    } catch (reason) {
      console.warn(`[startup] falló la carga de ${step.name}`, reason);
    }
  }
}

let started: Promise<void> | null = null;
const cleanups: Cleanup[] = [];

/**
 * Runs the start-up once per page (React's strict mode mounts twice). Answers
 * the promise of the loading chain.
 */
export function startInterface(extraListeners: Step[] = []): Promise<void> {
  if (started) return started;
  for (const step of [...LISTENERS, ...extraListeners]) {
    try {
      const off = step.run();
      if (typeof off === 'function') cleanups.push(off as Cleanup);
    } catch (reason) {
      console.warn(`[startup] no se pudo instalar ${step.name}`, reason);
    }
  }
  started = runChain(LOAD_CHAIN);
  for (const step of BACKGROUND) {
    try {
      const off = step.run();
      if (typeof off === 'function') cleanups.push(off as Cleanup);
    } catch (reason) {
      console.warn(`[startup] no se pudo arrancar ${step.name}`, reason);
    }
  }
  return started;
}

/** Test seam: forgets that the start-up ran and removes its listeners. */
export function resetStartupForTests(): void {
  while (cleanups.length) cleanups.pop()!();
  started = null;
}
