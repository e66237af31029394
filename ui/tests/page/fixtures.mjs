// Catalogue entries and orders the page scenarios share.
import { FIXED_TIME } from './harness.mjs';

export const btc = {
  symbol: 'BTCUSDT',
  baseAsset: 'BTC',
  quoteAsset: 'USDT',
  status: '1',
  baseAssetPrecision: 6,
  quoteAssetPrecision: 2,
  baseSizePrecision: '0.000001',
  orderTypes: ['LIMIT', 'MARKET'],
};

/** An open LIMIT buy of 0.1 BTCUSDT at 100, as the backend lists it. */
export const openOrder = (extra = {}) => ({
  symbol: 'BTCUSDT',
  side: 'BUY',
  orderType: 'LIMIT',
  price: '100',
  origQty: '0.1',
  executedQty: '0',
  status: 'NEW',
  transactTime: FIXED_TIME,
  cumulativeQuoteQty: '0',
  updateTime: FIXED_TIME,
  ...extra,
});
