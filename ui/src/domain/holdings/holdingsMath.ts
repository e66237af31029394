// The holdings engine's arithmetic: cost basis, realised profit, statistics,
// account merges, positions and the stored form. No store, no I/O: every
// function takes the current data and answers the changed parts.
import { toDecimal, toNumber, ZERO, type Decimal } from '../../core/numbers/decimal';
import { dayKey, isoWeekKey, monthKey, sameDay, startOfDay, yearKey } from '../market/dates';
import type {
  AccountBalances,
  AccountMode,
  BalanceRecord,
  Balances,
  BucketLabel,
  ClosedTrade,
  FillRecord,
  HoldingsData,
  ModeResults,
  PositionRow,
  StatsBucket,
  TradeMarker,
  WsFill,
} from './types';

export const ZERO_AMOUNT = 1e-10;
export const CLOSED_TRADES_LIMIT = 1000;
export const TRADE_MARKERS_LIMIT = 2000;
export const STORED_FILL_IDS_LIMIT = 2000;
export const DEFAULT_FILLS_LIMIT = 2000;
export const BUCKET_LIMITS = { dailyStats: 90, weeklyStats: 53, monthlyStats: 12, yearlyStats: 5 } as const;
const STABLES = new Set(['USDT', 'USDC']);

export type Warn = (message: string) => void;

/** `fillsHistorySize` as a limit: anything but a finite number above 0 is 2000. */
export function fillsLimitOf(size: unknown): number {
  return typeof size === 'number' && Number.isFinite(size) && size > 0 ? Math.floor(size) : DEFAULT_FILLS_LIMIT;
}

export function splitQuotedPair(pair: string): { assetBase: string; assetQuote: string } {
  const p = pair.toUpperCase();
  const assetQuote = p.endsWith('USDC') ? 'USDC' : 'USDT';
  return { assetBase: p.slice(0, Math.max(0, p.length - 4)), assetQuote };
}

/** A pair the engine can book: it ends in USDT or USDC and has a base. */
export function isBookablePair(pair: string): boolean {
  const p = pair.toUpperCase();
  return p.length > 4 && (p.endsWith('USDT') || p.endsWith('USDC'));
}

/** An amount as a decimal (0 when it is no number), so sums and differences carry no float noise. */
const dec = (x: number): Decimal => toDecimal(x) ?? ZERO;

function num(text: unknown): number {
  if (typeof text === 'number') return text;
  if (typeof text !== 'string' || text.trim() === '') return NaN;
  return Number(text.trim());
}

export function newBalanceRecord(asset: string, now: number): BalanceRecord {
  return {
    asset,
    free: 0,
    locked: 0,
    avgEntryPrice: 0,
    totalBought: 0,
    totalSold: 0,
    totalFeesQuote: 0,
    realizedPnl: 0,
    historyAnchor: 0,
    updatedAt: now,
  };
}

export function emptyBucket(label: BucketLabel, key: string): StatsBucket {
  return {
    [label]: key,
    realizedPnl: 0,
    fees: 0,
    volume: 0,
    trades: 0,
    wins: 0,
    losses: 0,
    grossProfit: 0,
    grossLoss: 0,
    winRate: 0,
    profitFactor: 0,
  } as StatsBucket;
}

export function emptyAllTime(): StatsBucket {
  return emptyBucket('date', 'all');
}

/** Win rate and profit factor from the counts (infinity when only gains). */
export function withRatios(b: StatsBucket): StatsBucket {
  const winRate = b.trades > 0 ? b.wins / b.trades : 0;
  const profitFactor = b.grossLoss > 0 ? b.grossProfit / b.grossLoss : b.grossProfit > 0 ? Infinity : 0;
  return { ...b, winRate, profitFactor };
}

export function addToBucket(b: StatsBucket, pnl: number, fee: number, volume: number, closing: boolean): StatsBucket {
  const next: StatsBucket = {
    ...b,
    realizedPnl: b.realizedPnl + pnl,
    fees: b.fees + fee,
    volume: b.volume + volume,
  };
  if (closing) {
    next.trades += 1;
    if (pnl > 0) {
      next.wins += 1;
      next.grossProfit += pnl;
    } else if (pnl < 0) {
      next.losses += 1;
      next.grossLoss += -pnl;
    }
  }
  return withRatios(next);
}

