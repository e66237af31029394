// Connects the trading stores to the market layer: the providers that the
// channel reconciliation and the favourites bar read (held pairs, open-order
// pairs, scheduled pairs and their per-pair figures).
import { heldPairs, heldPairsUnrealized } from '../holdings/holdingsStore';
import { registerFigureProvider, registerListProvider } from '../market/providers';
import { pendingPerPair, scheduledPairs } from '../scheduled/scheduledLogic';
import { useScheduledStore } from '../scheduled/scheduledStore';
import { openOrderPairs, useOrdersStore } from './ordersStore';

/** Whether a pair is delisted or missing from a loaded catalogue (installed by the market layer). */
export const pairFilter = { isDelistedOrAbsent: (_pair: string): boolean => false };

let wired = false;

export function wireTradingProviders(): void {
  if (wired) return;
  wired = true;
  registerListProvider('held', heldPairs);
  registerFigureProvider('unrealizedPnl', (pair) => heldPairsUnrealized()[pair] ?? null);
  registerListProvider('openOrders', () => openOrderPairs(pairFilter.isDelistedOrAbsent));
  registerFigureProvider('openOrderCount', (pair) => {
    if (pairFilter.isDelistedOrAbsent(pair)) return 0;
    return useOrdersStore.getState().openOrders.filter((o) => o.symbol === pair).length;
  });
  registerListProvider('scheduled', () => scheduledPairs(useScheduledStore.getState().orders));
  registerFigureProvider('scheduledCount', (pair) => pendingPerPair(useScheduledStore.getState().orders)[pair] ?? 0);
}

wireTradingProviders();
