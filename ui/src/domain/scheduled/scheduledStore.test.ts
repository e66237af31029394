import { beforeEach, describe, expect, it, vi } from 'vitest';
import { toast } from 'sonner';
import { installFakeBridge } from '../../core/test/fakeBridge';
import { usePreferencesStore } from '../../core/prefs/preferencesStore';
import { resetScheduledForTests, setScheduledFavoriteLinks, useScheduledStore } from './scheduledStore';
import { resetAlertsForTests, useAlertsStore } from '../alerts/alertsStore';
import { validateSchedule, type ScheduledOrder } from './scheduledLogic';
import { resetScheduleFormForTests, scheduleClock, useScheduleFormStore } from './scheduleFormStore';
import type { PriceAlert } from '../alerts/alertsLogic';

const so = (p: Partial<ScheduledOrder>): ScheduledOrder => ({
  id: 'a', symbol: 'ETHUSDT', side: 'BUY', orderType: 'MARKET', quantity: null, quoteOrderQty: '10', price: null,
  triggerType: 'PRICE', executeAt: null, triggerPrice: '100', triggerCondition: 'BELOW', status: 'pending',
  createdAt: 1, executedAt: null, error: null, orderId: null, ...p,
});
const s = () => useScheduledStore.getState();
const a = () => useAlertsStore.getState();

beforeEach(() => {
  resetScheduledForTests();
  resetAlertsForTests();
  usePreferencesStore.setState({ paperTrading: false });
});

describe('scheduledStore', () => {
  it('create: a late answer after "scheduled:executed" does not bring the order back to pending', async () => {
    let release!: (v: ScheduledOrder) => void;
    installFakeBridge({ schedule_order: () => new Promise((r) => (release = r)) });
    const created = s().create({ symbol: 'ETHUSDT' } as never);
    s().applyUpdate(so({ status: 'pending' })); // "scheduled:created"
    s().applyUpdate(so({ status: 'executing' }));
    s().applyExecuted(so({ status: 'executed', orderId: '77', executedAt: 5 }));
    release(so({ status: 'pending' }));
    await created;
    expect(s().orders.map((o) => o.status)).toEqual(['executed']);
  });

  it('a PRICE order for a pair that is not a favourite adds it with an info toast; a favourite does not', async () => {
    const added: string[] = [];
    const favs = new Set(['BTCUSDT']);
    setScheduledFavoriteLinks({ isFavorite: (p) => favs.has(p), addFavorite: (p) => added.push(p) });
    const info = vi.spyOn(toast, 'info');
    installFakeBridge({ schedule_order: (args) => so({ id: String(Math.random()), symbol: (args as { order: { symbol: string } }).order.symbol }) });
    await s().create({ symbol: 'ETHUSDT' } as never);
    await s().create({ symbol: 'BTCUSDT' } as never);
    expect(added).toEqual(['ETHUSDT']);
    expect(info).toHaveBeenCalledTimes(1);
  });

  it('a rejection shows the backend text and answers null; the paper notice replaces the created toast', async () => {
    const error = vi.spyOn(toast, 'error');
    installFakeBridge({ schedule_order: () => { throw 'límite de 200 órdenes activas alcanzado'; } });
    expect(await s().create({ symbol: 'ETHUSDT' } as never)).toBeNull();
    expect(error).toHaveBeenCalledWith(expect.any(String), { description: 'límite de 200 órdenes activas alcanzado' });
    usePreferencesStore.setState({ paperTrading: true });
    const success = vi.spyOn(toast, 'success');
    const warning = vi.spyOn(toast, 'warning');
    installFakeBridge({ schedule_order: () => so({ triggerType: 'TIME' }) });
    await s().create({ symbol: 'ETHUSDT' } as never);
    expect(warning).not.toHaveBeenCalled();
    expect(success).toHaveBeenCalledTimes(1);
    expect(success).toHaveBeenCalledWith('Modo paper activo', expect.objectContaining({ duration: 8000 }));
  });

  it('clearing the history keeps pending and executing orders; loaded ignores a non-list', async () => {
    installFakeBridge({ clear_scheduled_history: () => null });
    s().applyLoaded([so({ id: '1' }), so({ id: '2', status: 'executing' }), so({ id: '3', status: 'cancelled' })]);
    s().applyLoaded({ nope: 1 });
    await s().clearHistory();
    expect(s().orders.map((o) => o.id)).toEqual(['1', '2']);
  });
});