/** Fee in quote units; a fee in a third asset counts as 0 with a warning. */
export function commissionInQuote(
  commission: number,
  commissionAsset: string,
  base: string,
  quote: string,
  price: number,
  warn: Warn,
): number {
  if (!Number.isFinite(commission) || commission === 0) return 0;
  if (commissionAsset === quote) return commission;
  if (commissionAsset === base) return commission * price;
  warn(`comisión en ${commissionAsset} no convertible a ${quote}; se ignora en el P&L`);
  return 0;
}

export interface BookContext {
  now: number;
  fillsLimit: number;
  /** Processed fill ids in booking order; a booked id is added here. */
  processed: Set<string>;
  warn: Warn;
}

type StatsPart = Pick<
  HoldingsData,
  'dailyStats' | 'weeklyStats' | 'monthlyStats' | 'yearlyStats' | 'allTimeStats' | 'lastSessionStart'
>;

function bumpMap(
  map: Record<string, StatsBucket>,
  label: BucketLabel,
  key: string,
  args: [number, number, number, boolean],
): Record<string, StatsBucket> {
  const current = map[key] ?? emptyBucket(label, key);
  return { ...map, [key]: addToBucket(current, ...args) };
}

export function updateStats(
  data: StatsPart,
  t: number,
  pnl: number,
  fee: number,
  volume: number,
  closing: boolean,
): StatsPart {
  const args: [number, number, number, boolean] = [pnl, fee, volume, closing];
  return {
    dailyStats: bumpMap(data.dailyStats, 'date', dayKey(t), args),
    weeklyStats: bumpMap(data.weeklyStats, 'week', isoWeekKey(t), args),
    monthlyStats: bumpMap(data.monthlyStats, 'month', monthKey(t), args),
    yearlyStats: bumpMap(data.yearlyStats, 'year', yearKey(t), args),
    allTimeStats: addToBucket(data.allTimeStats, ...args),
    lastSessionStart: sameDay(data.lastSessionStart, t) ? data.lastSessionStart : startOfDay(t),
  };
}

export function buildFillRecord(fill: WsFill): FillRecord {
  const symbol = String(fill.symbol ?? '').toUpperCase();
  const { assetBase, assetQuote } = splitQuotedPair(symbol);
  return {
    id: typeof fill.id === 'string' ? fill.id : '',
    orderId: fill.orderId == null ? '' : String(fill.orderId),
    symbol,
    assetBase,
    assetQuote,
    side: fill.isBuyer === true ? 'BUY' : 'SELL',
    price: num(fill.price),
    qty: num(fill.qty),
    quoteQty: num(fill.quoteQty),
    commission: num(fill.commission),
    commissionAsset: typeof fill.commissionAsset === 'string' ? fill.commissionAsset : '',
    commissionInQuote: 0,
    time: typeof fill.time === 'number' ? fill.time : 0,
    isMaker: fill.isMaker === true,
    realizedPnl: 0,
    closing: false,
  };
}

/**
 * Books one fill. Answers the changed parts of the data, or null when the
 * fill changes nothing (invalid, foreign quote, or a duplicate already listed).
 */
