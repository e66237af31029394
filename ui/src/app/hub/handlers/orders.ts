// Order updates. The orders store applies them (its module adds that call here).
import { useOrdersStore } from '../../../domain/orders/ordersStore';
import type { WsOrderUpdate } from '../../../domain/orders/ordersLogic';
import { objectPayload, type DomainHandlers } from '../events';

export const orderHandlers: DomainHandlers = {
  'ws:order': (payload) => useOrdersStore.getState().applyOrderUpdate(objectPayload(payload) as unknown as WsOrderUpdate),
};
