import { describe, expect, it } from 'vitest';
import { settle } from '../../core/test/storeFake';
import { resetSymbolsStoreForTests, useSymbolsStore } from '../market/symbolsStore';
import { storeDeps } from './delistWiring';
import { type DelistDeps, type RegisterEntry, createDelistCheck } from './delistCheck';
import {
  CONFIRM_GAP_MS,
  actionForUses,
  applySightings,
  collectUses,
  findCandidates,
  isDue,
  isNotTradedFailure,
  normalizeSightings,
} from './delistLogic';

describe('action priority', () => {
  it.each([
    [['favorite', 'alert', 'schedule', 'order', 'position'], 'positionAlert'],
    [['favorite', 'order'], 'orderCancelled'],
    [['alert', 'schedule'], 'scheduleCancelled'],
    [['favorite', 'alert'], 'alertDeactivated'],
    [['favorite'], 'favoriteRemoved'],
    [[], 'favoriteRemoved'],
  ] as const)('%j → %s', (uses, action) => {
    expect(actionForUses(uses)).toBe(action);
  });

  it('collects each use once; the selected pair counts as a favourite', () => {
    const m = collectUses({
      favorites: ['btcusdt', 'ETHUSDT'],
      selected: ' xyzusdt ',
      held: ['BTCUSDT'],
      orderPairs: ['BTCUSDT', 'BTCUSDT'],
      schedulePairs: [],
      alertPairs: ['ETHUSDT'],
    });
    expect(Object.fromEntries(m)).toEqual({
      BTCUSDT: ['favorite', 'position', 'order'],
      ETHUSDT: ['favorite', 'alert'],
      XYZUSDT: ['favorite'],
    });
  });
});

describe('due rule and live markers', () => {
  const day = 86400000;
  it.each([
    [undefined, true],
    [{ detectedAt: 1_000_000 - day }, true],
    [{ detectedAt: 1_000_000 - day + 1 }, false],
    [{ detectedAt: 1_000_000 - 2 * 3600000 }, false],
  ])('%j → %s', (entry, due) => {
    expect(isDue(entry, 1_000_000)).toBe(due);
  });

  it.each([
    ['Invalid Symbol (código -1121)', true],
    [new Error('INVALID SYMBOL'), true],
    ['error -1121', true],
    ['El par FOO no está habilitado en Quon', true],
    ['FOOUSDT no existe en el catálogo', true],
    ['símbolo con formato inválido: foo', true],
    [{ message: 'invalid symbol' }, true],
    ['timeout', false],
    [42, false],
  ])('%j → %s', (failure, delisted) => {
    expect(isNotTradedFailure(failure)).toBe(delisted);
  });
});

describe('candidates and the two-loads rule', () => {
  it('keeps pairs missing or not status "1", plus given pairs, sorted', () => {
    const uses = new Map([
      ['BTCUSDT', ['favorite' as const]],
      ['OLDUSDT', ['position' as const]],
      ['HALTUSDT', ['order' as const]],
      // Quoted in another asset: outside the catalogue, never a candidate.
      ['BTCUSDC', ['order' as const]],
      ['ETHBTC', ['position' as const]],
    ]);
    const cat = [
      { symbol: 'BTCUSDT', status: '1' },
      { symbol: 'HALTUSDT', status: '2' },
      { symbol: 'ETHUSDT', status: '1' },
    ];
    expect(findCandidates(uses, cat, [' goneusdt', 'ETHUSDT', 'usdcbtc', 'USDT'])).toEqual(['GONEUSDT', 'HALTUSDT', 'OLDUSDT']);
  });

  const h = CONFIRM_GAP_MS;
  it.each([
    // previous first sighting, catalogue time → confirmed?
    [undefined, 10 * h, false],
    [9 * h, 10 * h - 1, false],
    [9 * h, 10 * h, true],
    [10 * h, 10 * h, false], // same load seen twice
  ])('seen at %s, load at %d → confirmed %s', (seen, at, want) => {
    const firstMissing: Record<string, number> = seen === undefined ? {} : { AUSDT: seen };
    const prev = { firstMissing, lastGoodCount: 100 };
    const out = applySightings(prev, ['AUSDT'], at, 100);
    expect(out.confirmed).toEqual(want ? ['AUSDT'] : []);
    expect(out.next.firstMissing.AUSDT).toBe(seen ?? at);
  });

  it('forgets pairs that came back; a catalogue under half the last good one confirms nothing', () => {
    const prev = { firstMissing: { AUSDT: 0 + 1, BUSDT: 1 }, lastGoodCount: 100 };
    const ok = applySightings(prev, ['AUSDT'], 2 * h, 60);
    expect(ok.next).toEqual({ firstMissing: { AUSDT: 1 }, lastGoodCount: 60 });
    const shrunk = applySightings(prev, ['AUSDT'], 2 * h, 49);
    expect(shrunk).toEqual({ shrunk: true, confirmed: [], next: prev });
    expect(applySightings(prev, ['AUSDT'], 2 * h, 50).shrunk).toBe(false);
  });

  it('reads a stored value leniently', () => {
    expect(normalizeSightings({ firstMissing: { ' ausdt ': 5, b: 'x', c: -1 }, lastGoodCount: 12.7 })).toEqual({
      firstMissing: { AUSDT: 5 },
      lastGoodCount: 12,
    });
    expect(normalizeSightings(null)).toEqual({ firstMissing: {}, lastGoodCount: 0 });
  });
});

