// Connects the trading stores to the market layer: the providers that the
// channel reconciliation and the favourites bar read (held pairs, open-order
// pairs, scheduled pairs and their per-pair figures).
import { heldPairs, heldPairsUnrealized, setHoldingsMarketLinks } from '../holdings/holdingsStore';
import { useFavoritesStore } from '../market/favoritesStore';
import { baseStep } from '../market/format';
import { lastPriceOf } from '../market/marketStore';
import { symbolInfoOf, useSymbolsStore } from '../market/symbolsStore';
import { setScheduledFavoriteLinks } from '../scheduled/scheduledStore';
import { registerFigureProvider, registerListProvider } from '../market/providers';
import { pendingPerPair, scheduledPairs } from '../scheduled/scheduledLogic';
import { useScheduledStore } from '../scheduled/scheduledStore';
import { openOrderPairs, setOrdersMarketLinks, useOrdersStore } from './ordersStore';

/** Whether a pair is delisted or missing from a loaded catalogue (installed by the market layer). */
export const pairFilter = { isDelistedOrAbsent: (_pair: string): boolean => false };

let wired = false;

export function wireTradingProviders(): void {
  if (wired) return;
  wired = true;
  setHoldingsMarketLinks({
    lastPriceOf,
    stepOf: (pair) => {
      const info = symbolInfoOf(pair);
      return info ? baseStep(info) : undefined;
    },
    catalogueVersion: () => useSymbolsStore.getState().allSymbols,
  });
  setOrdersMarketLinks({ favorites: () => useFavoritesStore.getState().favorites });
  setScheduledFavoriteLinks({
    isFavorite: (pair) => useFavoritesStore.getState().favorites.includes(pair.trim().toUpperCase()),
    addFavorite: (pair) => useFavoritesStore.getState().addFavorite(pair),
  });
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
