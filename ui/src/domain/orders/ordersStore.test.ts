import { beforeEach, describe, expect, it } from 'vitest';
import { installFakeBridge, storeHandlers } from '../../core/test/fakeBridge';
import { resetPersistForTests } from '../../core/persist/persist';
import { usePreferencesStore } from '../../core/prefs/preferencesStore';
import { resetHoldingsForTests, useHoldingsStore } from '../holdings/holdingsStore';
import { ordersClock, resetOrdersForTests, setOrdersMarketLinks, useOrdersStore } from './ordersStore';
import { paperSwitchIdle, resetPaperSwitchForTests, startPaperModeSwitch } from './paperModeSwitch';
import { toOrderRow, type WsOrderUpdate } from './ordersLogic';

const NOW = new Date(2026, 5, 10, 12).getTime();
const order = (p: Partial<WsOrderUpdate>): WsOrderUpdate => ({
  symbol: 'BTCUSDT', orderId: '1', side: 'BUY', orderType: 'LIMIT', price: '100', origQty: '1', executedQty: '0',
  status: 'NEW', transactTime: NOW - 1000, cumulativeQuoteQty: '0', updateTime: NOW - 1000, ...p,
});
const o = () => useOrdersStore.getState();

beforeEach(() => {
  resetPersistForTests();
  resetOrdersForTests();
  resetHoldingsForTests();
  resetPaperSwitchForTests();
  ordersClock.now = () => NOW;
});

describe('ordersStore', () => {
  it('an order event: open, then filled into the history, which is written', async () => {
    const store = storeHandlers();
    installFakeBridge(store.handlers);
    await o().hydrate();
    o().applyOrderUpdate(order({ status: 'PARTIALLY_FILLED' }));
    expect(o().openOrders).toHaveLength(1);
    o().applyOrderUpdate(order({ status: 'FILLED', executedQty: '1' }));
    expect([o().openOrders.length, o().historyOrders.length]).toEqual([0, 1]);
    await new Promise((r) => setTimeout(r, 0));
    expect((store.files['settings.json']!.orders_state as { historyOrders: unknown[] }).historyOrders).toHaveLength(1);
  });

  it('rebuilds the history per pair with that pair, dropping fills outside the range', async () => {
    const store = storeHandlers({ 'settings.json': { orders_state: { historyOrders: [], lastHistoryFetch: 0, historyRange: '7d' } } });
    const fake = installFakeBridge({
      ...store.handlers,
      api_get_my_trades: (args) => {
        const { symbol } = args as { symbol: string };
        if (symbol === 'ETHUSDT') throw 'boom';
        return [
          { symbol: 'XX', id: 'a', orderId: 'A', price: '10', qty: '1', quoteQty: '10', commission: '0', commissionAsset: 'USDT', time: NOW - 86400000, isBuyer: true, isMaker: false },
          { symbol: 'XX', id: 'b', orderId: 'OLD', price: '10', qty: '1', quoteQty: '10', commission: '0', commissionAsset: 'USDT', time: NOW - 8 * 86400000, isBuyer: true, isMaker: false },
        ];
      },
    });
    await o().hydrate();
    expect(o().historyRange).toBe('7d');
    setOrdersMarketLinks({ favorites: () => ['ETHUSDT'] });
    useHoldingsStore.setState({ balances: { USDT: { asset: 'USDT', free: 5, locked: 0 } as never, SOL: { asset: 'SOL', free: 1, locked: 0 } as never } });
    await o().loadHistory();
    const asked = fake.calls.filter((c) => c.command === 'api_get_my_trades').map((c) => (c.args as { symbol: string }).symbol);
    expect(asked).toEqual(['ETHUSDT', 'SOLUSDT']);
    expect(o().historyOrders.map((r) => [r.orderId, r.symbol])).toEqual([['A', 'SOLUSDT']]);
    o().setFilterSymbol(' ethusdt ');
    fake.calls.length = 0;
    await o().loadHistory();
    expect(fake.calls.filter((c) => c.command === 'api_get_my_trades').map((c) => (c.args as { symbol: string }).symbol)).toEqual(['ETHUSDT']);
  });

  it('a cancellation moves the order to the history; a rejection reaches the caller and keeps it open', async () => {
    let reject = true;
    installFakeBridge({
      ...storeHandlers().handlers,
      api_cancel_order: () => {
        if (reject) throw 'la orden 1 no está abierta en el modo paper';
        return null;
      },
    });
    o().applyOrderUpdate(order({}));
    await expect(o().cancelOrder('BTCUSDT', '1')).rejects.toThrow('la orden 1 no está abierta en el modo paper');
    expect(o().openOrders).toHaveLength(1);
    reject = false;
    await o().cancelOrder('BTCUSDT', '1');
    expect(o().openOrders).toHaveLength(0);
    expect(o().historyOrders[0]).toMatchObject({ status: 'CANCELED', updateTime: NOW });
  });

  it('order events that arrive during an open-orders load are applied over its older answer', async () => {
    // The exchange answered the list before the order "placed" was made and
    // before "gone" was cancelled; their events reach the page first.
    let answer: (v: unknown) => void = () => {};
    installFakeBridge({ ...storeHandlers().handlers, api_get_open_orders: () => new Promise((r) => (answer = r)) });
    const load = o().loadOpenOrders();
    o().applyOrderUpdate(order({ orderId: 'placed', transactTime: NOW - 10 }));
    o().applyOrderUpdate(order({ orderId: 'gone', status: 'CANCELED' }));
    answer([order({ orderId: 'gone', transactTime: NOW - 50 }), order({ orderId: 'kept', transactTime: NOW - 20 })]);
    await load;
    expect(o().openOrders.map((r) => r.orderId)).toEqual(['placed', 'kept']);
    expect(o().historyOrders.map((r) => [r.orderId, r.status])).toEqual([['gone', 'CANCELED']]);
    // Once the load is over, its answer alone counts again.
    installFakeBridge({ ...storeHandlers().handlers, api_get_open_orders: () => [order({ orderId: 'kept' })] });
    await o().loadOpenOrders();
    expect(o().openOrders.map((r) => r.orderId)).toEqual(['kept']);
  });

  it('discards the open orders of a pair without any command', () => {
    const fake = installFakeBridge(storeHandlers().handlers);
    o().applyOrderUpdate(order({ orderId: '1' }));
    o().applyOrderUpdate(order({ orderId: '2', symbol: 'ETHUSDT' }));
    expect(o().discardOpenOrders('btcusdt')).toBe(1);
    expect(o().discardOpenOrders('XRPUSDT')).toBe(0);
    expect(o().openOrders.map((r) => r.orderId)).toEqual(['2']);
    expect(fake.calls.some((c) => c.command.startsWith('api_'))).toBe(false);
  });

  it('a failed read of orders_state is never saved over', async () => {
    const store = storeHandlers({ 'settings.json': { orders_state: { historyOrders: ['keep'] } } }, { failGet: ['orders_state'] });
    installFakeBridge(store.handlers);
    await o().hydrate();
    expect(o().hydrated).toBe(true);
    o().applyOrderUpdate(order({ status: 'FILLED' }));
    o().setHistoryRange('30d');
    await new Promise((r) => setTimeout(r, 0));
    expect(store.files['settings.json']!.orders_state).toEqual({ historyOrders: ['keep'] });
  });
});

