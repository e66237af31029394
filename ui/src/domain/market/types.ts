// Records the backend sends to the page (decimal values travel as texts).

export interface WsTicker {
  symbol: string;
  lastPrice: string;
  priceChangePercent: string;
  volume: string;
  highPrice: string;
  lowPrice: string;
  quoteVolume: string;
  openTime: number;
  closeTime: number;
}

export interface DepthSnapshot {
  symbol: string;
  bids: Array<[string, string]>;
  asks: Array<[string, string]>;
  version?: string | number;
  cts?: number;
}

export interface Kline {
  symbol: string;
  interval: string;
  openTime: number;
  open: string;
  high: string;
  low: string;
  close: string;
  volume: string;
  isClosed: boolean;
}

export interface PublicTrade {
  symbol: string;
  price: string;
  qty: string;
  time: number;
  tradeType: number;
  tradeId: string;
}

export interface BookTickerPayload {
  symbol: string;
  bidPrice: string;
  bidQuantity: string;
  askPrice: string;
  askQuantity: string;
  version?: string;
  lastOrderCreateTime?: number;
}

export interface BookTop {
  bidPrice: string;
  bidQty: string;
  askPrice: string;
  askQty: string;
}

export interface SymbolInfo {
  symbol: string;
  baseAsset: string;
  quoteAsset: string;
  status: string;
  orderTypes?: string[];
  baseAssetPrecision?: number;
  quoteAssetPrecision?: number;
  quotePrecision?: number;
  baseSizePrecision?: string;
  quoteAmountPrecision?: string;
  [extra: string]: unknown;
}

export type WsStatus = 'connected' | 'disconnected' | 'reconnecting' | 'invalid_credentials' | 'no_credentials';

/** A pair as it is stored and compared: trimmed and upper-cased. */
export function normalizePair(pair: unknown): string {
  return typeof pair === 'string' ? pair.trim().toUpperCase() : '';
}

/** Parses a decimal text or number; NaN when it is neither. */
export function num(v: unknown): number {
  if (typeof v === 'number') return v;
  if (typeof v === 'string' && v.trim() !== '') return Number(v);
  return NaN;
}