export function bookFill(data: HoldingsData, fill: WsFill, ctx: BookContext): Partial<HoldingsData> | null {
  const rec = buildFillRecord(fill);
  if (!Number.isFinite(rec.price) || !Number.isFinite(rec.qty) || rec.qty <= 0) {
    ctx.warn('fill ignorado por datos inválidos');
    return null;
  }
  // The private stream reports trades made elsewhere too; a pair quoted in
  // another asset has no place in a USDT/USDC cost basis.
  if (!isBookablePair(rec.symbol)) {
    ctx.warn(`fill de ${rec.symbol} ignorado: el activo de cotización no es USDT ni USDC`);
    return null;
  }
  if (rec.id !== '') {
    if (ctx.processed.has(rec.id)) {
      if (data.fills.some((f) => f.id === rec.id)) return null;
      return { fills: [rec, ...data.fills].slice(0, ctx.fillsLimit) };
    }
    ctx.processed.add(rec.id);
  }

  const base = rec.assetBase;
  const prev = data.balances[base] ?? newBalanceRecord(base, ctx.now);
  const b: BalanceRecord = { ...prev };
  const fee = commissionInQuote(rec.commission, rec.commissionAsset, base, rec.assetQuote, rec.price, ctx.warn);
  rec.commissionInQuote = fee;

  let booked = 0;
  let closing = false;
  let closePct: number | null = null;
  let pnlPct: number | null = null;
  if (rec.side === 'BUY') {
    // The entry price takes the fee into the cost, whatever asset it was
    // charged in. What the buy holds, though, is what was received: a fee in
    // the base asset is taken from the quantity (as the exchange and the
    // paper engine report the balance), so that selling all of it closes the
    // position. The exchange's fill reports the quantity traded; the paper
    // engine's fill already reports the quantity received, net of that fee.
    const qty = dec(rec.qty);
    const feeTaken = data.accountMode !== 'paper' && rec.commissionAsset === base && rec.commission > 0;
    const baseFee = feeTaken ? dec(rec.commission) : ZERO;
    const received = baseFee.lt(qty) ? qty.minus(baseFee) : ZERO;
    const known = dec(b.totalBought).minus(dec(b.totalSold));
    // Coins sold beyond the booked buys were held from elsewhere; that
    // shortfall is settled, so this buy's quantity counts as known in full.
    if (known.lt(0)) b.totalSold = b.totalBought;
    const held = Math.max(0, toNumber(known));
    b.avgEntryPrice = (b.avgEntryPrice * held + rec.price * rec.qty + fee) / (held + rec.qty);
    b.totalBought = toNumber(dec(b.totalBought).plus(received));
    b.free = toNumber(dec(b.free).plus(received));
  } else {
    closing = b.avgEntryPrice > 0;
    if (!closing) ctx.warn(`venta de ${base} sin precio de entrada conocido; P&L no atribuido`);
    const holding = amountOf(b);
    closePct = holding > 0 ? (rec.qty / holding) * 100 : null;
    if (closing) {
      pnlPct = ((rec.price - b.avgEntryPrice) / b.avgEntryPrice) * 100;
      // Only the sold quantity whose cost is known has a profit to book.
      booked = (rec.price - b.avgEntryPrice) * Math.min(rec.qty, costKnownQty(b)) - fee;
    }
    b.realizedPnl += booked;
    const free = dec(b.free).minus(dec(rec.qty));
    b.free = free.gt(0) ? toNumber(free) : 0;
    b.totalSold = toNumber(dec(b.totalSold).plus(dec(rec.qty)));
    if (toNumber(dec(b.totalBought).minus(dec(b.totalSold))) <= ZERO_AMOUNT) b.avgEntryPrice = 0;
  }
  const t = rec.time > 0 && Number.isFinite(rec.time) ? rec.time : ctx.now;
  b.totalFeesQuote += fee;
  b.updatedAt = t;
  b.historyAnchor = Math.max(b.historyAnchor, t);
  rec.realizedPnl = booked;
  rec.closing = closing;

  const volume = Number.isFinite(rec.quoteQty) ? rec.quoteQty : 0;
  const stats = updateStats(data, t, booked, fee, volume, closing);
  const marker: TradeMarker = {
    id: rec.id !== '' ? rec.id : `${rec.orderId}-${rec.time}`,
    symbol: rec.symbol,
    side: rec.side,
    time: t,
    qty: rec.qty,
    price: rec.price,
    quoteQty: volume,
    closePct,
    pnlPct,
  };
  const out: Partial<HoldingsData> = {
    ...stats,
    balances: { ...data.balances, [base]: b },
    fills: [rec, ...data.fills].slice(0, ctx.fillsLimit),
    tradeMarkers: [marker, ...data.tradeMarkers].slice(0, TRADE_MARKERS_LIMIT),
  };
  if (closing) {
    const trade: ClosedTrade = { id: rec.id !== '' ? rec.id : marker.id, symbol: rec.symbol, time: t, pnl: booked };
    out.closedTrades = [trade, ...data.closedTrades].slice(0, CLOSED_TRADES_LIMIT);
  }
  return out;
}

