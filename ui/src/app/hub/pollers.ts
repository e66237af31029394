// Timers that pull what the pushes do not bring: the account, the symbol
// catalogue and the 24-hour tickers with the trading day's open. Every delay
// carries ± 20 % jitter; all three skip their requests while the window is
// hidden.
import { errorText, invoke } from '../../core/bridge/ipc';
import { suspectedDelisted } from '../../domain/market/delistedStore';
import { useFavoritesStore } from '../../domain/market/favoritesStore';
import { useMarketStore } from '../../domain/market/marketStore';
import { useConnectionStore } from '../../domain/market/connectionStore';
import { heldPairsProvided } from '../../domain/market/providers';
import { dayOpenIsCurrent } from '../../domain/market/queries';
import { useSymbolsStore } from '../../domain/market/symbolsStore';
import { tradingDayUtc8 } from '../../domain/market/tradingDay';
import type { WsTicker } from '../../domain/market/types';
import { usePreferencesStore } from '../../core/prefs/preferencesStore';

export const ACCOUNT_POLL = { base: 120_000, min: 30_000 };
export const CATALOG_POLL = { base: 300_000, min: 30_000 };
export const TICKER_POLL = { base: 10_000, min: 1_000 };
export const TICKER_WORKERS = 5;

/** Seams for tests: randomness and time. */
export const pollerEnv = {
  random: () => Math.random(),
  now: () => Date.now(),
};

/** base ± 20 %, rounded, raised to the minimum. */
export function jitterDelay(base: number, min: number, u = pollerEnv.random()): number {
  return Math.max(min, Math.round(base + base * 0.2 * (2 * u - 1)));
}

export function windowVisible(): boolean {
  return typeof document === 'undefined' || document.visibilityState !== 'hidden';
}

/** Calls `fn` whenever the window becomes visible; answers the removal. */
function onBecameVisible(fn: () => void): () => void {
  if (typeof document === 'undefined') return () => {};
  const listener = () => {
    if (document.visibilityState === 'visible') fn();
  };
  document.addEventListener('visibilitychange', listener);
  return () => document.removeEventListener('visibilitychange', listener);
}

// The holdings store registers its account load; the delisted-pairs check
// registers its handler of failed ticker requests (answers whether it took
// the pair as delisted).
type AccountLoader = () => Promise<unknown>;
type TickerFailureHandler = (pair: string, error: unknown) => boolean | Promise<boolean>;
let accountLoader: AccountLoader | null = null;
let tickerFailureHandler: TickerFailureHandler | null = null;

export function registerAccountLoader(fn: AccountLoader): void {
  accountLoader = fn;
}
export function registerTickerFailureHandler(fn: TickerFailureHandler): void {
  tickerFailureHandler = fn;
}

// --- account -------------------------------------------------------------

const POLLING_STATUSES = new Set(['connected', 'reconnecting', 'disconnected']);

export function accountPollAllowed(): boolean {
  return (
    !usePreferencesStore.getState().paperTrading &&
    POLLING_STATUSES.has(useConnectionStore.getState().private) &&
    windowVisible()
  );
}

function createAccountPoller() {
  let started = false;
  let timer: ReturnType<typeof setTimeout> | null = null;
  const offs: Array<() => void> = [];

  const arm = () => {
    if (timer !== null) clearTimeout(timer);
    timer = setTimeout(() => void poll(), jitterDelay(ACCOUNT_POLL.base, ACCOUNT_POLL.min));
  };

  async function poll(): Promise<void> {
    if (accountPollAllowed() && accountLoader) {
      try {
        await accountLoader();
      } catch (e) {
        console.warn('[accountPoller]', 'no se pudo cargar la cuenta', errorText(e));
      }
    }
    if (started) arm();
  }

  return {
    poll,
    start() {
      if (started) return;
      started = true;
      offs.push(
        useConnectionStore.subscribe((s, prev) => {
          if (s.private !== prev.private && POLLING_STATUSES.has(s.private)) void poll();
        }),
        onBecameVisible(() => void poll()),
      );
      arm();
    },
    dispose() {
      started = false;
      if (timer !== null) clearTimeout(timer);
      offs.splice(0).forEach((f) => f());
    },
  };
}

// --- catalogue -----------------------------------------------------------

