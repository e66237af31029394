// Own trades: sound, log entry and native notification. The holdings store
// books the fill (its module adds that call here).
import { useHoldingsStore } from '../../../domain/holdings/holdingsStore';
import type { WsFill } from '../../../domain/holdings/types';
import { t } from '../../../core/i18n';
import { useLogStore } from '../../../domain/logs/logStore';
import { formatPrice, pairLabel, splitSymbol } from '../../../domain/market/format';
import { notifyNative } from '../../../domain/notify/notifyNative';
import { playCue } from '../../../domain/notify/sounds';
import { objectPayload, shownText, textField, type DomainHandlers } from '../events';

export function announceFill(payload: unknown): void {
  const f = objectPayload(payload);
  const symbol = textField(f, 'symbol');
  const qty = shownText(f.qty);
  const price = shownText(f.price);
  const buyer = f.isBuyer === true;
  playCue('fills');
  useLogStore.getState().addEntry('info', 'ws', `fill ${buyer ? 'BUY' : 'SELL'} ${qty} ${symbol} @ ${price}`, {
    orderId: f.orderId,
    commission: f.commission,
    asset: f.commissionAsset,
  });
  void notifyNative(
    'fill',
    t('notifications.titles.fill'),
    t('notifications.bodies.fill', {
      side: buyer ? t('order.buy') : t('order.sell'),
      qty,
      base: splitSymbol(symbol).base,
      price: formatPrice(Number(price)),
      symbol: pairLabel(symbol),
    }),
  );
}

export const fillHandlers: DomainHandlers = {
  'ws:fill': (payload) => {
    useHoldingsStore.getState().applyFill(objectPayload(payload) as unknown as WsFill);
    announceFill(payload);
  },
};
