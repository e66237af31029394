import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { registerQuonEvents } from './quonEvents';
import { installStoreFake, settle } from '../../core/test/storeFake';
import { resetHoldingsForTests, useHoldingsStore } from '../../domain/holdings/holdingsStore';
import { resetOrdersForTests, useOrdersStore } from '../../domain/orders/ordersStore';
import { resetScheduledForTests, useScheduledStore } from '../../domain/scheduled/scheduledStore';
import { resetAlertsForTests, useAlertsStore } from '../../domain/alerts/alertsStore';
import { usePreferencesStore } from '../../core/prefs/preferencesStore';

let off: () => void = () => {};
beforeEach(() => {
  resetHoldingsForTests();
  resetOrdersForTests();
  resetScheduledForTests();
  resetAlertsForTests();
  usePreferencesStore.setState({ paperTrading: false, hydrated: true });
  useHoldingsStore.setState({ hydrated: true });
});
afterEach(() => off());

const so = { id: 's1', symbol: 'BTCUSDT', side: 'BUY', orderType: 'MARKET', quantity: null, quoteOrderQty: '5', price: null, triggerType: 'TIME', executeAt: 1, triggerPrice: null, triggerCondition: null, status: 'pending', createdAt: 1, executedAt: null, error: null, orderId: null };
const al = { id: 'a1', symbol: 'BTCUSDT', price: '1', condition: 'ABOVE', active: true, createdAt: 1, triggeredAt: null, triggeredPrice: null };

describe('trading events reach their stores', () => {
  it('account, order and fill pushes', async () => {
    const fake = installStoreFake({}, { api_get_ws_status: () => ({}), send_notification: () => null });
    off = registerQuonEvents();
    await settle();
    fake.bridge.emit('ws:account', { balances: [{ asset: 'USDT', free: '50', locked: '0' }] });
    fake.bridge.emit('ws:fill', { symbol: 'ETHUSDT', id: 'f1', orderId: 'o1', price: '10', qty: '2', quoteQty: '20', commission: '0', commissionAsset: 'USDT', time: 5, isBuyer: true, isMaker: false });
    fake.bridge.emit('ws:order', { symbol: 'ETHUSDT', orderId: 'o1', side: 'BUY', orderType: 'LIMIT', price: '10', origQty: '2', executedQty: '2', status: 'FILLED', transactTime: 5, cumulativeQuoteQty: '20', updateTime: 5 });
    const h = useHoldingsStore.getState();
    expect(h.balances.USDT!.free).toBe(50);
    expect(h.balances.ETH).toMatchObject({ avgEntryPrice: 10, free: 2 });
    expect(useOrdersStore.getState().historyOrders.map((o) => o.orderId)).toEqual(['o1']);
  });

  it('an account push of the mode being switched to is not booked into the records of the mode left', async () => {
    const fake = installStoreFake({}, { api_get_ws_status: () => ({}) });
    off = registerQuonEvents();
    await settle();
    fake.bridge.emit('ws:account', { balances: [{ asset: 'USDT', free: '500', locked: '0' }] });
    expect(useHoldingsStore.getState().accountMode).toBe('live');
    // Paper turned on: the simulated account is pushed before the holdings switch over.
    usePreferencesStore.setState({ paperTrading: true });
    fake.bridge.emit('ws:account', { balances: [{ asset: 'USDT', free: '10000', locked: '0' }, { asset: 'ETH', free: '3', locked: '0' }] });
    const h = useHoldingsStore.getState();
    expect(h.balances.USDT!.free).toBe(500);
    expect(h.balances.ETH).toBeUndefined();
    expect(usePreferencesStore.getState().paperBalances).toMatchObject({ USDT: { free: 10000 }, ETH: { free: 3 } });
  });

  it('scheduled and alert events; a non-list load is ignored and a removed id arrives as text', async () => {
    const fake = installStoreFake({}, { api_get_ws_status: () => ({}), send_notification: () => null });
    off = registerQuonEvents();
    await settle();
    fake.bridge.emit('scheduled:loaded', [so]);
    fake.bridge.emit('scheduled:loaded', { not: 'a list' });
    fake.bridge.emit('scheduled:created', so);
    expect(useScheduledStore.getState().orders).toHaveLength(1);
    fake.bridge.emit('scheduled:failed', { ...so, status: 'failed', error: 'saldo insuficiente' });
    fake.bridge.emit('scheduled:update', so); // late copy: stays failed
    expect(useScheduledStore.getState().orders[0]!.status).toBe('failed');
    fake.bridge.emit('alerts:loaded', [al]);
    fake.bridge.emit('alert:triggered', { ...al, active: false, triggeredAt: 9, triggeredPrice: '1.1' });
    expect(useAlertsStore.getState().alerts[0]!.active).toBe(false);
    fake.bridge.emit('alert:removed', 'a1');
    expect(useAlertsStore.getState().alerts).toEqual([]);
  });
});
