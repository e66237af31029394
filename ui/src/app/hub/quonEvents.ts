// The page's single entry point for the backend's pushes: one guarded
// listener per event, dispatching to the handler modules of each domain.
import { errorText, invoke, listen, type Unlisten } from '../../core/bridge/ipc';
import { HUB_EVENTS, PayloadError, type DomainHandlers, type EventHandler, type HubEvent } from './events';
import { accountHandlers } from './handlers/account';
import { alertHandlers } from './handlers/alerts';
import { applyStatuses, connectionHandlers } from './handlers/connection';
import { fillHandlers } from './handlers/fills';
import { logHandlers } from './handlers/log';
import { BATCHED_EVENTS, marketHandlers } from './handlers/market';
import { flushMarketPushes } from '../../domain/market/marketStore';
import { orderHandlers } from './handlers/orders';
import { scheduledHandlers } from './handlers/scheduled';

/** Every domain's handlers; an event may be handled by several, in this order. */
const DOMAINS: DomainHandlers[] = [
  marketHandlers,
  accountHandlers,
  orderHandlers,
  fillHandlers,
  connectionHandlers,
  scheduledHandlers,
  alertHandlers,
  logHandlers,
];

function handlersOf(event: HubEvent): EventHandler[] {
  const out: EventHandler[] = [];
  for (const d of DOMAINS) {
    const h = d[event];
    if (h) out.push(h);
  }
  return out;
}

/**
 * Runs the handlers of one event, each on its own: a throw is logged and the
 * listener and the event's other handlers stay. A rejected payload is a
 * warning; any other throw happened while applying the event (a store
 * subscriber, the page drawing it) and is logged as the error it is.
 * Market pushes are held until the end of their batch; any other event first
 * applies them, so it meets the market as it was when it arrived.
 */
export function guarded(event: HubEvent, handlers: readonly EventHandler[]): (payload: unknown) => void {
  const batched = BATCHED_EVENTS.has(event);
  return (payload) => {
    if (!batched) flushMarketPushes();
    for (const h of handlers) {
      try {
        h(payload);
      } catch (e) {
        if (e instanceof PayloadError) console.warn('[quonEvents]', `payload inválido en ${event}`, e.message);
        else console.error('[quonEvents]', `error al aplicar ${event}`, e);
      }
    }
  };
}

let registered = false;

/**
 * Registers the listeners (once at a time) and then asks the backend for the
 * current stream statuses. Answers the function that removes them.
 */
export function registerQuonEvents(): Unlisten {
  if (registered) return () => {};
  registered = true;
  let removed = false;
  const offs: Unlisten[] = [];

  void (async () => {
    for (const event of HUB_EVENTS) {
      const off = await Promise.resolve(listen(event, guarded(event, handlersOf(event))));
      if (removed) {
        off();
        return;
      }
      offs.push(off);
    }
    try {
      const status = await invoke<unknown>('api_get_ws_status');
      if (!removed) applyStatuses(status);
    } catch (e) {
      console.warn('[quonEvents]', 'no se pudo consultar el estado de los WebSocket', errorText(e));
    }
  })();

  return () => {
    if (removed) return;
    removed = true;
    registered = false;
    for (const off of offs.splice(0)) off();
  };
}
