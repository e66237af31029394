import { beforeEach, describe, expect, it } from 'vitest';
import { installFakeBridge, storeHandlers } from '../../core/test/fakeBridge';
import { resetPersistForTests } from '../../core/persist/persist';
import { usePreferencesStore } from '../../core/prefs/preferencesStore';
import { heldPairs, holdingsSaves, resetHoldingsForTests, setHoldingsMarketLinks, useHoldingsStore } from './holdingsStore';
import type { WsFill } from './types';
import { resetPaperAccount } from '../settings/settingsActions';

const buy = (id: string, price: string, symbol = 'BTCUSDT'): WsFill => ({
  symbol, id, orderId: id, price, qty: '1', quoteQty: price, commission: '0', commissionAsset: 'USDT', time: 1_800_000_000_000, isBuyer: true, isMaker: false,
});
const acct = (...bs: Array<[string, string]>) => ({ balances: bs.map(([asset, free]) => ({ asset, free, locked: '0' })) });

beforeEach(() => {
  resetPersistForTests();
  resetHoldingsForTests();
  usePreferencesStore.setState({ paperTrading: false });
});

function setup(files: Record<string, Record<string, unknown>> = {}, failGet: string[] = []) {
  const store = storeHandlers(files, { failGet });
  let account: unknown = acct(['USDT', '1000']);
  const bridge = installFakeBridge({
    ...store.handlers,
    api_get_account: () => {
      if (account instanceof Error) throw account.message;
      return account;
    },
  });
  return { store, bridge, setAccount: (a: unknown) => (account = a) };
}

const h = () => useHoldingsStore.getState();

