// Account balances pushed by the private stream or the paper engine.
// The holdings store books them (its module adds that call here). The
// paper balances shown in the preferences come only from the simulated
// account: the backend keeps the private stream silent while paper mode is on.
import { accountModeNow, useHoldingsStore } from '../../../domain/holdings/holdingsStore';
import type { AccountBalances } from '../../../domain/holdings/types';
import { usePreferencesStore } from '../../../core/prefs/preferencesStore';
import { PayloadError, objectPayload, type DomainHandlers } from '../events';

function amount(v: unknown): number {
  const n = typeof v === 'number' ? v : typeof v === 'string' && v.trim() !== '' ? Number(v) : NaN;
  return Number.isFinite(n) ? n : 0;
}

export const accountHandlers: DomainHandlers = {
  'ws:account': (payload) => {
    const p = objectPayload(payload);
    if (!Array.isArray(p.balances)) throw new PayloadError('sin balances');
    // A push of the account the preferences now name, while the holdings
    // still hold the other one (a mode switch on its way: the backend pushes
    // the new account before the holdings change over), is not booked into
    // the other account's records; the switch loads the new account whole.
    const holdings = useHoldingsStore.getState();
    if (holdings.accountMode === accountModeNow()) holdings.applyAccountUpdate(p as unknown as AccountBalances);
    if (usePreferencesStore.getState().paperTrading) {
      const map: Record<string, { free: number; locked: number }> = {};
      for (const b of p.balances) {
        if (typeof b !== 'object' || b === null || typeof (b as { asset?: unknown }).asset !== 'string') continue;
        const { asset, free, locked } = b as { asset: string; free: unknown; locked: unknown };
        map[asset] = { free: amount(free), locked: amount(locked) };
      }
      usePreferencesStore.getState().setPaperBalances(map);
    }
  },
};
