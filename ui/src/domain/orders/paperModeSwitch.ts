// Keeps the backend's paper-mode switch in step with the preferences: once
// the preferences and the holdings are loaded, and after every change of
// `paperTrading` or `paperInitialBalance`, `set_paper_mode` is sent; then the
// account is reloaded (replacing the balances) and so are the open orders,
// so that a mode switch never shows the other mode's orders.
import { useHoldingsStore } from '../holdings/holdingsStore';
import { invoke } from '../../core/bridge/ipc';
import { usePreferencesStore } from '../../core/prefs/preferencesStore';
import { useOrdersStore } from './ordersStore';

let chain: Promise<void> = Promise.resolve();
let last: { enabled: boolean; initialBalance: number } | null = null;

async function apply(enabled: boolean, initialBalance: number): Promise<void> {
  try {
    await invoke('set_paper_mode', { enabled, initialBalance });
  } catch {
    console.warn('[paper] no se pudo cambiar el modo paper');
  }
  await useHoldingsStore.getState().loadInitialAccount({ replace: true, keepStats: true });
  await useOrdersStore.getState().loadOpenOrders({ force: true, dropOnFailure: true });
}

function check(): void {
  const p = usePreferencesStore.getState();
  if (!p.hydrated || !useHoldingsStore.getState().hydrated) return;
  const next = { enabled: p.paperTrading === true, initialBalance: p.paperInitialBalance };
  if (last && last.enabled === next.enabled && last.initialBalance === next.initialBalance) return;
  last = next;
  chain = chain.then(() => apply(next.enabled, next.initialBalance));
}

/** Starts watching; answers the function that stops it. */
export function startPaperModeSwitch(): () => void {
  const offs = [usePreferencesStore.subscribe(check), useHoldingsStore.subscribe(check)];
  check();
  return () => offs.forEach((off) => off());
}

/** Resolves when every queued switch has run (tests). */
export const paperSwitchIdle = () => chain;

export function resetPaperSwitchForTests(): void {
  last = null;
  chain = Promise.resolve();
}