describe('scheduled-order form', () => {
  it('after a success in the last 30 s of a minute the form holds a time that passes the check', async () => {
    const clock = vi.spyOn(scheduleClock, 'now');
    clock.mockReturnValue(new Date(2026, 5, 10, 12, 0, 10).getTime());
    resetScheduleFormForTests();
    installFakeBridge({ schedule_order: () => so({ triggerType: 'TIME' }) });
    const form = () => useScheduleFormStore.getState();
    form().patch({ symbol: 'ETHUSDT', quoteOrderQty: '10', executeAt: new Date(2026, 5, 10, 12, 5, 0).getTime() });
    const at = new Date(2026, 5, 10, 12, 0, 45).getTime();
    clock.mockReturnValue(at);
    const cat = { size: 1, has: () => true };
    expect(await form().submit(cat)).toBeNull();
    expect(form().values.executeAt).toBe(new Date(2026, 5, 10, 12, 2, 0).getTime());
    expect(validateSchedule({ ...form().values, quoteOrderQty: '10' }, cat, at)).toBeNull();
    clock.mockRestore();
  });
});

describe('alertsStore', () => {
  const al = (p: Partial<PriceAlert>): PriceAlert => ({
    id: 'x', symbol: 'BTCUSDT', price: '100', condition: 'ABOVE', active: true, createdAt: 1, triggeredAt: null, triggeredPrice: null, ...p,
  });

  it('the answer of add_alert and "alert:created" keep one copy; a trigger is never undone by a late copy', async () => {
    let release!: (v: PriceAlert) => void;
    installFakeBridge({ add_alert: () => new Promise((r) => (release = r)) });
    const adding = a().add('BTCUSDT', '100', 'ABOVE');
    a().applyCreated(al({}));
    a().applyTriggered(al({ active: false, triggeredAt: 9, triggeredPrice: '100.5' }));
    release(al({}));
    await adding;
    expect(a().alerts).toEqual([al({ active: false, triggeredAt: 9, triggeredPrice: '100.5' })]);
  });

  it('removal by event is silent; from the popover it toasts; clearing keeps active ones', async () => {
    const success = vi.spyOn(toast, 'success');
    installFakeBridge({ remove_alert: () => null, clear_triggered_alerts: () => null });
    a().applyLoaded([al({ id: '1' }), al({ id: '2', active: false }), al({ id: '3' })]);
    a().applyRemoved('1');
    expect(success).not.toHaveBeenCalled();
    await a().remove('3');
    expect(success).toHaveBeenCalledTimes(1);
    a().applyCreated(al({ id: '4' }));
    await a().clearTriggered();
    expect(a().alerts.map((x) => x.id)).toEqual(['4']);
  });
});

describe('an event handled while the list is on its way', () => {
  const alert = (p: Partial<PriceAlert>): PriceAlert => ({
    id: '1', symbol: 'BTCUSDT', price: '100', condition: 'ABOVE', active: true, createdAt: 1, triggeredAt: null, triggeredPrice: null, ...p,
  });
  it.each([
    {
      name: 'alerts: fired, removed',
      command: 'list_alerts',
      answer: [alert({ id: '1' }), alert({ id: '2' })],
      load: () => a().hydrate(),
      events: () => {
        a().applyTriggered(alert({ id: '1', active: false, triggeredAt: 5, triggeredPrice: '101' }));
        a().applyRemoved('2');
      },
      shown: () => a().alerts.map((x) => `${x.id}:${x.active}`),
      expected: ['1:false'],
    },
    {
      name: 'scheduled: executed, cancelled',
      command: 'list_scheduled',
      answer: [so({ id: '1' }), so({ id: '2' })],
      load: () => s().hydrate(),
      events: () => {
        s().applyExecuted(so({ id: '1', status: 'executed', orderId: '9', executedAt: 5 }));
        s().applyUpdate(so({ id: '2', status: 'cancelled' }));
      },
      shown: () => s().orders.map((o) => `${o.id}:${o.status}`).sort(),
      expected: ['1:executed', '2:cancelled'],
    },
  ])('$name: applied over the answer, not undone by it', async ({ command, answer, load, events, shown, expected }) => {
    let release!: () => void;
    const gate = new Promise<void>((r) => (release = r));
    installFakeBridge({
      [command]: async () => {
        await gate;
        return answer;
      },
    });
    const loading = load();
    events();
    release();
    await loading;
    expect(shown()).toEqual(expected);
  });
});
