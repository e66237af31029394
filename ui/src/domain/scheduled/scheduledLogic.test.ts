import { describe, expect, it } from 'vitest';
import {
  buildScheduleRequest,
  countdownText,
  defaultExecuteAt,
  historyOf,
  initialFormValues,
  MIN_LEAD_MS,
  nextFullMinute,
  previewText,
  summaryText,
  upsertScheduled,
  validateSchedule,
  withSeconds,
  type ScheduledOrder,
  type ScheduleFormValues,
} from './scheduledLogic';
import { alertFormValid, pairSuggestions, upsertAlert, type PriceAlert } from '../alerts/alertsLogic';

const NOW = new Date(2026, 5, 10, 12, 0, 30).getTime();
const t = (key: string, v?: Record<string, unknown>) => (v ? `${key}${JSON.stringify(v)}` : key);

const order = (p: Partial<ScheduledOrder>): ScheduledOrder => ({
  id: 'a',
  symbol: 'BTCUSDT',
  side: 'BUY',
  orderType: 'MARKET',
  quantity: null,
  quoteOrderQty: '10',
  price: null,
  triggerType: 'TIME',
  executeAt: NOW + 60000,
  triggerPrice: null,
  triggerCondition: null,
  status: 'pending',
  createdAt: NOW,
  executedAt: null,
  error: null,
  orderId: null,
  ...p,
});

describe('scheduled upsert', () => {
  it('keeps one copy per id, newest createdAt first', () => {
    let list = upsertScheduled([], order({ id: 'a', createdAt: 1 }));
    list = upsertScheduled(list, order({ id: 'b', createdAt: 2 }));
    list = upsertScheduled(list, order({ id: 'a', createdAt: 1 })); // answer and event of one creation
    expect(list.map((o) => o.id)).toEqual(['b', 'a']);
  });

  it.each([
    ['executed', 'pending', 'executed'],
    ['executing', 'pending', 'executing'],
    ['cancelled', 'pending', 'cancelled'],
    ['pending', 'executing', 'executing'],
    ['executing', 'failed', 'failed'],
  ])('from %s, an upsert with %s leaves %s', (from, to, kept) => {
    const list = upsertScheduled([order({ status: from })], order({ status: to }));
    expect(list.map((o) => o.status)).toEqual([kept]);
  });

  it('history: neither pending nor executing, within 7 days, newest first', () => {
    const list = [
      order({ id: 'p', status: 'pending' }),
      order({ id: 'x', status: 'executing' }),
      order({ id: 'old', status: 'cancelled', createdAt: NOW - 8 * 86400000 }),
      order({ id: 'e', status: 'executed', executedAt: NOW - 1000 }),
      order({ id: 'f', status: 'failed', executedAt: NOW - 500 }),
    ];
    expect(historyOf(list, NOW, () => false).map((o) => o.id)).toEqual(['f', 'e']);
  });
});

describe('scheduled form', () => {
  const cat = { size: 2, has: (p: string) => p === 'BTCUSDT' || p === 'ETHUSDT' };
  const valid: ScheduleFormValues = { ...initialFormValues('BTCUSDT', NOW), quoteOrderQty: '10', executeAt: NOW + MIN_LEAD_MS + 1 };

  it.each([
    ['no pair', { symbol: '  ' }, 'noSymbol'],
    ['unknown pair before anything else', { symbol: 'zzzusdt', quoteOrderQty: '' }, 'unknownSymbol'],
    ['comma amount', { quoteOrderQty: '0,5' }, 'invalidQuantity'],
    ['LIMIT without quantity', { orderType: 'LIMIT', quantity: '' }, 'invalidQuantity'],
    ['LIMIT without price', { orderType: 'LIMIT', quantity: '1', price: '0' }, 'invalidPrice'],
    ['time within the lead', { executeAt: NOW + MIN_LEAD_MS }, 'invalidTime'],
    ['PRICE without trigger', { triggerType: 'PRICE', triggerPrice: 'abc' }, 'invalidTriggerPrice'],
    ['valid', {}, null],
  ])('%s', (_n, patch, issue) => {
    expect(validateSchedule({ ...valid, ...(patch as Partial<ScheduleFormValues>) }, cat, NOW)).toBe(issue);
  });

  it('the TIME lead is one 30 s constant', () => {
    expect(MIN_LEAD_MS).toBe(30000);
    expect(validateSchedule({ ...valid, executeAt: NOW + 29999 }, cat, NOW)).toBe('invalidTime');
  });

  it('an empty catalogue accepts any pair', () => {
    expect(validateSchedule({ ...valid, symbol: 'ZZZUSDT' }, { size: 0, has: () => false }, NOW)).toBeNull();
  });

  it('sends only the fields of its type and trigger, trimmed, unrounded', () => {
    expect(buildScheduleRequest({ ...valid, orderType: 'LIMIT', quantity: ' 0.123456789 ', price: '5 ', triggerType: 'PRICE', triggerPrice: ' 7', triggerCondition: 'BELOW', symbol: ' btcusdt' })).toEqual({
      symbol: 'BTCUSDT', side: 'BUY', orderType: 'LIMIT', quantity: '0.123456789', quoteOrderQty: null, price: '5',
      triggerType: 'PRICE', executeAt: null, triggerPrice: '7', triggerCondition: 'BELOW',
    });
  });

  // The default time passes the time check in every second of a minute.
  it.each([
    [0, 0, 1],
    [29, 999, 1],
    [30, 0, 2],
    [45, 0, 2],
    [59, 999, 2],
  ])('at 12:00:%i.%i the default time is 12:0%i:00 and valid', (sec, ms, minute) => {
    const now = new Date(2026, 5, 10, 12, 0, sec, ms).getTime();
    const v = { ...initialFormValues('BTCUSDT', now), quoteOrderQty: '10' };
    expect(v.executeAt).toBe(new Date(2026, 5, 10, 12, minute, 0).getTime());
    expect(defaultExecuteAt(now)).toBe(v.executeAt);
    expect(validateSchedule(v, { size: 1, has: () => true }, now)).toBeNull();
  });

  it('next full minute and the seconds field', () => {
    expect(nextFullMinute(NOW)).toBe(new Date(2026, 5, 10, 12, 1, 0).getTime());
    expect(nextFullMinute(new Date(2026, 5, 10, 12, 1, 0).getTime())).toBe(new Date(2026, 5, 10, 12, 2, 0).getTime());
    expect(withSeconds(new Date(2026, 5, 10, 12, 5, 0).getTime(), 75, NOW)).toBe(new Date(2026, 5, 10, 12, 5, 59).getTime());
    expect(withSeconds(null, 7, NOW)).toBe(new Date(2026, 5, 10, 12, 0, 7).getTime());
  });
});

