// Scheduled orders as the backend sends them, the list upsert, the form's
// checks and request, and the texts of cards and preview.

export type ScheduledStatus = 'pending' | 'executing' | 'executed' | 'failed' | 'cancelled';

export interface ScheduledOrder {
  id: string;
  symbol: string;
  side: string;
  orderType: string;
  quantity: string | null;
  quoteOrderQty: string | null;
  price: string | null;
  triggerType: string;
  executeAt: number | null;
  triggerPrice: string | null;
  triggerCondition: string | null;
  status: string;
  createdAt: number;
  executedAt: number | null;
  error: string | null;
  orderId: string | null;
}

/** One value serves the check, the input's minimum and the issue's text (30 s). */
export const MIN_LEAD_MS = 30000;

const FINAL = new Set(['executed', 'failed', 'cancelled']);
export const isFinalScheduled = (status: string) => FINAL.has(status);

function stage(status: string): number {
  if (status === 'pending') return 0;
  if (status === 'executing') return 1;
  return FINAL.has(status) ? 2 : 0;
}

const byNewest = <T extends { createdAt: number }>(a: T, b: T) => (b.createdAt ?? 0) - (a.createdAt ?? 0);

/**
 * Puts a record in front, drops others with its id and sorts newest first.
 * A record never goes back from a later stage (executing, or a final status)
 * to an earlier one: a late answer of `schedule_order` after the order ran
 * must not show it pending again.
 */
export function upsertScheduled(list: ScheduledOrder[], order: ScheduledOrder): ScheduledOrder[] {
  const current = list.find((o) => o.id === order.id);
  if (current && stage(order.status) < stage(current.status)) return list;
  return [order, ...list.filter((o) => o.id !== order.id)].sort(byNewest);
}

export const pendingOf = (list: ScheduledOrder[]) => list.filter((o) => o.status === 'pending');

export function scheduledPairs(list: ScheduledOrder[]): string[] {
  return [...new Set(pendingOf(list).map((o) => o.symbol.toUpperCase()))];
}

export function pendingPerPair(list: ScheduledOrder[]): Record<string, number> {
  const out: Record<string, number> = {};
  for (const o of pendingOf(list)) {
    const p = o.symbol.toUpperCase();
    out[p] = (out[p] ?? 0) + 1;
  }
  return out;
}

export const HISTORY_WINDOW_MS = 7 * 86400000;

export function historyOf(list: ScheduledOrder[], now: number, hidden: (pair: string) => boolean): ScheduledOrder[] {
  const at = (o: ScheduledOrder) => o.executedAt ?? o.createdAt;
  return list
    .filter((o) => o.status !== 'pending' && o.status !== 'executing')
    .filter((o) => at(o) >= now - HISTORY_WINDOW_MS && !hidden(o.symbol))
    .sort((a, b) => at(b) - at(a));
}

// ---- form -------------------------------------------------------------------

export interface ScheduleFormValues {
  symbol: string;
  side: 'BUY';
  orderType: 'LIMIT' | 'MARKET';
  quantity: string;
  quoteOrderQty: string;
  price: string;
  triggerType: 'TIME' | 'PRICE';
  executeAt: number | null;
  triggerPrice: string;
  triggerCondition: 'ABOVE' | 'BELOW';
}

export type ScheduleIssue =
  | 'noSymbol'
  | 'unknownSymbol'
  | 'invalidQuantity'
  | 'invalidPrice'
  | 'invalidTime'
  | 'invalidTriggerPrice';

export const nextFullMinute = (now: number) => (Math.floor(now / 60000) + 1) * 60000;

/**
 * The time a TIME order starts with: the first full minute past the 30 s
 * lead, so the default passes the time check in every second of a minute
 * (the next full minute is inside the lead during a minute's last 30 s).
 */
export const defaultExecuteAt = (now: number) => nextFullMinute(now + MIN_LEAD_MS);

export function initialFormValues(symbol: string | null, now: number): ScheduleFormValues {
  return {
    symbol: symbol ?? '',
    side: 'BUY',
    orderType: 'MARKET',
    quantity: '',
    quoteOrderQty: '',
    price: '',
    triggerType: 'TIME',
    executeAt: defaultExecuteAt(now),
    triggerPrice: '',
    triggerCondition: 'ABOVE',
  };
}

/** A plain positive decimal: no comma, no hex, no exponent tricks beyond the usual. */
export function isPositiveText(text: string | null | undefined): boolean {
  const t = (text ?? '').trim();
  if (!/^\+?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?$/.test(t)) return false;
  const n = Number(t);
  return Number.isFinite(n) && n > 0;
}

export function validateSchedule(
  v: ScheduleFormValues,
  catalogue: { size: number; has: (pair: string) => boolean },
  now: number,
): ScheduleIssue | null {
  const symbol = v.symbol.trim().toUpperCase();
  if (!symbol) return 'noSymbol';
  if (catalogue.size > 0 && !catalogue.has(symbol)) return 'unknownSymbol';
  if (v.orderType === 'LIMIT') {
    if (!isPositiveText(v.quantity)) return 'invalidQuantity';
    if (!isPositiveText(v.price)) return 'invalidPrice';
  } else if (!isPositiveText(v.quoteOrderQty)) return 'invalidQuantity';
  if (v.triggerType === 'TIME') {
    if (v.executeAt == null || !Number.isFinite(v.executeAt) || v.executeAt <= now + MIN_LEAD_MS) return 'invalidTime';
  } else if (!isPositiveText(v.triggerPrice)) return 'invalidTriggerPrice';
  return null;
}

