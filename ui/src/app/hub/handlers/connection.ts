// Stream statuses.
import { useConnectionStore } from '../../../domain/market/connectionStore';
import { useOrdersStore } from '../../../domain/orders/ordersStore';
import { objectPayload, type DomainHandlers } from '../events';

// The private stream back after a drop: orders that filled or were cancelled
// meanwhile sent no update (the exchange replays nothing), so the open list
// is read again rather than left showing them as open.
const DROPPED = new Set(['reconnecting', 'disconnected']);

export function applyStatuses(payload: unknown): void {
  const p = objectPayload(payload);
  const store = useConnectionStore.getState();
  if (typeof p.public === 'string') store.setPublic(p.public);
  if (typeof p.private === 'string') {
    const before = store.private;
    store.setPrivate(p.private);
    if (p.private === 'connected' && DROPPED.has(before)) void useOrdersStore.getState().loadOpenOrders({ force: true });
  }
}

export const connectionHandlers: DomainHandlers = {
  'ws:status': applyStatuses,
};
