// Reconciles the public stream channels the page wants with those it has
// opened. Runs are chained: each starts after the previous one ended.

export const MAX_SUBSCRIPTIONS = 30;

export interface SubscriptionEntry {
  key: string;
  subscribe: string;
  unsubscribe: string;
  args: Record<string, string>;
}

export interface WantedInput {
  selected: string | null;
  interval: string;
  favorites: readonly string[];
  held: readonly string[];
  /** Held pairs for which this holds get no channel (delisted, absent, suspected). */
  excludeHeld: (pair: string) => boolean;
}

const depth = (symbol: string): SubscriptionEntry => ({
  key: `depth:${symbol}`,
  subscribe: 'subscribe_depth',
  unsubscribe: 'unsubscribe_depth',
  args: { symbol },
});
const kline = (symbol: string, interval: string): SubscriptionEntry => ({
  key: `kline:${symbol}:${interval}`,
  subscribe: 'subscribe_kline',
  unsubscribe: 'unsubscribe_kline',
  args: { symbol, interval },
});
const trades = (symbol: string): SubscriptionEntry => ({
  key: `trades:${symbol}`,
  subscribe: 'subscribe_trades',
  unsubscribe: 'unsubscribe_trades',
  args: { symbol },
});
const ticker = (symbol: string): SubscriptionEntry => ({
  key: `ticker:${symbol}`,
  subscribe: 'subscribe_ticker',
  unsubscribe: 'unsubscribe_ticker',
  args: { symbol },
});

/** The channels wanted, in priority order, each key once. */
export function wantedSubscriptions(input: WantedInput): SubscriptionEntry[] {
  const out: SubscriptionEntry[] = [];
  const seen = new Set<string>();
  const add = (e: SubscriptionEntry) => {
    if (seen.has(e.key)) return;
    seen.add(e.key);
    out.push(e);
  };
  if (input.selected) {
    add(depth(input.selected));
    add(kline(input.selected, input.interval));
    add(trades(input.selected));
  }
  const favorites = new Set(input.favorites);
  for (const f of input.favorites) if (f) add(ticker(f));
  for (const h of input.held) {
    if (!h || favorites.has(h) || input.excludeHeld(h)) continue;
    add(ticker(h));
  }
  return out;
}

export interface SyncDeps {
  invoke: (command: string, args: object) => Promise<unknown>;
  wanted: () => SubscriptionEntry[];
  warn: (...parts: unknown[]) => void;
  /** Told before a channel is asked for. */
  opening?: (entry: SubscriptionEntry) => void;
  /** Told when a channel is left, before the backend is asked to close it. */
  closing?: (entry: SubscriptionEntry) => void;
}

export interface SubscriptionSync {
  /** Queues one run and answers when it has finished. */
  run(): Promise<void>;
  /** Keys the page currently holds open (for tests and diagnostics). */
  activeKeys(): string[];
}

export function createSubscriptionSync(deps: SyncDeps): SubscriptionSync {
  const active = new Map<string, SubscriptionEntry>();
  let chain: Promise<void> = Promise.resolve();

  async function once(): Promise<void> {
    const wanted = deps.wanted();
    const wantedKeys = new Set(wanted.map((e) => e.key));
    for (const [key, entry] of [...active]) {
      if (wantedKeys.has(key)) continue;
      active.delete(key);
      deps.closing?.(entry);
      try {
        await deps.invoke(entry.unsubscribe, entry.args);
      } catch (e) {
        deps.warn('[favorites]', `no se pudo desuscribir ${key}`, e);
      }
    }
    const aside: string[] = [];
    for (const entry of wanted) {
      if (active.has(entry.key)) continue;
      if (active.size >= MAX_SUBSCRIPTIONS) {
        aside.push(entry.key);
        continue;
      }
      deps.opening?.(entry);
      try {
        await deps.invoke(entry.subscribe, entry.args);
        active.set(entry.key, entry);
      } catch (e) {
        deps.warn('[favorites]', `no se pudo suscribir ${entry.key}`, e);
      }
    }
    if (aside.length > 0) {
      deps.warn(
        '[favorites]',
        `límite de ${MAX_SUBSCRIPTIONS} suscripciones alcanzado: ${aside.length} sin suscribir ` +
          '(esos favoritos muestran "—" como precio)',
        aside,
      );
    }
  }

  return {
    run() {
      const next = chain.then(once, once);
      chain = next.catch(() => {});
      return next.catch((e) => deps.warn('[favorites]', 'fallo al sincronizar suscripciones', e));
    },
    activeKeys: () => [...active.keys()],
  };
}