/** Merges an account answer or a "ws:account" push into the balances. */
export function mergeAccount(balances: Balances, account: AccountBalances, replace: boolean, now: number): Balances {
  const list = Array.isArray(account?.balances) ? account.balances : [];
  let next: Balances;
  if (replace) {
    const listed = new Set(list.map((b) => b?.asset));
    next = {};
    for (const [asset, rec] of Object.entries(balances)) if (listed.has(asset)) next[asset] = rec;
  } else {
    next = { ...balances };
  }
  for (const bal of list) {
    if (!bal || typeof bal.asset !== 'string') continue;
    const free = num(bal.free);
    const locked = num(bal.locked);
    if (!Number.isFinite(free) || !Number.isFinite(locked)) continue;
    const existing = next[bal.asset];
    if (free === 0 && locked === 0 && !existing) continue;
    next[bal.asset] = { ...(existing ?? newBalanceRecord(bal.asset, now)), free, locked, updatedAt: now };
  }
  return next;
}

/**
 * The balances to use for `mode`: when the engine switches account, the
 * current records are parked under their mode and the target mode's parked
 * records (or none) come back, so neither account inherits the other's cost basis.
 */
export function switchAccountMode(
  data: Pick<HoldingsData, 'balances' | 'accountMode' | 'parkedBalances'>,
  mode: AccountMode,
): Pick<HoldingsData, 'balances' | 'accountMode' | 'parkedBalances'> {
  if (data.accountMode === mode) return data;
  const parked = { ...data.parkedBalances, [data.accountMode]: data.balances };
  const balances = parked[mode] ?? {};
  delete parked[mode];
  return { balances, accountMode: mode, parkedBalances: parked };
}

/** The live account's records, wherever they sit now (in use or parked). */
export function liveBalancesOf(data: Pick<HoldingsData, 'balances' | 'accountMode' | 'parkedBalances'>): Balances | undefined {
  return data.accountMode === 'live' ? data.balances : data.parkedBalances.live;
}

/** Puts the live account's records back in their place for the account in use. */
export function withLiveBalances(
  data: Pick<HoldingsData, 'balances' | 'accountMode' | 'parkedBalances'>,
  live: Balances,
): Pick<HoldingsData, 'balances' | 'parkedBalances'> {
  return data.accountMode === 'live'
    ? { balances: live, parkedBalances: data.parkedBalances }
    : { balances: data.balances, parkedBalances: { ...data.parkedBalances, live } };
}

export function emptyResults(): ModeResults {
  return {
    fills: [],
    closedTrades: [],
    tradeMarkers: [],
    dailyStats: {},
    weeklyStats: {},
    monthlyStats: {},
    yearlyStats: {},
    allTimeStats: emptyAllTime(),
  };
}

function resultsIn(data: ModeResults): ModeResults {
  return {
    fills: data.fills,
    closedTrades: data.closedTrades,
    tradeMarkers: data.tradeMarkers,
    dailyStats: data.dailyStats,
    weeklyStats: data.weeklyStats,
    monthlyStats: data.monthlyStats,
    yearlyStats: data.yearlyStats,
    allTimeStats: data.allTimeStats,
  };
}

/**
 * The results to show for `mode`: each account keeps its own trades,
 * statistics and markers. On a switch the current ones are parked under
 * their mode and the target mode's come back (or none).
 */
export function switchResultsMode(
  data: ModeResults & Pick<HoldingsData, 'accountMode' | 'parkedResults'>,
  mode: AccountMode,
): ModeResults & Pick<HoldingsData, 'parkedResults'> {
  if (data.accountMode === mode) return { ...resultsIn(data), parkedResults: data.parkedResults };
  const parked = { ...data.parkedResults, [data.accountMode]: resultsIn(data) };
  const back = parked[mode] ?? emptyResults();
  delete parked[mode];
  return { ...back, parkedResults: parked };
}

/** The live account's results, wherever they sit now (shown or parked). */
export function liveResultsOf(data: ModeResults & Pick<HoldingsData, 'accountMode' | 'parkedResults'>): ModeResults | undefined {
  return data.accountMode === 'live' ? resultsIn(data) : data.parkedResults.live;
}

/** Puts the live account's results back in their place for the account in use. */
export function withLiveResults(
  data: Pick<HoldingsData, 'accountMode' | 'parkedResults'>,
  live: ModeResults,
): Partial<HoldingsData> {
  return data.accountMode === 'live' ? { ...live } : { parkedResults: { ...data.parkedResults, live } };
}

export function clearedAccount(keepStats: boolean, now: number): Partial<HoldingsData> {
  const out: Partial<HoldingsData> = {
    balances: {},
    fills: [],
    lastSessionStart: startOfDay(now),
    lastAccountUpdate: 0,
  };
  if (!keepStats) {
    out.dailyStats = {};
    out.weeklyStats = {};
    out.monthlyStats = {};
    out.yearlyStats = {};
    out.allTimeStats = emptyAllTime();
    out.closedTrades = [];
  }
  return out;
}

