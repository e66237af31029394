// The portfolio as the interface keeps it: balances with their cost basis,
// booked fills, closed trades, chart markers and profit statistics, persisted
// under `holdings_state` of "settings.json".
import { create } from 'zustand';
import { invoke } from '../../core/bridge/ipc';
import { logSystem } from '../logs/logStore';
import { usePreferencesStore } from '../../core/prefs/preferencesStore';
import { writeKey } from '../../core/persist/persist';
import { persistQueue } from '../../core/persist/persistQueue';
import { keyLifecycle } from '../../core/persist/storeLifecycle';
import {
  bookFill,
  clearedAccount,
  derivePositions,
  emptyHoldingsData,
  fillsLimitOf,
  fromStored,
  heldPairsOf,
  liveBalancesOf,
  liveResultsOf,
  mergeAccount,
  switchAccountMode,
  switchResultsMode,
  toStored,
  unrealizedOf,
  withLiveBalances,
  withLiveResults,
  type PriceLookup,
} from './holdingsMath';
import type { AccountBalances, AccountMode, Balances, HoldingsData, PositionRow, WsFill } from './types';

export const HOLDINGS_KEY = 'holdings_state';

/** Clock seam for tests. */
export const holdingsClock = { now: () => Date.now() };

/**
 * What the engine needs from the market layer, installed by it once its
 * stores exist: prices, the catalogue's quantity steps, and the hook that
 * re-runs the channel reconciliation when the held pairs may have changed.
 */
export interface HoldingsMarketLinks {
  lastPriceOf: PriceLookup;
  stepOf: (pair: string) => number | undefined | null;
  /** A value that changes whenever the catalogue list changes. */
  catalogueVersion: () => unknown;
  requestSubscriptionSync: () => void;
}

const links: HoldingsMarketLinks = {
  lastPriceOf: () => undefined,
  stepOf: () => undefined,
  catalogueVersion: () => null,
  requestSubscriptionSync: () => {},
};

export function setHoldingsMarketLinks(l: Partial<HoldingsMarketLinks>): void {
  Object.assign(links, l);
}

const warn = (message: string) => console.warn('[holdings]', message);

export interface HoldingsState extends HoldingsData {
  hydrate(): Promise<void>;
  rehydrateAfterPaperReset(): Promise<void>;
  loadInitialAccount(opts?: { replace?: boolean; keepStats?: boolean }): Promise<boolean>;
  clearAccount(opts?: { keepStats?: boolean }): void;
  /** `complete`: the whole account as loaded (not a pushed change). */
  applyAccountUpdate(account: AccountBalances, opts?: { replace?: boolean; complete?: boolean }): void;
  applyFill(fill: WsFill): void;
  clearTradeMarkers(): void;
  forgetAsset(asset: string): void;
}

/** Processed fill ids, oldest first, for the life of the page. */
let processed = new Set<string>();

const saves = persistQueue<Record<string, unknown>>(async (value) => {
  if (!(await writeKey('settings.json', HOLDINGS_KEY, value))) warn('no se pudo guardar el estado de holdings');
}, '[holdings]');

/** Resolves when no save runs or waits (tests). */
export const holdingsSaves = saves;

/** The account the preferences name now. */
export const accountModeNow = (): AccountMode => (usePreferencesStore.getState().paperTrading ? 'paper' : 'live');

