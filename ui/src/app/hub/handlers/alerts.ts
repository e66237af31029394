// Price-alert events: sound, log entry and native notification. The alerts
// store applies the records (its module adds those calls here).
import type { PriceAlert } from '../../../domain/alerts/alertsLogic';
import { useAlertsStore } from '../../../domain/alerts/alertsStore';
import { t } from '../../../core/i18n';
import { useLogStore } from '../../../domain/logs/logStore';
import { formatPrice, pairLabel } from '../../../domain/market/format';
import { notifyNative } from '../../../domain/notify/notifyNative';
import { playCue } from '../../../domain/notify/sounds';
import { objectPayload, shownText, type DomainHandlers } from '../events';

function priceNumber(v: unknown): number {
  return typeof v === 'number' ? v : typeof v === 'string' && v.trim() !== '' ? Number(v) : NaN;
}

export function announceTriggered(payload: unknown): void {
  const a = objectPayload(payload);
  const symbol = shownText(a.symbol);
  const price = shownText(a.price);
  const current = shownText(a.triggeredPrice);
  playCue('alerts');
  useLogStore.getState().addEntry(
    'warn',
    'system',
    `alerta disparada: ${symbol} cruzó ${price} (actual ${current || '—'})`,
    { id: a.id, condition: a.condition },
  );
  void notifyNative(
    'alert',
    t('notifications.titles.alert'),
    t('notifications.bodies.alert', {
      symbol: pairLabel(symbol),
      price: formatPrice(priceNumber(a.price)),
      current: current ? formatPrice(priceNumber(a.triggeredPrice)) : '—',
    }),
  );
}

export const alertHandlers: DomainHandlers = {
  'alerts:loaded': (payload) => useAlertsStore.getState().applyLoaded(payload),
  'alert:created': (payload) => useAlertsStore.getState().applyCreated(objectPayload(payload) as unknown as PriceAlert),
  'alert:removed': (payload) => useAlertsStore.getState().applyRemoved(String(payload)),
  'alert:triggered': (payload) => {
    useAlertsStore.getState().applyTriggered(objectPayload(payload) as unknown as PriceAlert);
    announceTriggered(payload);
  },
};
