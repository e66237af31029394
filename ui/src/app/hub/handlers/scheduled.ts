// Scheduled-order events: sound, log entry and native notification. The
// scheduled-orders store applies the records (its module adds those calls here).
import { t } from '../../../core/i18n';
import { useLogStore } from '../../../domain/logs/logStore';
import { pairLabel } from '../../../domain/market/format';
import { notifyNative } from '../../../domain/notify/notifyNative';
import { playCue } from '../../../domain/notify/sounds';
import type { ScheduledOrder } from '../../../domain/scheduled/scheduledLogic';
import { useScheduledStore } from '../../../domain/scheduled/scheduledStore';
import { objectPayload, shownText, type DomainHandlers } from '../events';

export function announceExecuted(payload: unknown): void {
  const o = objectPayload(payload);
  const symbol = shownText(o.symbol);
  const orderType = shownText(o.orderType);
  const side = shownText(o.side);
  playCue('scheduled');
  useLogStore.getState().addEntry('info', 'scheduler', `programada ejecutada: ${orderType} ${side} ${symbol}`, {
    id: o.id,
    orderId: o.orderId,
    price: o.price,
  });
  const amount = shownText(o.quoteOrderQty) || shownText(o.quantity);
  void notifyNative(
    'scheduled',
    t('notifications.titles.scheduled'),
    t('notifications.bodies.scheduled', { orderType, side, amount, symbol: pairLabel(symbol) }),
  );
}

export function announceFailed(payload: unknown): void {
  const o = objectPayload(payload);
  useLogStore.getState().addEntry(
    'error',
    'scheduler',
    `programada fallida: ${shownText(o.symbol)} — ${shownText(o.error)}`,
    { id: o.id },
  );
}

export const scheduledHandlers: DomainHandlers = {
  'scheduled:loaded': (payload) => useScheduledStore.getState().applyLoaded(payload),
  'scheduled:created': (payload) => useScheduledStore.getState().applyUpdate(objectPayload(payload) as unknown as ScheduledOrder),
  'scheduled:update': (payload) => useScheduledStore.getState().applyUpdate(objectPayload(payload) as unknown as ScheduledOrder),
  'scheduled:executed': (payload) => {
    useScheduledStore.getState().applyExecuted(objectPayload(payload) as unknown as ScheduledOrder);
    announceExecuted(payload);
  },
  'scheduled:failed': (payload) => {
    useScheduledStore.getState().applyFailed(objectPayload(payload) as unknown as ScheduledOrder);
    announceFailed(payload);
  },
};