/** What is held, free plus locked, summed exactly (0.7 + 0.1 is 0.8, not 0.7999…). */
export const heldAmount = (b: Pick<BalanceRecord, 'free' | 'locked'>): Decimal => dec(b.free).plus(dec(b.locked));
const amountOf = (b: BalanceRecord) => toNumber(heldAmount(b));
const isHeldAsset = (b: BalanceRecord) => !STABLES.has(b.asset) && amountOf(b) > ZERO_AMOUNT;

export type PriceLookup = (pair: string) => number | undefined | null;

/**
 * The part of a holding whose cost is known: what the booked buys left after
 * the booked sells, never more than is held. Coins held before any booked buy
 * (deposits, trades made elsewhere) have no entry price, and a later buy must
 * not lend them its own.
 */
export function costKnownQty(b: BalanceRecord): number {
  if (!(b.avgEntryPrice > 0)) return 0;
  return Math.min(amountOf(b), Math.max(0, b.totalBought - b.totalSold));
}

/** Whether the entry price covers only part of the holding. */
export function costCoversPart(row: Pick<PositionRow, 'hasCost' | 'costQty' | 'balance'>): boolean {
  const amount = amountOf(row.balance);
  return row.hasCost && amount - row.costQty > amount * 1e-9 + ZERO_AMOUNT;
}

export function unrealizedOf(balances: Balances, asset: string, price: number | undefined | null): number {
  const b = balances[asset];
  if (!b || price == null || !Number.isFinite(price) || b.avgEntryPrice <= 0) return 0;
  return (price - b.avgEntryPrice) * costKnownQty(b);
}

export function totalUnrealized(balances: Balances, priceOfAsset: (asset: string) => number | undefined | null): number {
  let sum = 0;
  for (const asset of Object.keys(balances)) sum += unrealizedOf(balances, asset, priceOfAsset(asset));
  return sum;
}

export function totalRealized(balances: Balances): number {
  let sum = 0;
  for (const b of Object.values(balances)) sum += b.realizedPnl;
  return sum;
}

/** Position rows: held non-stable assets with a price, largest value first. */
export function derivePositions(
  balances: Balances,
  priceOf: PriceLookup,
  minOf?: (asset: string) => number | undefined | null,
): PositionRow[] {
  const rows: PositionRow[] = [];
  for (const b of Object.values(balances)) {
    if (!isHeldAsset(b)) continue;
    const amount = amountOf(b);
    if (minOf) {
      const min = minOf(b.asset);
      if (min != null && min > 0 && amount < min) continue;
    }
    const symbol = `${b.asset}USDT`;
    const raw = priceOf(symbol);
    const price = raw != null && Number.isFinite(raw) ? raw : 0;
    const hasPrice = price > 0;
    if (!hasPrice) continue;
    const costQty = costKnownQty(b);
    const hasCost = costQty > 0;
    const unrealizedPnl = hasCost ? (price - b.avgEntryPrice) * costQty : 0;
    const cost = b.avgEntryPrice * costQty;
    rows.push({
      asset: b.asset,
      symbol,
      balance: b,
      currentPrice: price,
      unrealizedPnl,
      unrealizedPnlPct: hasCost && cost > 0 ? (unrealizedPnl / cost) * 100 : 0,
      valueUsdt: amount * price,
      hasCost,
      costQty,
      hasPrice,
    });
  }
  return rows.sort((a, b) => b.valueUsdt - a.valueUsdt);
}

/** The USDT pairs of held assets that reach their pair's quantity step, sorted. */
export function heldPairsOf(balances: Balances, stepOf: (pair: string) => number | undefined | null): string[] {
  const out: string[] = [];
  for (const b of Object.values(balances)) {
    if (!isHeldAsset(b)) continue;
    const pair = `${b.asset}USDT`;
    const raw = stepOf(pair);
    const step = raw != null && Number.isFinite(raw) && raw > 0 ? raw : 1e-8;
    if (amountOf(b) >= step) out.push(pair);
  }
  return out.sort();
}

// ---- stored form ----------------------------------------------------------

