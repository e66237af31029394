// Public market pushes into the market store. Each is checked when it
// arrives and applied with the rest of its delivery batch (marketStore's
// `receive…`); any other event applies what is held first.
import { receiveBookTicker, receiveDepth, receiveKline, receiveTrade } from '../../../domain/market/marketStore';
import type { DepthSnapshot, Kline, PublicTrade } from '../../../domain/market/types';
import { PayloadError, objectPayload, textField, type DomainHandlers } from '../events';

const text = (v: unknown): string => (typeof v === 'string' ? v : String(v ?? ''));

export const marketHandlers: DomainHandlers = {
  'ws:book_ticker': (payload) => {
    const p = objectPayload(payload);
    const symbol = textField(p, 'symbol');
    receiveBookTicker(symbol, text(p.bidPrice), text(p.bidQuantity), text(p.askPrice), text(p.askQuantity));
  },
  'ws:depth': (payload) => {
    const p = objectPayload(payload);
    const symbol = textField(p, 'symbol');
    if (!Array.isArray(p.bids) || !Array.isArray(p.asks)) throw new PayloadError('libro sin niveles');
    receiveDepth(symbol, p as unknown as DepthSnapshot);
  },
  'ws:kline': (payload) => {
    const p = objectPayload(payload);
    const symbol = textField(p, 'symbol');
    const interval = textField(p, 'interval');
    if (typeof p.openTime !== 'number' || !Number.isFinite(p.openTime)) throw new PayloadError('vela sin openTime');
    receiveKline(symbol, interval, p as unknown as Kline);
  },
  'ws:trade': (payload) => {
    const p = objectPayload(payload);
    const symbol = textField(p, 'symbol');
    receiveTrade(symbol, p as unknown as PublicTrade);
  },
};

/** The pushes held and applied once per delivery batch; every other event first applies them. */
export const BATCHED_EVENTS: ReadonlySet<string> = new Set(['ws:book_ticker', 'ws:depth', 'ws:kline', 'ws:trade']);