export interface ScheduleRequest {
  symbol: string;
  side: string;
  orderType: string;
  quantity: string | null;
  quoteOrderQty: string | null;
  price: string | null;
  triggerType: string;
  executeAt: number | null;
  triggerPrice: string | null;
  triggerCondition: string | null;
}

export function buildScheduleRequest(v: ScheduleFormValues): ScheduleRequest {
  const limit = v.orderType === 'LIMIT';
  const time = v.triggerType === 'TIME';
  return {
    symbol: v.symbol.trim().toUpperCase(),
    side: v.side,
    orderType: v.orderType,
    quantity: limit ? v.quantity.trim() : null,
    quoteOrderQty: limit ? null : v.quoteOrderQty.trim(),
    price: limit ? v.price.trim() : null,
    triggerType: v.triggerType,
    executeAt: time ? v.executeAt : null,
    triggerPrice: time ? null : v.triggerPrice.trim(),
    triggerCondition: time ? null : v.triggerCondition,
  };
}

/** `executeAt` moved to the minute of `base` plus min(59, seconds) seconds. */
export function withSeconds(base: number | null, seconds: number, now: number): number {
  const minute = Math.floor((base ?? now) / 60000) * 60000;
  const s = Number.isFinite(seconds) ? Math.min(59, Math.max(0, Math.floor(seconds))) : 0;
  return minute + s * 1000;
}

// ---- texts ------------------------------------------------------------------

export type Translate = (key: string, values?: Record<string, unknown>) => string;

export function countdownText(target: number, now: number, t: Translate): string {
  const d = target - now;
  if (!Number.isFinite(d) || d <= 0) return t('scheduled.countdown.now');
  const s = Math.floor(d / 1000);
  if (d >= 86400000) return t('scheduled.countdown.days', { days: Math.floor(s / 86400), hours: Math.floor((s % 86400) / 3600) });
  if (d >= 3600000) return t('scheduled.countdown.hours', { hours: Math.floor(s / 3600), minutes: Math.floor((s % 3600) / 60) });
  if (d >= 60000) return t('scheduled.countdown.minutes', { minutes: Math.floor(s / 60), seconds: s % 60 });
  return t('scheduled.countdown.seconds', { seconds: s });
}

const typeText = (t: Translate, orderType: string) =>
  t(orderType === 'LIMIT' ? 'scheduled.type.limit' : 'scheduled.type.market');
const sideText = (t: Translate, side: string) => t(side === 'SELL' ? 'scheduled.side.sell' : 'scheduled.side.buy');

export function summaryText(o: ScheduledOrder, t: Translate): string {
  let amount: string;
  if (o.orderType === 'MARKET' && o.side !== 'SELL') amount = `${o.quoteOrderQty ?? '—'} USDT`;
  else amount = o.quantity ?? '—';
  if (o.orderType === 'LIMIT' && o.price) amount += ` @ ${o.price}`;
  return `${typeText(t, o.orderType)} ${sideText(t, o.side)} ${amount}`;
}

const assetOf = (pair: string) => pair.replace(/USDT$/, '');

export function triggerText(o: ScheduledOrder, t: Translate): string {
  const key = o.triggerCondition === 'BELOW' ? 'scheduled.trigger.priceBelow' : 'scheduled.trigger.priceAbove';
  return t(key, { asset: assetOf(o.symbol), price: o.triggerPrice ?? '—' });
}

const hms = (ms: number) => {
  const d = new Date(ms);
  const p = (n: number) => String(n).padStart(2, '0');
  return `${p(d.getHours())}:${p(d.getMinutes())}:${p(d.getSeconds())}`;
};
export const clockText = (ms: number | null | undefined) => (ms == null || !Number.isFinite(ms) ? '—' : hms(ms));

export function previewText(v: ScheduleFormValues, t: Translate): string {
  const n = v.symbol.trim().toUpperCase() || '—';
  const a = assetOf(n);
  const amount =
    v.orderType === 'MARKET' ? `${v.quoteOrderQty.trim() || '—'} USDT` : `${v.quantity.trim() || '—'} ${a}`;
  const common = { type: typeText(t, v.orderType), side: sideText(t, v.side), amount };
  if (v.triggerType === 'TIME') {
    return t('scheduled.form.preview.time', { ...common, symbol: n, time: clockText(v.executeAt) });
  }
  const symbol = v.orderType === 'LIMIT' && v.price.trim() ? `${n} @ ${v.price.trim()}` : n;
  return t('scheduled.form.preview.price', {
    ...common,
    symbol,
    asset: a,
    condition: v.triggerCondition === 'BELOW' ? '<' : '>',
    price: v.triggerPrice.trim() || '—',
    triggerPrice: v.triggerPrice.trim() || '—',
  });
}