function cutNewest(map: Record<string, StatsBucket>, keep: number): Record<string, unknown> {
  const keys = Object.keys(map).sort();
  const out: Record<string, unknown> = {};
  for (const k of keys.slice(Math.max(0, keys.length - keep))) out[k] = storedBucket(map[k]!);
  return out;
}

function storedBucket(b: StatsBucket): Record<string, unknown> {
  return { ...b, profitFactor: Number.isFinite(b.profitFactor) ? b.profitFactor : null };
}

/** The value written under `holdings_state`. */
export function toStored(data: HoldingsData, processed: Iterable<string>): Record<string, unknown> {
  const ids = [...processed];
  return {
    balances: data.balances,
    tradeMarkers: data.tradeMarkers.slice(0, TRADE_MARKERS_LIMIT),
    closedTrades: data.closedTrades.slice(0, CLOSED_TRADES_LIMIT),
    dailyStats: cutNewest(data.dailyStats, BUCKET_LIMITS.dailyStats),
    weeklyStats: cutNewest(data.weeklyStats, BUCKET_LIMITS.weeklyStats),
    monthlyStats: cutNewest(data.monthlyStats, BUCKET_LIMITS.monthlyStats),
    yearlyStats: cutNewest(data.yearlyStats, BUCKET_LIMITS.yearlyStats),
    allTimeStats: storedBucket(data.allTimeStats),
    processedFillIds: ids.slice(Math.max(0, ids.length - STORED_FILL_IDS_LIMIT)),
    lastSessionStart: data.lastSessionStart,
    lastAccountUpdate: data.lastAccountUpdate,
    accountMode: data.accountMode,
    parkedBalances: data.parkedBalances,
    // The results above are this account's; without this field (values
    // written before results were kept per account) they are read as live.
    resultsMode: data.accountMode,
    parkedResults: Object.fromEntries(
      Object.entries(data.parkedResults).map(([mode, r]) => [mode, storedResults(r)]),
    ),
  };
}

function storedResults(r: ModeResults): Record<string, unknown> {
  return {
    tradeMarkers: r.tradeMarkers.slice(0, TRADE_MARKERS_LIMIT),
    closedTrades: r.closedTrades.slice(0, CLOSED_TRADES_LIMIT),
    dailyStats: cutNewest(r.dailyStats, BUCKET_LIMITS.dailyStats),
    weeklyStats: cutNewest(r.weeklyStats, BUCKET_LIMITS.weeklyStats),
    monthlyStats: cutNewest(r.monthlyStats, BUCKET_LIMITS.monthlyStats),
    yearlyStats: cutNewest(r.yearlyStats, BUCKET_LIMITS.yearlyStats),
    allTimeStats: storedBucket(r.allTimeStats),
  };
}

const isObj = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);
const finite = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v);
const numOr0 = (v: unknown) => (finite(v) ? v : 0);

function readBalances(v: unknown, now: number): Balances {
  const out: Balances = {};
  if (!isObj(v)) return out;
  for (const [asset, raw] of Object.entries(v)) {
    if (!isObj(raw)) continue;
    const r = newBalanceRecord(asset, now);
    out[asset] = {
      asset,
      free: numOr0(raw.free),
      locked: numOr0(raw.locked),
      avgEntryPrice: numOr0(raw.avgEntryPrice),
      totalBought: numOr0(raw.totalBought),
      totalSold: numOr0(raw.totalSold),
      totalFeesQuote: numOr0(raw.totalFeesQuote),
      realizedPnl: numOr0(raw.realizedPnl),
      historyAnchor: numOr0(raw.historyAnchor),
      updatedAt: finite(raw.updatedAt) ? raw.updatedAt : r.updatedAt,
    };
  }
  return out;
}

function readBucket(v: unknown, label: BucketLabel, key: string): StatsBucket {
  const b = emptyBucket(label, key);
  if (isObj(v)) {
    for (const f of ['realizedPnl', 'fees', 'volume', 'trades', 'wins', 'losses', 'grossProfit', 'grossLoss'] as const) {
      b[f] = numOr0(v[f]);
    }
  }
  return withRatios(b);
}

function readBuckets(v: unknown, label: BucketLabel): Record<string, StatsBucket> {
  const out: Record<string, StatsBucket> = {};
  if (!isObj(v)) return out;
  for (const [k, raw] of Object.entries(v)) out[k] = readBucket(raw, label, k);
  return out;
}