// A small world of fake stores for the check's flow.
function world(opts: {
  now: number;
  catalogue: string[];
  favorites?: string[];
  selected?: string | null;
  held?: string[];
  orders?: Array<{ symbol: string; orderId: string }>;
  scheduled?: Array<{ id: string; symbol: string }>;
  alerts?: Array<{ id: string; symbol: string }>;
  register?: Record<string, RegisterEntry>;
  sightings?: { firstMissing: Record<string, number>; lastGoodCount: number } | null;
  cancelFails?: boolean;
  refreshOk?: boolean;
}) {
  const log: string[] = [];
  const state = {
    favorites: [...(opts.favorites ?? [])],
    selected: opts.selected ?? null,
    orders: [...(opts.orders ?? [])],
    scheduled: [...(opts.scheduled ?? [])],
    alerts: [...(opts.alerts ?? [])],
    register: { ...(opts.register ?? {}) } as Record<string, RegisterEntry>,
    sightings: opts.sightings ?? null,
  };
  const cat = opts.catalogue.map((symbol) => ({ symbol, status: '1' }));
  // The clock and the catalogue's time move together: each refresh is a new load.
  const clock = { now: opts.now };
  const catalogueListeners = new Set<() => void>();
  const deps: DelistDeps = {
    now: () => clock.now,
    t: (k, v) => (v ? `${k} ${JSON.stringify(v)}` : k),
    catalogue: () => ({ symbols: cat, loaded: true, lastFetch: clock.now }),
    refreshCatalogue: async () => opts.refreshOk ?? true,
    loadCatalogue: async () => {},
    onCatalogueRefreshed: (listener) => {
      catalogueListeners.add(listener);
      return () => catalogueListeners.delete(listener);
    },
    favorites: () => state.favorites,
    selected: () => state.selected,
    heldPairs: () => opts.held ?? [],
    openOrders: () => state.orders,
    pendingScheduled: () => state.scheduled,
    activeAlerts: () => state.alerts,
    register: () => state.register,
    hydrateRegister: async () => {},
    ensureRegister: async () => {},
    clearOld: () => {},
    markDelisted: (p, reason, action) => {
      state.register[p] ??= { detectedAt: opts.now, reason, action, notified: false };
      log.push(`mark ${p} ${reason} ${action}`);
    },
    markNotified: (p) => {
      state.register[p]!.notified = true;
    },
    clearSymbol: (p) => {
      delete state.register[p];
      log.push(`clear ${p}`);
    },
    suspected: new Set(),
    removeFavorite: (p) => {
      state.favorites = state.favorites.filter((f) => f !== p);
      log.push(`unfav ${p}`);
    },
    setSelected: (p) => {
      state.selected = p;
      log.push(`select ${p}`);
    },
    cancelOrder: async (o) => {
      log.push(`cancel ${o.orderId}`);
      if (opts.cancelFails) throw new Error('refused');
      state.orders = state.orders.filter((x) => x !== o);
    },
    reloadOpenOrders: async () => {
      log.push('reload orders');
    },
    cancelScheduled: async (id) => {
      log.push(`unschedule ${id}`);
    },
    markScheduledCancelled: (id) => log.push(`local-cancel ${id}`),
    removeAlert: async (id) => {
      log.push(`unalert ${id}`);
    },
    toastWarning: (title, d) => log.push(`toast! ${title} | ${d}`),
    toastSuccess: (title, d) => log.push(`toast+ ${title} | ${d ?? ''}`),
    logSystem: (level, m) => log.push(`log ${level} ${m}`),
    notify: (title, body) => log.push(`notify ${title} | ${body}`),
    warn: (...a) => log.push(`warn ${a.join(' ')}`),
    loadSightings: async () => state.sightings,
    saveSightings: async (s) => {
      state.sightings = s;
    },
  };
  const catalogueRefreshed = (at: number) => {
    clock.now = at;
    catalogueListeners.forEach((l) => l());
  };
  return { deps, log, state, check: createDelistCheck(deps), catalogueRefreshed };
}