describe('holdingsStore', () => {
  it('a failed account load keeps every record, even with replace, and marks them stale', async () => {
    const { setAccount } = setup();
    await h().hydrate();
    await h().loadInitialAccount();
    h().applyFill(buy('f1', '100'));
    setAccount(new Error('sin conexión'));
    expect(await h().loadInitialAccount({ replace: true, keepStats: true })).toBe(false);
    expect(h().balances.BTC).toMatchObject({ avgEntryPrice: 100, free: 1 });
    expect(h().allTimeStats.volume).toBe(100);
    expect(h().accountStale).toBe(true);
    setAccount(acct(['USDT', '900'], ['BTC', '1']));
    expect(await h().loadInitialAccount()).toBe(true);
    expect(h().accountStale).toBe(false);
  });

  it('a mode switch whose load fails keeps the parked records but never shows them as current', async () => {
    const { setAccount } = setup();
    await h().hydrate();
    setAccount(acct(['USDT', '1000'], ['BTC', '1']));
    await h().loadInitialAccount({ replace: true, keepStats: true });
    h().applyFill(buy('live1', '100'));
    usePreferencesStore.setState({ paperTrading: true });
    setAccount(acct(['USDT', '10000'], ['ETH', '3']));
    await h().loadInitialAccount({ replace: true, keepStats: true });
    // Back to live; the load fails: the live records come back unconfirmed.
    usePreferencesStore.setState({ paperTrading: false });
    setAccount(new Error('sin conexión'));
    await h().loadInitialAccount({ replace: true, keepStats: true });
    expect(h().balances.BTC).toMatchObject({ avgEntryPrice: 100 }); // the cost basis is kept
    expect(h().balances.ETH).toBeUndefined();
    expect(h().accountStale).toBe(true);
    expect(h().lastAccountUpdate).toBe(0); // not the paper account's fresh time: the form waits for a balance
    // A pushed change of one asset confirms nothing else.
    h().applyAccountUpdate(acct(['USDT', '990']));
    expect(h().balances.USDT!.free).toBe(990);
    expect(h().accountStale).toBe(true);
    expect(h().lastAccountUpdate).toBe(0);
    // A load that answers confirms the account.
    setAccount(acct(['USDT', '990'], ['BTC', '1']));
    expect(await h().loadInitialAccount()).toBe(true);
    expect(h().accountStale).toBe(false);
    expect(h().lastAccountUpdate).toBeGreaterThan(0);
    expect(h().balances.BTC).toMatchObject({ avgEntryPrice: 100, free: 1 });
  });

  it('a live → paper → live round trip keeps the live cost basis; paper never inherits it', async () => {
    const { setAccount, store } = setup();
    await h().hydrate();
    setAccount(acct(['USDT', '1000'], ['BTC', '1']));
    await h().loadInitialAccount({ replace: true, keepStats: true });
    h().applyFill(buy('live1', '100'));
    const live = h().balances.BTC!;
    usePreferencesStore.setState({ paperTrading: true });
    setAccount(acct(['USDT', '10000'], ['BTC', '0.5']));
    await h().loadInitialAccount({ replace: true, keepStats: true });
    expect(h().balances.BTC).toMatchObject({ free: 0.5, avgEntryPrice: 0, realizedPnl: 0 });
    h().applyFill(buy('paper1', '200'));
    usePreferencesStore.setState({ paperTrading: false });
    setAccount(acct(['USDT', '1000'], ['BTC', '2']));
    await h().loadInitialAccount({ replace: true, keepStats: true });
    expect(h().balances.BTC).toMatchObject({ avgEntryPrice: live.avgEntryPrice, realizedPnl: live.realizedPnl, free: 2 });
    await holdingsSaves.idle();
    const stored = store.saved['settings.json']!.holdings_state as Record<string, unknown>;
    expect((stored.balances as Record<string, { avgEntryPrice: number }>).BTC!.avgEntryPrice).toBe(100);
    // Starting again in paper mode brings back the paper records.
    resetHoldingsForTests();
    await h().hydrate();
    usePreferencesStore.setState({ paperTrading: true });
    setAccount(new Error('offline'));
    await h().loadInitialAccount({ replace: true, keepStats: true });
    expect(h().balances.BTC).toMatchObject({ avgEntryPrice: 200 });
  });

  it('after a reset in paper mode, paper balances never take a live cost basis', async () => {
    const { setAccount } = setup();
    usePreferencesStore.setState({ paperTrading: true });
    await h().hydrate(); // the key was removed by the reset
    setAccount(acct(['USDT', '10000'], ['BTC', '1']));
    await h().loadInitialAccount();
    h().applyFill(buy('p1', '300'));
    usePreferencesStore.setState({ paperTrading: false });
    setAccount(acct(['USDT', '5'], ['BTC', '2']));
    await h().loadInitialAccount({ replace: true, keepStats: true });
    expect(h().balances.BTC).toMatchObject({ free: 2, avgEntryPrice: 0 });
  });

  it('a paper reset, in either mode, starts the simulated account again and keeps the live records', async () => {
    for (const resetIn of ['paper', 'live'] as const) {
      resetPersistForTests();
      resetHoldingsForTests();
      usePreferencesStore.setState({ paperTrading: false });
      const store = storeHandlers({});
      let account: unknown = acct(['USDT', '1000']);
      const setAccount = (a: unknown) => (account = a);
      installFakeBridge({
        ...store.handlers,
        api_get_account: () => account,
        // As the backend does: the whole key goes.
        reset_paper_trading: () => {
          delete store.files['settings.json']!.holdings_state;
          return null;
        },
      });
      await h().hydrate();
      setAccount(acct(['USDT', '1000'], ['BTC', '1']));
      await h().loadInitialAccount({ replace: true, keepStats: true });
      h().applyFill(buy('live1', '100'));
      usePreferencesStore.setState({ paperTrading: true });
      setAccount(acct(['USDT', '10000']));
      await h().loadInitialAccount({ replace: true, keepStats: true });
      h().applyFill(buy('paper1', '200', 'ETHUSDT'));
      if (resetIn === 'live') {
        usePreferencesStore.setState({ paperTrading: false });
        setAccount(acct(['USDT', '900'], ['BTC', '2']));
        await h().loadInitialAccount({ replace: true, keepStats: true });
      }
      setAccount(resetIn === 'paper' ? acct(['USDT', '10000']) : acct(['USDT', '900'], ['BTC', '2']));
      await resetPaperAccount();
      await holdingsSaves.idle();
      // Back in live mode after a restart: the live cost basis is there, and
      // a replayed live fill is not booked twice.
      resetHoldingsForTests();
      usePreferencesStore.setState({ paperTrading: false });
      await h().hydrate();
      setAccount(acct(['USDT', '900'], ['BTC', '2']));
      await h().loadInitialAccount({ replace: true, keepStats: true });
      expect(h().balances.BTC, resetIn).toMatchObject({ avgEntryPrice: 100, totalBought: 1, free: 2 });
      h().applyFill(buy('live1', '100'));
      expect(h().balances.BTC!.totalBought, resetIn).toBe(1);
      // The simulated account's records are gone.
      usePreferencesStore.setState({ paperTrading: true });
      setAccount(acct(['USDT', '10000'], ['ETH', '1']));
      await h().loadInitialAccount({ replace: true, keepStats: true });
      expect(h().balances.ETH, resetIn).toMatchObject({ avgEntryPrice: 0, totalBought: 0 });
    }
  });

  it('each account keeps its own trades, statistics and markers; a paper reset clears only paper\'s', async () => {
    const sell = (id: string, price: string, symbol = 'BTCUSDT'): WsFill => ({ ...buy(id, price, symbol), isBuyer: false });
    for (const resetIn of ['paper', 'live'] as const) {
      resetPersistForTests();
      resetHoldingsForTests();
      usePreferencesStore.setState({ paperTrading: false });
      const store = storeHandlers({});
      let account: unknown = acct(['USDT', '1000'], ['BTC', '1']);
      installFakeBridge({
        ...store.handlers,
        api_get_account: () => account,
        reset_paper_trading: () => {
          delete store.files['settings.json']!.holdings_state;
          return null;
        },
      });
      const mode = async (paper: boolean) => {
        usePreferencesStore.setState({ paperTrading: paper });
        await h().loadInitialAccount({ replace: true, keepStats: true });
      };
      const seen = () => ({
        volume: h().allTimeStats.volume,
        trades: h().closedTrades.map((t) => t.id),
        markers: h().tradeMarkers.map((m) => m.id),
        fills: h().fills.map((f) => f.id),
      });
      await h().hydrate();
      await mode(false);
      h().applyFill(buy('L1', '100'));
      h().applyFill(sell('L2', '120'));
      await mode(true);
      expect(seen(), resetIn).toEqual({ volume: 0, trades: [], markers: [], fills: [] });
      h().applyFill(buy('P1', '200', 'ETHUSDT'));
      h().applyFill(sell('P2', '150', 'ETHUSDT'));
      expect(seen(), resetIn).toEqual({ volume: 350, trades: ['P2'], markers: ['P2', 'P1'], fills: ['P2', 'P1'] });
      await mode(false);
      expect(seen()).toEqual({ volume: 220, trades: ['L2'], markers: ['L2', 'L1'], fills: ['L2', 'L1'] });
      expect(h().allTimeStats.realizedPnl).toBeCloseTo(20, 9);
      if (resetIn === 'paper') await mode(true);
      await resetPaperAccount();
      await holdingsSaves.idle();
      // After a restart: live's results are there, paper's are gone.
      resetHoldingsForTests();
      usePreferencesStore.setState({ paperTrading: false });
      await h().hydrate();
      await h().loadInitialAccount({ replace: true, keepStats: true });
      expect(seen().volume, resetIn).toBe(220);
      expect(seen().trades, resetIn).toEqual(['L2']);
      expect(seen().markers, resetIn).toEqual(['L2', 'L1']);
      await mode(true);
      expect(seen(), resetIn).toEqual({ volume: 0, trades: [], markers: [], fills: [] });
      await holdingsSaves.idle();
    }
  });

  it('results stored before each account kept its own are read as the live account\'s and survive a paper reset', async () => {
    const legacy = {
      accountMode: 'paper',
      balances: { USDT: { free: 10000, locked: 0 } },
      closedTrades: [{ id: 'old', symbol: 'BTCUSDT', time: 1_700_000_000_000, pnl: -19.14 }],
      tradeMarkers: [{ id: 'old', symbol: 'BTCUSDT', side: 'SELL', time: 1_700_000_000_000, qty: 1, price: 1, quoteQty: 1 }],
      allTimeStats: { realizedPnl: -19.14, volume: 500, trades: 1, losses: 1 },
    };
    const { store } = setup({ 'settings.json': { holdings_state: legacy } });
    store.handlers.reset_paper_trading = () => {
      delete store.files['settings.json']!.holdings_state;
      return null;
    };
    installFakeBridge({ ...store.handlers, api_get_account: () => acct(['USDT', '10000']) });
    usePreferencesStore.setState({ paperTrading: true });
    await h().hydrate();
    expect(h().closedTrades).toEqual([]); // not shown as paper's
    expect(h().allTimeStats.volume).toBe(0);
    await resetPaperAccount();
    await holdingsSaves.idle();
    usePreferencesStore.setState({ paperTrading: false });
    await h().loadInitialAccount({ replace: true, keepStats: true });
    expect(h().closedTrades.map((t) => t.id)).toEqual(['old']);
    expect(h().allTimeStats).toMatchObject({ volume: 500, realizedPnl: -19.14 });
    expect(h().tradeMarkers.map((m) => m.id)).toEqual(['old']);
  });

  it('an account answer that left before a mode switch is not applied to the new account', async () => {
    setup();
    await h().hydrate();
    let release!: (v: unknown) => void;
    installFakeBridge({
      api_get_account: () => new Promise((r) => (release = r)),
    });
    const stale = h().loadInitialAccount();
    const first = release;
    usePreferencesStore.setState({ paperTrading: true });
    const switched = h().loadInitialAccount({ replace: true, keepStats: true });
    release(acct(['USDT', '10000']));
    await switched;
    first(acct(['USDT', '1'], ['BTC', '3']));
    expect(await stale).toBe(false);
    expect(Object.keys(h().balances)).toEqual(['USDT']);
    expect(h().balances.USDT!.free).toBe(10000);
  });

  it('a failed read of holdings_state is never saved over', async () => {
    const { store } = setup({ 'settings.json': { holdings_state: { balances: { ETH: { free: 3, avgEntryPrice: 50 } } } } }, ['holdings_state']);
    await h().hydrate();
    expect(h().hydrated).toBe(true);
    await h().loadInitialAccount();
    h().applyFill(buy('x', '10'));
    await holdingsSaves.idle();
    expect(store.files['settings.json']!.holdings_state).toEqual({ balances: { ETH: { free: 3, avgEntryPrice: 50 } } });
  });

  it('books fills across a reload once per id, from the stored processed ids', async () => {
    const { store } = setup();
    await h().hydrate();
    h().applyFill(buy('a', '100'));
    await holdingsSaves.idle();
    resetHoldingsForTests();
    setup({ 'settings.json': structuredClone(store.files['settings.json']!) });
    await h().hydrate();
    h().applyFill(buy('a', '100'));
    expect(h().balances.BTC!.totalBought).toBe(1);
  });

  it('a fill handled before the stored state is read is booked over it, and its redelivery is not', async () => {
    const { store } = setup({
      'settings.json': { holdings_state: { balances: { ETH: { asset: 'ETH', free: 3, locked: 0, avgEntryPrice: 50 } }, processedFillIds: ['old'] } },
    });
    h().applyFill(buy('early', '100'));
    await holdingsSaves.idle();
    expect(store.saved['settings.json']).toBeUndefined();
    await h().hydrate();
    expect(h().balances.ETH).toMatchObject({ free: 3, avgEntryPrice: 50 });
    expect(h().balances.BTC).toMatchObject({ totalBought: 1, avgEntryPrice: 100 });
    h().applyFill(buy('early', '100'));
    expect(h().balances.BTC!.totalBought).toBe(1);
    await holdingsSaves.idle();
    const saved = store.saved['settings.json']!.holdings_state as { processedFillIds: string[]; balances: Record<string, unknown> };
    expect(saved.processedFillIds).toEqual(['old', 'early']);
    expect(Object.keys(saved.balances).sort()).toEqual(['BTC', 'ETH']);
  });

  it('heldPairs follows the catalogue step and is stable while nothing changes', async () => {
    setup();
    await h().hydrate();
    h().applyAccountUpdate(acct(['BTC', '0.0005'], ['ETH', '1']));
    let version = 1;
    setHoldingsMarketLinks({ stepOf: (p) => (p === 'BTCUSDT' ? 0.001 : undefined), catalogueVersion: () => version });
    const first = heldPairs();
    expect(first).toEqual(['ETHUSDT']);
    expect(heldPairs()).toBe(first);
    version = 2;
    setHoldingsMarketLinks({ stepOf: () => 0.0001 });
    expect(heldPairs()).toEqual(['BTCUSDT', 'ETHUSDT']);
  });
});
