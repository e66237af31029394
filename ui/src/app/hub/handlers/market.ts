// Public market pushes into the market store.
import { useMarketStore } from '../../../domain/market/marketStore';
import type { DepthSnapshot, Kline, PublicTrade } from '../../../domain/market/types';
import { PayloadError, objectPayload, textField, type DomainHandlers } from '../events';

export const marketHandlers: DomainHandlers = {
  'ws:book_ticker': (payload) => {
    const p = objectPayload(payload);
    const symbol = textField(p, 'symbol');
    useMarketStore.getState().setBookTicker(symbol, {
      bidPrice: String(p.bidPrice ?? ''),
      bidQty: String(p.bidQuantity ?? ''),
      askPrice: String(p.askPrice ?? ''),
      askQty: String(p.askQuantity ?? ''),
    });
  },
  'ws:depth': (payload) => {
    const p = objectPayload(payload);
    const symbol = textField(p, 'symbol');
    if (!Array.isArray(p.bids) || !Array.isArray(p.asks)) throw new PayloadError('libro sin niveles');
    useMarketStore.getState().setDepth(symbol, p as unknown as DepthSnapshot);
  },
  'ws:kline': (payload) => {
    const p = objectPayload(payload);
    const symbol = textField(p, 'symbol');
    const interval = textField(p, 'interval');
    if (typeof p.openTime !== 'number' || !Number.isFinite(p.openTime)) throw new PayloadError('vela sin openTime');
    useMarketStore.getState().appendKline(symbol, interval, p as unknown as Kline);
  },
  'ws:trade': (payload) => {
    const p = objectPayload(payload);
    const symbol = textField(p, 'symbol');
    useMarketStore.getState().appendTrade(symbol, p as unknown as PublicTrade);
  },
};
