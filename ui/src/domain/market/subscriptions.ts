// The page's one channel reconciler, wired to the stores it reads.
import { invoke } from '../../core/bridge/ipc';
import { useDelistedStore, suspectedDelisted } from './delistedStore';
import { setChannelReconciler, useFavoritesStore } from './favoritesStore';
import { channelClosed, channelOpening, useMarketStore } from './marketStore';
import type { DataChannel } from './marketPushes';
import { heldPairsProvided } from './providers';
import { isDelistedOrAbsentIn } from './queries';
import { createSubscriptionSync, wantedSubscriptions } from './subscriptionSync';
import { useSymbolsStore } from './symbolsStore';

// The channels whose data the market store keeps (the candles have their own life).
function dataChannelOf(key: string): DataChannel | null {
  const kind = key.slice(0, key.indexOf(':'));
  return kind === 'depth' || kind === 'trades' || kind === 'ticker' ? kind : null;
}

const sync = createSubscriptionSync({
  invoke: (command, args) => invoke(command, args),
  wanted: () => {
    const fav = useFavoritesStore.getState();
    const delisted = useDelistedStore.getState().delisted;
    const catalogue = useSymbolsStore.getState();
    return wantedSubscriptions({
      selected: fav.selectedSymbol,
      interval: useMarketStore.getState().klineInterval,
      favorites: fav.favorites,
      held: heldPairsProvided(),
      excludeHeld: (p) => isDelistedOrAbsentIn(delisted, catalogue, p) || suspectedDelisted.has(p),
    });
  },
  warn: (...parts) => console.warn(...parts),
  opening: (e) => {
    const kind = dataChannelOf(e.key);
    if (kind) channelOpening(kind, e.args.symbol!);
  },
  closing: (e) => {
    const kind = dataChannelOf(e.key);
    if (kind) channelClosed(kind, e.args.symbol!);
  },
});

/** Queues one reconciliation run and answers when it has finished. */
export function subscriptionSync(): Promise<void> {
  return sync.run();
}

setChannelReconciler(subscriptionSync);

/** Keys of the channels the page holds open. */
export function activeSubscriptionKeys(): string[] {
  return sync.activeKeys();
}

let intervalWatch: (() => void) | null = null;

/** Every change of the chart interval reconciles the channels. */
export function watchIntervalForSubscriptions(): () => void {
  intervalWatch ??= useMarketStore.subscribe((s, prev) => {
    if (s.klineInterval !== prev.klineInterval) void subscriptionSync();
  });
  return intervalWatch;
}
watchIntervalForSubscriptions();

/**
 * Reconciles whenever the held pairs change. `subscribe` is the holdings
 * store's change subscription (account updates may change the held pairs).
 */
export function syncOnHeldPairsChange(subscribe: (cb: () => void) => () => void): () => void {
  let last = heldPairsProvided().join(',');
  return subscribe(() => {
    const now = heldPairsProvided().join(',');
    if (now === last) return;
    last = now;
    void subscriptionSync();
  });
}