export const useHoldingsStore = create<HoldingsState>()((set, get) => {
  // A fill or an account event handled before the stored state is read is
  // applied again over it, so neither the booking nor its fill id is lost.
  const life = keyLifecycle<HoldingsState>(
    { get, set },
    {
      file: 'settings.json',
      key: HOLDINGS_KEY,
      parse: (value) => {
        // Balances stored without their account (or none at all, after a
        // reset) belong to the account in use now.
        const { data, processedFillIds } = fromStored(value, holdingsClock.now(), accountModeNow());
        processed = new Set(processedFillIds);
        return data;
      },
      save: () => saves.push(toStored(get(), processed)),
    },
  );
  const save = () => life.save();

  return {
    ...emptyHoldingsData(holdingsClock.now()),

    async hydrate() {
      if ((await life.load()) === 'failed') {
        console.error('[holdings]', 'no se pudo cargar el estado de holdings');
        set({ hydrated: true, accountMode: accountModeNow() });
        return;
      }
      set({ hydrated: true });
    },

    async rehydrateAfterPaperReset() {
      // The backend removed the whole stored value, but only the simulated
      // account started again: the live account's records (cost basis,
      // realised profit) and the fill ids booked on them are the user's
      // record of real positions and come back from memory. A save queued
      // before the reset may land after the removal; whatever the read finds
      // is older than the reset and is not taken.
      await saves.idle();
      const live = liveBalancesOf(get());
      // The live account's trades, statistics and markers stay too: the
      // reset starts only the simulated account's results again.
      const liveResults = liveResultsOf(get());
      const ids = [...processed];
      await get().hydrate();
      const fresh = fromStored(undefined, holdingsClock.now(), get().accountMode).data;
      set({ ...fresh, fills: [] });
      if (live && Object.keys(live).length > 0) set(withLiveBalances(get(), live));
      if (liveResults) set(withLiveResults(get(), liveResults));
      processed = new Set(ids);
      save();
    },

    async loadInitialAccount(opts = {}) {
      if (opts.replace) {
        // A replacing load follows a mode switch: the other account's
        // records are parked, never merged into this one's cost basis.
        const now = accountModeNow();
        life.change((s) => {
          const switched = { ...switchAccountMode(s, now), ...switchResultsMode(s, now) };
          if (switched.accountMode === s.accountMode) return null;
          // The records that come back are this account's last known ones,
          // possibly days old: until a load answers, nothing shows them as
          // current (the form waits for a balance, the panels mark them).
          return { ...switched, lastAccountUpdate: 0, accountStale: true };
        });
      }
      const mode = get().accountMode;
      let account: AccountBalances;
      try {
        account = await invoke<AccountBalances>('api_get_account');
      } catch {
        // Keep every record (cost basis, realised profit) and mark the
        // balances as possibly outdated; only an answer replaces them.
        warn('no se pudo cargar la cuenta');
        set({ accountStale: true });
        return false;
      }
      // An answer that left before a mode switch belongs to the other account.
      if (get().accountMode !== mode) return false;
      get().applyAccountUpdate(account, { replace: opts.replace === true, complete: true });
      return true;
    },

    clearAccount(opts = {}) {
      const cleared = clearedAccount(opts.keepStats === true, holdingsClock.now());
      life.change(() => cleared);
    },

    applyAccountUpdate(account, opts = {}) {
      const now = holdingsClock.now();
      life.change((s) => {
        const balances = mergeAccount(s.balances, account, opts.replace === true, now);
        // A pushed update may name only the assets that moved: it does not
        // confirm records that came back unconfirmed from a mode switch.
        const unconfirmed = s.accountStale && s.lastAccountUpdate === 0;
        if (unconfirmed && opts.complete !== true && opts.replace !== true) return { balances };
        return { balances, lastAccountUpdate: now, accountStale: false };
      });
      links.requestSubscriptionSync();
    },

    applyFill(fill) {
      const now = holdingsClock.now();
      const fillsLimit = fillsLimitOf(usePreferencesStore.getState().fillsHistorySize);
      // Warned when handled, not again when applied over the stored state.
      let told = false;
      life.change((s) => {
        const out = bookFill(s, fill, {
          now,
          fillsLimit,
          processed,
          warn: (m) => {
            if (told) return;
            warn(m);
            if (m.startsWith('fill de ')) logSystem('warn', m);
          },
        });
        told = true;
        return out;
      });
    },

    clearTradeMarkers() {
      life.change(() => ({ tradeMarkers: [] }));
    },

    forgetAsset(asset) {
      const a = asset.trim().toUpperCase();
      life.change((s) => {
        if (!s.balances[a]) return null;
        const next = { ...s.balances };
        delete next[a];
        return { balances: next };
      });
    },
  };
});

// ---- queries ----------------------------------------------------------------

let heldCache: { balances: Balances; catalogue: unknown; pairs: string[] } | null = null;

/** The USDT pairs of the held assets; recomputed only when balances or catalogue change. */
export function heldPairs(): string[] {
  const balances = useHoldingsStore.getState().balances;
  const catalogue = links.catalogueVersion();
  if (heldCache && heldCache.balances === balances && heldCache.catalogue === catalogue) return heldCache.pairs;
  const pairs = heldPairsOf(balances, links.stepOf);
  heldCache =
    heldCache && heldCache.pairs.join(',') === pairs.join(',')
      ? { balances, catalogue, pairs: heldCache.pairs }
      : { balances, catalogue, pairs };
  return heldCache.pairs;
}

/** 1 for USDT; else the asset's USDT pair price when above 0. */
export function usdtPriceOf(asset: string): number | undefined {
  if (asset === 'USDT') return 1;
  const p = links.lastPriceOf(`${asset}USDT`);
  return p != null && Number.isFinite(p) && p > 0 ? p : undefined;
}

/** Unrealised profit of each held pair's base asset (the favourites bar). */
export function heldPairsUnrealized(): Record<string, number> {
  const balances = useHoldingsStore.getState().balances;
  const out: Record<string, number> = {};
  for (const pair of heldPairs()) {
    const asset = pair.slice(0, -4);
    const v = unrealizedOf(balances, asset, usdtPriceOf(asset));
    out[pair] = Number.isFinite(v) ? v : 0;
  }
  return out;
}

export { derivePositions };
export type { PositionRow };

/** Test seam: empties the store, the processed ids and the links. */
export function resetHoldingsForTests(): void {
  processed = new Set();
  heldCache = null;
  setHoldingsMarketLinks({
    lastPriceOf: () => undefined,
    stepOf: () => undefined,
    catalogueVersion: () => null,
    requestSubscriptionSync: () => {},
  });
  useHoldingsStore.setState(emptyHoldingsData(holdingsClock.now()));
}
