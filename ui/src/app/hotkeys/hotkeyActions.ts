// What each hotkey does. Actions that reach into stores of other views
// (favourites, prices, positions) go through `hotkeyDeps`, which those views
// fill in when their stores exist; until then those actions do nothing.
import { toast } from 'sonner';
import { t } from '../../core/i18n';
import { logUi } from '../../domain/logs/logStore';
import { orderFormHandle } from '../../core/window/orderFormHandle';
import { useUiStore } from '../../core/window/uiStore';

export type CloseMode = 'market' | 'limit';

export interface HotkeyDeps {
  /** The favourites in their ranked order. */
  rankedFavorites(): string[];
  selectPair(pair: string): void;
  selectedPair(): string | null;
  lastPriceOf(pair: string): number | null;
  /** Sells the whole position of the selected pair; shows its own outcome. */
  closeSelectedPosition(mode: CloseMode): Promise<unknown> | void;
}

export const hotkeyDeps: Partial<HotkeyDeps> = {};

export function setHotkeyDeps(deps: Partial<HotkeyDeps>): void {
  Object.assign(hotkeyDeps, deps);
}

function selectFavorite(n: number): void {
  const favs = hotkeyDeps.rankedFavorites?.() ?? [];
  const pair = favs[n - 1];
  if (pair) hotkeyDeps.selectPair?.(pair);
}

function buyMarket(): void {
  const pair = hotkeyDeps.selectedPair?.() ?? null;
  const price = pair ? (hotkeyDeps.lastPriceOf?.(pair) ?? null) : null;
  if (!pair || price === null || !Number.isFinite(price) || price <= 0) {
    toast.error(t('order.errors.noSymbol'));
    return;
  }
  orderFormHandle()?.buyAtMarket(String(price));
}

function toggleLogPanel(): void {
  useUiStore.getState().toggleLog();
  const open = useUiStore.getState().logOpen;
  logUi(`panel de log ${open ? 'abierto' : 'cerrado'}`, { hotkey: 'logPanel' });
}

function closeModal(): void {
  const ui = useUiStore.getState();
  if (ui.logOpen) ui.closeLog();
  else ui.closeSymbolsPanel();
}

/** The handler of each action id; the chart's own actions have none here. */
export const HOTKEY_HANDLERS: Record<string, () => void> = {
  ...Object.fromEntries(Array.from({ length: 9 }, (_, i) => [`favorite${i + 1}`, () => selectFavorite(i + 1)])),
  buyMarket,
  sellMarket: () => void hotkeyDeps.closeSelectedPosition?.('market'),
  buyLimit: () => orderFormHandle()?.setType('LIMIT'),
  sellLimit: () => void hotkeyDeps.closeSelectedPosition?.('limit'),
  searchPair: () => useUiStore.getState().requestSearchFocus(),
  submitOrder: () => orderFormHandle()?.submit(),
  closeModal,
  logPanel: toggleLogPanel,
};
