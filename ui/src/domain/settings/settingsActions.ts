// What the backend-facing settings actions do, in order: the command, then
// the reloads of the stores whose keys the command removed. Each reload reads
// its key through the store plug-in, which no longer holds the removed keys
// once the command has answered. A rejected command throws its text and
// reloads nothing.
import { invoke } from '../../core/bridge/ipc';
import { usePreferencesStore } from '../../core/prefs/preferencesStore';
import { clampPaperInitialBalance } from '../../core/prefs/preferences';
import { useHoldingsStore } from '../holdings/holdingsStore';
import { useOrdersStore } from '../orders/ordersStore';
import { useSymbolsStore } from '../market/symbolsStore';
import { useFavoritesStore } from '../market/favoritesStore';
import { useMarketStore } from '../market/marketStore';
import { useDrawingsStore } from '../chart/drawingsStore';
import { useScheduledStore } from '../scheduled/scheduledStore';

/** The top-up of the paper section's add button, in USDT. */
export const PAPER_TOP_UP = 10000;

/** The pair of the order test: the selected pair, else BTCUSDT. */
export function testOrderPair(): string {
  return useFavoritesStore.getState().selectedSymbol || 'BTCUSDT';
}

async function reloadPaperAccount(): Promise<void> {
  usePreferencesStore.getState().resetPaperBalances();
  await useHoldingsStore.getState().rehydrateAfterPaperReset();
  await useHoldingsStore.getState().loadInitialAccount();
}

/**
 * New initial balance: the preference first (the root then sends the paper
 * mode with it), then the backend's balance, a fresh simulated account and
 * the reloads. Answers the clamped amount.
 */
export async function changePaperInitialBalance(typed: number): Promise<number> {
  const amount = usePreferencesStore.getState().setPaperInitialBalance(typed);
  await invoke('set_paper_initial_balance', { amount: clampPaperInitialBalance(amount) });
  await invoke('reset_paper_trading');
  await reloadPaperAccount();
  return amount;
}

export async function resetPaperAccount(): Promise<void> {
  await invoke('reset_paper_trading');
  await reloadPaperAccount();
}

export async function addPaperTopUp(): Promise<void> {
  await invoke('add_paper_balance', { amount: PAPER_TOP_UP });
  await useHoldingsStore.getState().loadInitialAccount();
}

export async function clearSymbols(): Promise<void> {
  await invoke('clear_symbols_cache');
  await useSymbolsStore.getState().loadSymbols({ force: true });
}

export async function clearOrders(): Promise<void> {
  await invoke('clear_orders_history');
  await useOrdersStore.getState().hydrate();
  await useOrdersStore.getState().loadOpenOrders();
}

export async function clearMarkers(): Promise<void> {
  useHoldingsStore.getState().clearTradeMarkers();
}

/** The whole reset: the command, then every affected store in a fixed order, one after another. */
export async function resetEverything(): Promise<void> {
  await invoke('reset_all');
  usePreferencesStore.getState().resetToDefaults();
  await useFavoritesStore.getState().hydrate();
  await useMarketStore.getState().hydrate();
  useMarketStore.getState().clearHistory();
  await useHoldingsStore.getState().hydrate();
  useHoldingsStore.getState().clearTradeMarkers();
  await useOrdersStore.getState().hydrate();
  await useDrawingsStore.getState().hydrate();
  await useSymbolsStore.getState().loadSymbols({ force: true });
  // The reset emptied the backend's scheduled list (finished and "executing"
  // orders, which no event removes): the view must not keep showing them.
  await useScheduledStore.getState().refresh();
}
