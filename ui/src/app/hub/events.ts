// The backend's pushed events, in the order the hub registers them.
export const HUB_EVENTS = [
  'ws:book_ticker',
  'ws:depth',
  'ws:kline',
  'ws:trade',
  'ws:account',
  'ws:order',
  'ws:fill',
  'ws:status',
  'scheduled:loaded',
  'scheduled:created',
  'scheduled:update',
  'scheduled:executed',
  'scheduled:failed',
  'alerts:loaded',
  'alert:created',
  'alert:removed',
  'alert:triggered',
  'log:entry',
] as const;

export type HubEvent = (typeof HUB_EVENTS)[number];

/** A handler may throw on a payload it cannot use; the hub's guard logs it. */
export type EventHandler = (payload: unknown) => void;

/**
 * What a handler throws for a payload it rejects. Anything else a handler
 * throws (a store subscriber or the page failing while a good payload is
 * applied) is a fault of ours, and the guard says so.
 */
export class PayloadError extends TypeError {
  constructor(message: string) {
    super(message);
    this.name = 'PayloadError';
  }
}

export type DomainHandlers = Partial<Record<HubEvent, EventHandler>>;

/** Payload as an object record, or a thrown error (caught by the guard). */
export function objectPayload(payload: unknown): Record<string, unknown> {
  if (typeof payload !== 'object' || payload === null || Array.isArray(payload)) {
    throw new PayloadError('el payload no es un objeto');
  }
  return payload as Record<string, unknown>;
}

/** A required non-empty text field, or a thrown error. */
export function textField(o: Record<string, unknown>, key: string): string {
  const v = o[key];
  if (typeof v !== 'string' || v === '') throw new PayloadError(`falta ${key}`);
  return v;
}

/** A field as display text: texts as they are, numbers written out, else "". */
export function shownText(v: unknown): string {
  if (typeof v === 'string') return v;
  if (typeof v === 'number' && Number.isFinite(v)) return String(v);
  return '';
}