describe('paper-mode switch', () => {
  it('sends set_paper_mode once both stores load, then reloads account and open orders, on every switch', async () => {
    let paper = false;
    const liveOrders = [order({ orderId: 'live' })];
    const paperOrders = [order({ orderId: 'paper-1' })];
    const fake = installFakeBridge({
      ...storeHandlers().handlers,
      set_paper_mode: (args) => {
        paper = (args as { enabled: boolean }).enabled;
        return null;
      },
      api_get_account: () => ({ balances: [] }),
      api_get_open_orders: () => (paper ? paperOrders : liveOrders),
    });
    usePreferencesStore.setState({ hydrated: false, paperTrading: false, paperInitialBalance: 10000 });
    const stop = startPaperModeSwitch();
    usePreferencesStore.setState({ paperTrading: true });
    expect(fake.calls.some((c) => c.command === 'set_paper_mode')).toBe(false); // not loaded yet
    usePreferencesStore.setState({ hydrated: true });
    await useHoldingsStore.getState().hydrate();
    await paperSwitchIdle();
    expect(o().openOrders.map((r) => r.orderId)).toEqual(['paper-1']);
    usePreferencesStore.setState({ paperTrading: false });
    await paperSwitchIdle();
    expect(o().openOrders.map((r) => r.orderId)).toEqual(['live']);
    const sent = fake.calls.filter((c) => c.command === 'set_paper_mode').map((c) => c.args);
    expect(sent).toEqual([{ enabled: true, initialBalance: 10000 }, { enabled: false, initialBalance: 10000 }]);
    const seq = fake.calls.map((c) => c.command).filter((c) => /set_paper_mode|api_get_account|api_get_open_orders/.test(c));
    expect(seq.slice(0, 3)).toEqual(['set_paper_mode', 'api_get_account', 'api_get_open_orders']);
    stop();
  });

  it('a switch whose order read fails shows no orders of the mode left behind', async () => {
    let paper = true;
    installFakeBridge({
      ...storeHandlers().handlers,
      set_paper_mode: (args) => {
        paper = (args as { enabled: boolean }).enabled;
        return null;
      },
      api_get_account: () => ({ balances: [] }),
      api_get_open_orders: () => {
        if (!paper) throw 'API keys no configuradas';
        return [order({ orderId: 'paper-1' })];
      },
    });
    usePreferencesStore.setState({ hydrated: true, paperTrading: true, paperInitialBalance: 10000 });
    const stop = startPaperModeSwitch();
    await useHoldingsStore.getState().hydrate();
    await paperSwitchIdle();
    expect(o().openOrders.map((r) => r.orderId)).toEqual(['paper-1']);
    usePreferencesStore.setState({ paperTrading: false });
    await paperSwitchIdle();
    expect(o().openOrders).toEqual([]);
    // An ordinary refresh that fails keeps the list it has.
    useOrdersStore.setState({ openOrders: [toOrderRow(order({ orderId: 'kept' }))] });
    await useOrdersStore.getState().loadOpenOrders({ force: true });
    expect(o().openOrders.map((r) => r.orderId)).toEqual(['kept']);
    stop();
  });
});
