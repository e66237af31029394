import { describe, expect, it } from 'vitest';
import { createSubscriptionSync, wantedSubscriptions, type WantedInput } from './subscriptionSync';

function setup(initial: Partial<WantedInput> = {}, fail: (cmd: string, args: object) => boolean = () => false) {
  const state: WantedInput = { selected: null, interval: 'Min1', favorites: [], held: [], excludeHeld: () => false, ...initial };
  const calls: string[] = [];
  const warnings: unknown[][] = [];
  let inFlight = 0;
  let maxInFlight = 0;
  const sync = createSubscriptionSync({
    invoke: async (cmd, args) => {
      inFlight++;
      maxInFlight = Math.max(maxInFlight, inFlight);
      await new Promise((r) => setTimeout(r, 0));
      inFlight--;
      const a = args as Record<string, string>;
      calls.push(`${cmd} ${a.symbol}${a.interval ? ' ' + a.interval : ''}`);
      if (fail(cmd, args)) throw 'rechazado';
    },
    wanted: () => wantedSubscriptions(state),
    warn: (...parts) => warnings.push(parts),
  });
  return { state, calls, warnings, sync, maxInFlight: () => maxInFlight };
}

const favs = (n: number) => Array.from({ length: n }, (_, i) => `C${i}USDT`);

describe('subscriptionSync', () => {
  it('a selected pair and 40 favourites: 3 + 27 channels and one warning', async () => {
    const t = setup({ selected: 'BTCUSDT', favorites: favs(40) });
    await t.sync.run();
    expect(t.calls.slice(0, 3)).toEqual(['subscribe_depth BTCUSDT', 'subscribe_kline BTCUSDT Min1', 'subscribe_trades BTCUSDT']);
    expect(t.calls).toHaveLength(30);
    expect(t.calls.at(-1)).toBe('subscribe_ticker C26USDT');
    expect(t.warnings).toHaveLength(1);
    expect(String(t.warnings[0]![1])).toContain('límite de 30 suscripciones alcanzado: 13 sin suscribir');
    expect(t.warnings[0]![2]).toHaveLength(13);

    // Removing favourites lets the next run subscribe the ones set aside.
    t.calls.length = 0;
    t.state.favorites = favs(40).slice(5);
    await t.sync.run();
    expect(t.calls.filter((c) => c.startsWith('unsubscribe'))).toHaveLength(5);
    expect(t.calls.filter((c) => c.startsWith('subscribe'))).toEqual(
      ['C27USDT', 'C28USDT', 'C29USDT', 'C30USDT', 'C31USDT'].map((s) => `subscribe_ticker ${s}`),
    );
    expect(t.warnings).toHaveLength(2);
  });

  it('an interval change swaps only the candle channel', async () => {
    const t = setup({ selected: 'ETHUSDT', favorites: ['BTCUSDT'] });
    await t.sync.run();
    t.calls.length = 0;
    t.state.interval = 'Min5';
    await t.sync.run();
    expect(t.calls).toEqual(['unsubscribe_kline ETHUSDT Min1', 'subscribe_kline ETHUSDT Min5']);
  });

  it('held pairs: one channel when also a favourite, none when excluded, the selected pair has none of its own', async () => {
    const t = setup({
      selected: 'ETHUSDT',
      favorites: ['BTCUSDT'],
      held: ['BTCUSDT', 'SOLUSDT', 'GONEUSDT', 'ETHUSDT'],
      excludeHeld: (p) => p === 'GONEUSDT',
    });
    await t.sync.run();
    const tickers = t.calls.filter((c) => c.startsWith('subscribe_ticker'));
    expect(tickers).toEqual(['subscribe_ticker BTCUSDT', 'subscribe_ticker SOLUSDT', 'subscribe_ticker ETHUSDT']);
  });

  it('a failed subscribe is retried by the next run; a failed unsubscribe is not repeated', async () => {
    let failing = true;
    const t = setup({ favorites: ['BTCUSDT'] }, () => failing);
    await t.sync.run();
    expect(t.sync.activeKeys()).toEqual([]);
    failing = false;
    await t.sync.run();
    expect(t.sync.activeKeys()).toEqual(['ticker:BTCUSDT']);
    failing = true;
    t.state.favorites = [];
    await t.sync.run();
    await t.sync.run();
    expect(t.calls.filter((c) => c.startsWith('unsubscribe'))).toHaveLength(1);
    expect(t.sync.activeKeys()).toEqual([]);
  });

  it('overlapping runs are serialised: a run started mid-run waits and then reconciles the new state', async () => {
    const t = setup({ favorites: ['AUSDT', 'BUSDT'] });
    const first = t.sync.run();
    await new Promise((r) => setTimeout(r, 0)); // the first run is now awaiting its first command
    t.state.favorites = ['BUSDT', 'CUSDT'];
    const second = t.sync.run();
    await Promise.all([first, second]);
    expect(t.maxInFlight()).toBe(1);
    expect(t.calls).toEqual([
      'subscribe_ticker AUSDT',
      'subscribe_ticker BUSDT',
      'unsubscribe_ticker AUSDT',
      'subscribe_ticker CUSDT',
    ]);
  });
});