export interface HydratedHoldings {
  data: Omit<HoldingsData, 'fills' | 'hydrated' | 'accountStale'>;
  processedFillIds: string[];
}

/** Reads a stored `holdings_state`; anything missing or malformed reads as empty. */
/** `mode`: the account the stored balances belong to when the value does not say. */
export function fromStored(value: unknown, now: number, mode: AccountMode = 'live'): HydratedHoldings {
  const v = isObj(value) ? value : {};
  const parked: Partial<Record<AccountMode, Balances>> = {};
  if (isObj(v.parkedBalances)) {
    for (const mode of ['live', 'paper'] as const) {
      if (isObj(v.parkedBalances[mode])) parked[mode] = readBalances(v.parkedBalances[mode], now);
    }
  }
  const accountMode: AccountMode = v.accountMode === 'paper' || v.accountMode === 'live' ? v.accountMode : mode;
  delete parked[accountMode];
  // Results stored before each account kept its own carry no mode: they go
  // to the live account (a paper reset must never take real trades with it).
  const byMode: Partial<Record<AccountMode, ModeResults>> = {};
  if (isObj(v.parkedResults)) {
    for (const mode of ['live', 'paper'] as const) {
      if (isObj(v.parkedResults[mode])) byMode[mode] = readResults(v.parkedResults[mode]);
    }
  }
  const topMode: AccountMode = v.resultsMode === 'paper' || v.resultsMode === 'live' ? v.resultsMode : 'live';
  byMode[topMode] = readResults(v);
  const current = byMode[accountMode] ?? emptyResults();
  delete byMode[accountMode];
  const storedSession = finite(v.lastSessionStart) ? v.lastSessionStart : 0;
  const { fills: _fills, ...shown } = current;
  return {
    data: {
      balances: readBalances(v.balances, now),
      ...shown,
      lastSessionStart: storedSession > 0 && sameDay(storedSession, now) ? storedSession : startOfDay(now),
      lastAccountUpdate: finite(v.lastAccountUpdate) ? v.lastAccountUpdate : 0,
      accountMode,
      parkedBalances: parked,
      parkedResults: byMode,
    },
    processedFillIds: (Array.isArray(v.processedFillIds) ? v.processedFillIds : []).filter(
      (id): id is string => typeof id === 'string',
    ),
  };
}

/** One account's stored results; anything missing or malformed reads as empty. */
function readResults(v: Record<string, unknown>): ModeResults {
  const tradeMarkers: TradeMarker[] = (Array.isArray(v.tradeMarkers) ? v.tradeMarkers : [])
    .filter(
      (m): m is TradeMarker =>
        isObj(m) &&
        typeof m.symbol === 'string' &&
        (m.side === 'BUY' || m.side === 'SELL') &&
        finite(m.time) &&
        finite(m.qty),
    )
    .slice(0, TRADE_MARKERS_LIMIT);
  const closedTrades: ClosedTrade[] = (Array.isArray(v.closedTrades) ? v.closedTrades : [])
    .filter((c): c is ClosedTrade => isObj(c) && typeof c.symbol === 'string' && finite(c.time) && finite(c.pnl))
    .map((c) => (typeof c.id === 'string' ? c : { ...c, id: `${c.symbol}-${c.time}` }))
    .slice(0, CLOSED_TRADES_LIMIT);
  return {
    fills: [],
    closedTrades,
    tradeMarkers,
    dailyStats: readBuckets(v.dailyStats, 'date'),
    weeklyStats: readBuckets(v.weeklyStats, 'week'),
    monthlyStats: readBuckets(v.monthlyStats, 'month'),
    yearlyStats: readBuckets(v.yearlyStats, 'year'),
    allTimeStats: isObj(v.allTimeStats) ? readBucket(v.allTimeStats, 'date', 'all') : emptyAllTime(),
  };
}

export function emptyHoldingsData(now: number): HoldingsData {
  return {
    balances: {},
    fills: [],
    closedTrades: [],
    tradeMarkers: [],
    dailyStats: {},
    weeklyStats: {},
    monthlyStats: {},
    yearlyStats: {},
    allTimeStats: emptyAllTime(),
    lastSessionStart: startOfDay(now),
    lastAccountUpdate: 0,
    accountStale: false,
    accountMode: 'live',
    parkedBalances: {},
    parkedResults: {},
    hydrated: false,
  };
}
