// Scheduled-order events: sound, log entry and native notification. The
// scheduled-orders store applies the records (its module adds those calls here).
import { t } from '../../i18n';
import { useLogStore } from '../../logs/logStore';
import { pairLabel } from '../../market/format';
import { notifyNative } from '../../notify/notifyNative';
import { playCue } from '../../notify/sounds';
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
  'scheduled:executed': announceExecuted,
  'scheduled:failed': announceFailed,
};
