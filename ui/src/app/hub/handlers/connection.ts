// Stream statuses.
import { useConnectionStore } from '../../../domain/market/connectionStore';
import { objectPayload, type DomainHandlers } from '../events';

export function applyStatuses(payload: unknown): void {
  const p = objectPayload(payload);
  const store = useConnectionStore.getState();
  if (typeof p.public === 'string') store.setPublic(p.public);
  if (typeof p.private === 'string') store.setPrivate(p.private);
}

export const connectionHandlers: DomainHandlers = {
  'ws:status': applyStatuses,
};
