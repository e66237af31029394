// The trades tape: the selected pair's public trades, newest first.
import { memo } from 'react';
import { useTranslation } from 'react-i18next';
import { formatPrice } from '../../domain/market/format';
import { useMarketStore } from '../../domain/market/marketStore';
import type { PublicTrade } from '../../domain/market/types';

const EMPTY: PublicTrade[] = [];
const pad = (n: number) => String(n).padStart(2, '0');

export function clockTime(ms: number): string {
  const d = new Date(ms);
  return `${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}`;
}

export const TradesTape = memo(function TradesTape({ pair }: { pair: string }) {
  const { t } = useTranslation();
  const trades = useMarketStore((s) => s.trades[pair] ?? EMPTY);
  if (trades.length === 0) return <div className="ob-empty">{t('orderbook.trades.empty')}</div>;
  return (
    <div className="tape" data-testid="trades-tape">
      <div className="ob-head">
        <span>{t('orderbook.columns.price')}</span>
        <span>{t('orderbook.columns.qty')}</span>
        <span>{t('orderbook.columns.time')}</span>
      </div>
      <div className="tape-rows">
        {trades.map((tr) => {
          const sell = tr.tradeType === 2;
          const price = formatPrice(Number(tr.price));
          return (
            <div
              key={tr.tradeId}
              className={`tape-row ${sell ? 'ob-ask' : 'ob-bid'}`}
              title={`${t(sell ? 'orderbook.trades.sell' : 'orderbook.trades.buy')} · ${tr.qty} @ ${price}`}
              data-trade-id={tr.tradeId}
            >
              <span className="ob-price">{price}</span>
              <span className="ob-qty">{tr.qty}</span>
              <span className="ob-total">{clockTime(tr.time)}</span>
            </div>
          );
        })}
      </div>
    </div>
  );
});