const NOW = 1_800_000_000_000;
const H = 3600000;

describe('delistCheck flow', () => {
  it('a pair missing in one load only is remembered and nothing is done', async () => {
    const w = world({ now: NOW, catalogue: ['BTCUSDT'], favorites: ['BTCUSDT', 'GONEUSDT'], orders: [{ symbol: 'GONEUSDT', orderId: '7' }] });
    expect(await w.check.bootstrap()).toEqual([]);
    expect(w.log).toEqual([]);
    expect(w.state.sightings!.firstMissing).toEqual({ GONEUSDT: NOW });
  });

  it('missing twice an hour apart: cancels its order, registers, toasts, logs and notifies once', async () => {
    const w = world({
      now: NOW,
      catalogue: ['BTCUSDT'],
      favorites: ['GONEUSDT', 'BTCUSDT'],
      selected: 'GONEUSDT',
      orders: [{ symbol: 'GONEUSDT', orderId: '7' }],
      sightings: { firstMissing: { GONEUSDT: NOW - H }, lastGoodCount: 1 },
    });
    const results = await w.check.bootstrap();
    expect(results).toEqual([{ symbol: 'GONEUSDT', action: 'orderCancelled', uses: ['favorite', 'order'] }]);
    expect(w.log).toEqual([
      'unfav GONEUSDT',
      'select BTCUSDT',
      'cancel 7',
      'mark GONEUSDT bootstrap orderCancelled',
      'toast! delisted.toast.title | delisted.toast.body {"symbol":"GONEUSDT","action":"delisted.actions.orderCancelled"}',
      'log warn Par GONEUSDT deslistado en Quon. Acción: orderCancelled',
      'notify delisted.notification.title | delisted.notification.body {"symbol":"GONEUSDT","action":"delisted.actions.orderCancelled"}',
    ]);
    // Not due again within a day: a second run does nothing.
    w.log.length = 0;
    expect(await w.check.check('periodic', true)).toEqual([]);
    expect(w.log).toEqual([]);
  });

  it('a refused cancellation reloads the open orders and asks the user to check', async () => {
    const w = world({
      now: NOW,
      catalogue: ['BTCUSDT'],
      orders: [
        { symbol: 'GONEUSDT', orderId: '7' },
        { symbol: 'GONEUSDT', orderId: '8' },
      ],
      sightings: { firstMissing: { GONEUSDT: NOW - 2 * H }, lastGoodCount: 1 },
      cancelFails: true,
    });
    const [r] = await w.check.check('periodic', true);
    expect(r!.action).toBe('positionAlert');
    expect(w.log.slice(0, 4)).toEqual([
      'cancel 7',
      'warn [delistCheck] no se pudo cancelar la orden 7 de GONEUSDT',
      'reload orders',
      'mark GONEUSDT periodic positionAlert',
    ]);
    expect(w.state.orders).toHaveLength(2); // nothing marked cancelled locally
  });

  it('a catalogue under half the last good one cancels nothing and warns', async () => {
    const w = world({
      now: NOW,
      catalogue: ['BTCUSDT'],
      orders: [{ symbol: 'GONEUSDT', orderId: '7' }],
      sightings: { firstMissing: { GONEUSDT: NOW - 2 * H }, lastGoodCount: 3 },
    });
    expect(await w.check.check('periodic', true)).toEqual([]);
    expect(w.log).toEqual([expect.stringContaining('warn [delistCheck] catálogo sospechoso')]);
  });

  it('several results: one toast with the count, one log line each', async () => {
    const w = world({
      now: NOW,
      catalogue: ['BTCUSDT'],
      held: ['AUSDT'],
      scheduled: [{ id: 's1', symbol: 'BUSDT' }],
      sightings: { firstMissing: { AUSDT: NOW - H, BUSDT: NOW - H }, lastGoodCount: 1 },
    });
    const results = await w.check.check('periodic', true);
    expect(results.map((r) => r.action)).toEqual(['positionAlert', 'scheduleCancelled']);
    expect(w.log.filter((l) => l.startsWith('toast!'))).toEqual([
      'toast! delisted.toast.title | delisted.toast.bodyMultiple {"count":2}',
    ]);
    expect(w.log.filter((l) => l.startsWith('log warn'))).toHaveLength(2);
    expect(w.log).toContain('unschedule s1');
  });

  it('live handler: markers, suspected set, not-due pairs answered true without work', async () => {
    const w = world({
      now: NOW,
      catalogue: ['BTCUSDT'],
      held: ['GONEUSDT'],
      register: { RECENTUSDT: { detectedAt: NOW - 2 * H, reason: 'live', action: 'positionAlert', notified: true } },
      sightings: { firstMissing: { GONEUSDT: NOW - H }, lastGoodCount: 1 },
    });
    expect(await w.check.live('GONEUSDT', 'timeout')).toBe(false);
    expect(w.deps.suspected.size).toBe(0);
    expect(await w.check.live('recentusdt', 'Invalid symbol')).toBe(true);
    expect(w.log).toEqual([]);
    expect(await w.check.live('goneusdt', 'INVALID SYMBOL (código -1121)')).toBe(true);
    expect([...w.deps.suspected].sort()).toEqual(['GONEUSDT', 'RECENTUSDT']);
    expect(w.state.register.GONEUSDT).toMatchObject({ reason: 'live', action: 'positionAlert', notified: true });
    expect(w.log.filter((l) => l.startsWith('toast!'))).toHaveLength(1);
  });

  it('a suspected pair is checked again at the next catalogues and confirmed within the session', async () => {
    const w = world({ now: NOW, catalogue: ['BTCUSDT'], favorites: ['BTCUSDT'], held: ['GONEUSDT', 'OLDUSDT'] });
    const stop = w.check.watchSuspected();
    // First failure: one load has seen it missing; suspected, so the ticker passes skip it from now on.
    expect(await w.check.live('GONEUSDT', 'Invalid symbol')).toBe(false);
    expect([...w.deps.suspected]).toEqual(['GONEUSDT']);
    expect(w.state.register).toEqual({});
    // A catalogue 10 minutes later is too close to count as a second load.
    w.catalogueRefreshed(NOW + 10 * 60_000);
    await settle();
    expect(w.state.register).toEqual({});
    // An hour after the first: confirmed, with the live reason; the held pair that was never suspected waits for the daily pass.
    w.catalogueRefreshed(NOW + H);
    await settle();
    expect(Object.keys(w.state.register)).toEqual(['GONEUSDT']);
    expect(w.state.register.GONEUSDT).toMatchObject({ reason: 'live', action: 'positionAlert', notified: true });
    expect(w.log.filter((l) => l.startsWith('toast!'))).toHaveLength(1);
    // Registered and not due again: later catalogues do nothing more.
    w.catalogueRefreshed(NOW + 2 * H);
    await settle();
    expect(w.log.filter((l) => l.startsWith('toast!'))).toHaveLength(1);
    stop();
  });

  it('live handler answers false when the catalogue does not refresh', async () => {
    const w = world({ now: NOW, catalogue: ['BTCUSDT'], refreshOk: false });
    expect(await w.check.live('GONEUSDT', 'invalid symbol')).toBe(false);
    expect(w.log).toEqual(['warn [delistCheck] no se pudo confirmar el desliste de GONEUSDT: el catálogo no se actualizó']);
  });

  it('relisting clears registered pairs back with status "1"', async () => {
    const w = world({
      now: NOW,
      catalogue: ['BTCUSDT', 'ETHUSDT'],
      register: {
        BTCUSDT: { detectedAt: NOW - H, reason: 'live', action: 'favoriteRemoved', notified: true },
        ETHUSDT: { detectedAt: NOW - H, reason: 'live', action: 'favoriteRemoved', notified: true },
        GONEUSDT: { detectedAt: NOW - H, reason: 'live', action: 'favoriteRemoved', notified: true },
      },
    });
    w.deps.suspected.add('BTCUSDT');
    expect(await w.check.relisting(true)).toEqual(['BTCUSDT', 'ETHUSDT']);
    expect(Object.keys(w.state.register)).toEqual(['GONEUSDT']);
    expect(w.deps.suspected.size).toBe(0);
    expect(w.log).toContain('toast+ delisted.relisted {"symbol":"BTCUSDT"} | +1');
    expect(w.log.filter((l) => l.startsWith('notify'))).toHaveLength(1);
  });
});

describe('delisted check wiring', () => {
  it('a new catalogue (a new fetch time) calls the suspected-pairs check; the same one does not', () => {
    resetSymbolsStoreForTests();
    let calls = 0;
    const off = storeDeps().onCatalogueRefreshed(() => calls++);
    useSymbolsStore.setState({ lastFetch: NOW });
    useSymbolsStore.setState({ loading: true });
    useSymbolsStore.setState({ lastFetch: NOW + H });
    off();
    useSymbolsStore.setState({ lastFetch: NOW + 2 * H });
    expect(calls).toBe(2);
  });
});