function createCatalogPoller() {
  let started = false;
  let timer: ReturnType<typeof setTimeout> | null = null;
  let offVisible = () => {};

  async function tick(): Promise<void> {
    if (windowVisible()) await useSymbolsStore.getState().refreshInBackground();
    if (started) {
      if (timer !== null) clearTimeout(timer);
      timer = setTimeout(() => void tick(), jitterDelay(CATALOG_POLL.base, CATALOG_POLL.min));
    }
  }

  return {
    tick,
    start() {
      if (started) return;
      started = true;
      offVisible = onBecameVisible(() => useSymbolsStore.getState().refreshIfStale(60_000));
      void tick();
    },
    dispose() {
      started = false;
      if (timer !== null) clearTimeout(timer);
      offVisible();
    },
  };
}

// --- tickers -------------------------------------------------------------

/** Favourites, then the selected pair, then held pairs; each once; no suspects. */
export function tickerPairs(): string[] {
  const fav = useFavoritesStore.getState();
  const out: string[] = [];
  const add = (p: string | null | undefined) => {
    if (p && !out.includes(p) && !suspectedDelisted.has(p)) out.push(p);
  };
  fav.favorites.forEach(add);
  add(fav.selectedSymbol);
  heldPairsProvided().forEach(add);
  return out;
}

async function refreshPair(pair: string): Promise<void> {
  const market = useMarketStore.getState;
  try {
    const ticker = await invoke<WsTicker>('api_get_ticker_24h', { symbol: pair });
    market().setTicker24h(pair, ticker);
  } catch (e) {
    let taken = false;
    try {
      taken = tickerFailureHandler ? await tickerFailureHandler(pair, e) : false;
    } catch {
      taken = false;
    }
    if (!taken) console.warn('[tickerPoller]', `no se pudo obtener el ticker de ${pair}`, errorText(e));
    return;
  }
  const day = tradingDayUtc8(pollerEnv.now());
  if (dayOpenIsCurrent(market().dayOpen[pair], pollerEnv.now())) return;
  try {
    const open = await invoke<unknown>('api_get_day_open', { symbol: pair });
    if (typeof open === 'number' && Number.isFinite(open) && open > 0) market().setDayOpen(pair, day, open);
  } catch (e) {
    console.warn('[tickerPoller]', `no se pudo obtener la apertura del día de ${pair}`, errorText(e));
  }
}

/** One pass: up to five workers sharing one cursor over the pairs. */
export async function tickerPass(pairs = tickerPairs()): Promise<void> {
  if (pairs.length === 0) return;
  let cursor = 0;
  const worker = async () => {
    while (cursor < pairs.length) {
      const pair = pairs[cursor++]!;
      await refreshPair(pair);
    }
  };
  await Promise.all(Array.from({ length: Math.min(TICKER_WORKERS, pairs.length) }, worker));
}

function createTickerPoller() {
  let started = false;
  let running = false;
  let timer: ReturnType<typeof setTimeout> | null = null;
  const offs: Array<() => void> = [];
  const hasFavorites = () => useFavoritesStore.getState().favorites.length > 0;

  async function tick(): Promise<void> {
    running = true;
    try {
      if (windowVisible()) await tickerPass();
    } finally {
      running = false;
    }
    if (started && hasFavorites()) {
      if (timer !== null) clearTimeout(timer);
      timer = setTimeout(() => {
        timer = null;
        void tick();
      }, jitterDelay(TICKER_POLL.base, TICKER_POLL.min));
    }
  }

  const kick = () => {
    if (started && hasFavorites() && !running && timer === null) void tick();
  };

  const favoritesCheck = () => {
    if (!hasFavorites()) {
      if (timer !== null) clearTimeout(timer);
      timer = null;
    } else kick();
  };

  return {
    tick,
    start() {
      if (started) return;
      started = true;
      offs.push(useFavoritesStore.subscribe(favoritesCheck), onBecameVisible(kick));
      favoritesCheck();
    },
    dispose() {
      started = false;
      if (timer !== null) clearTimeout(timer);
      timer = null;
      offs.splice(0).forEach((f) => f());
    },
  };
}

export const accountPoller = createAccountPoller();
export const catalogPoller = createCatalogPoller();
export const tickerPoller = createTickerPoller();

/** Test seam: fresh pollers (each starts once per instance). */
export const createPollersForTests = () => ({
  account: createAccountPoller(),
  catalog: createCatalogPoller(),
  ticker: createTickerPoller(),
});