describe('scheduled texts', () => {
  it.each([
    [0, 'scheduled.countdown.now'],
    [-5, 'scheduled.countdown.now'],
    [59999, 'scheduled.countdown.seconds{"seconds":59}'],
    [61000, 'scheduled.countdown.minutes{"minutes":1,"seconds":1}'],
    [3 * 3600000 + 125000, 'scheduled.countdown.hours{"hours":3,"minutes":2}'],
    [2 * 86400000 + 5 * 3600000 + 1, 'scheduled.countdown.days{"days":2,"hours":5}'],
  ])('countdown of %d ms', (d, text) => {
    expect(countdownText(NOW + d, NOW, t)).toBe(text);
  });

  it('summary and preview', () => {
    const tt = (k: string) => k.split('.').pop()!;
    expect(summaryText(order({}), tt)).toBe('market buy 10 USDT');
    expect(summaryText(order({ orderType: 'LIMIT', quantity: '2', price: '3' }), tt)).toBe('limit buy 2 @ 3');
    const v = { ...initialFormValues('ethusdt', NOW), orderType: 'LIMIT' as const, quantity: '1', price: '5', triggerType: 'PRICE' as const, triggerPrice: '4', triggerCondition: 'BELOW' as const };
    expect(previewText(v, t)).toContain('"amount":"1 ETH","symbol":"ETHUSDT @ 5","asset":"ETH","condition":"<"');
  });
});

describe('alerts', () => {
  const alert = (p: Partial<PriceAlert>): PriceAlert => ({
    id: 'a', symbol: 'BTCUSDT', price: '100', condition: 'ABOVE', active: true, createdAt: 1, triggeredAt: null, triggeredPrice: null, ...p,
  });
  it('upsert keeps one copy and never re-arms a fired alert', () => {
    let list = upsertAlert([], alert({}));
    list = upsertAlert(list, alert({ active: false, triggeredAt: 5, triggeredPrice: '101' }));
    list = upsertAlert(list, alert({})); // late answer of add_alert
    expect(list).toEqual([alert({ active: false, triggeredAt: 5, triggeredPrice: '101' })]);
    list = upsertAlert(list, alert({ id: 'b', createdAt: 2 }));
    expect(list.map((a) => a.id)).toEqual(['b', 'a']);
  });

  it.each([
    ['BT', '1', false],
    ['BTC', '0', false],
    ['BTC', ' ', false],
    ['BTC', '0.5', true],
  ])('form %j %j valid=%s', (pair, price, ok) => {
    expect(alertFormValid(pair, price)).toBe(ok);
  });

  it('suggests at most four pairs, none once the text equals the first', () => {
    const cat = ['BTCUSDT', 'BTTUSDT', 'WBTCUSDT', 'BTGUSDT', 'BTSUSDT', 'ETHUSDT'];
    expect(pairSuggestions('bt', cat)).toEqual(['BTCUSDT', 'BTTUSDT', 'WBTCUSDT', 'BTGUSDT']);
    expect(pairSuggestions('b', cat)).toEqual([]);
    expect(pairSuggestions('BTCUSDT', cat)).toEqual([]);
  });
});
