// Records of the holdings engine: what the backend sends (fills, balances)
// and what the engine keeps (cost basis per asset, bookings, statistics).

/** One own trade as "ws:fill" and `api_get_my_trades` deliver it. */
export interface WsFill {
  symbol: string;
  id: string;
  orderId: string;
  price: string;
  qty: string;
  quoteQty: string;
  commission: string;
  commissionAsset: string;
  time: number;
  isBuyer: boolean;
  isMaker: boolean;
}

export interface Balance {
  asset: string;
  free: string;
  locked: string;
}

export interface AccountBalances {
  balances: Balance[];
}

export interface BalanceRecord {
  asset: string;
  free: number;
  locked: number;
  avgEntryPrice: number;
  totalBought: number;
  totalSold: number;
  totalFeesQuote: number;
  realizedPnl: number;
  historyAnchor: number;
  updatedAt: number;
}

export type Balances = Record<string, BalanceRecord>;

export interface FillRecord {
  id: string;
  orderId: string;
  symbol: string;
  assetBase: string;
  assetQuote: string;
  side: 'BUY' | 'SELL';
  price: number;
  qty: number;
  quoteQty: number;
  commission: number;
  commissionAsset: string;
  commissionInQuote: number;
  time: number;
  isMaker: boolean;
  realizedPnl: number;
  closing: boolean;
}

export interface ClosedTrade {
  id: string;
  symbol: string;
  time: number;
  pnl: number;
}

export interface TradeMarker {
  id: string;
  symbol: string;
  side: 'BUY' | 'SELL';
  time: number;
  qty: number;
  price: number;
  quoteQty: number;
  closePct: number | null;
  pnlPct: number | null;
}

/** Label field names of the statistics buckets. */
export type BucketLabel = 'date' | 'week' | 'month' | 'year';

export interface StatsFigures {
  realizedPnl: number;
  fees: number;
  volume: number;
  trades: number;
  wins: number;
  losses: number;
  grossProfit: number;
  grossLoss: number;
  winRate: number;
  profitFactor: number;
}

/** A bucket carries exactly one label field (date, week, month or year). */
export type StatsBucket = StatsFigures & Partial<Record<BucketLabel, string>>;

export type AccountMode = 'live' | 'paper';

/** What one account (live or paper) has traded: its own results. */
export interface ModeResults {
  fills: FillRecord[];
  closedTrades: ClosedTrade[];
  tradeMarkers: TradeMarker[];
  dailyStats: Record<string, StatsBucket>;
  weeklyStats: Record<string, StatsBucket>;
  monthlyStats: Record<string, StatsBucket>;
  yearlyStats: Record<string, StatsBucket>;
  allTimeStats: StatsBucket;
}

/** The state of the engine without its actions. */
export interface HoldingsData {
  balances: Balances;
  fills: FillRecord[];
  closedTrades: ClosedTrade[];
  tradeMarkers: TradeMarker[];
  dailyStats: Record<string, StatsBucket>;
  weeklyStats: Record<string, StatsBucket>;
  monthlyStats: Record<string, StatsBucket>;
  yearlyStats: Record<string, StatsBucket>;
  allTimeStats: StatsBucket;
  lastSessionStart: number;
  lastAccountUpdate: number;
  /** The last account load failed: balances are the last known ones. */
  accountStale: boolean;
  /** Which account (live or paper) `balances` belongs to. */
  accountMode: AccountMode;
  /** The cost-basis records of the other account, kept across mode switches. */
  parkedBalances: Partial<Record<AccountMode, Balances>>;
  /**
   * The other account's results (trades, statistics, chart markers), kept
   * across mode switches: the top-level ones are always `accountMode`'s.
   */
  parkedResults: Partial<Record<AccountMode, ModeResults>>;
  hydrated: boolean;
}

export interface PositionRow {
  asset: string;
  symbol: string;
  balance: BalanceRecord;
  currentPrice: number;
  unrealizedPnl: number;
  unrealizedPnlPct: number;
  valueUsdt: number;
  hasCost: boolean;
  /** The quantity the entry price and the P&L cover (see costKnownQty). */
  costQty: number;
  hasPrice: boolean;
}
