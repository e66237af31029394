// The user's open orders of one pair, for the order book's own-order dots.
import { useMemo } from 'react';
import { useOrdersStore } from '../orders/ordersStore';
import type { OpenOrderLike } from './bookLogic';

export function useOpenOrdersOf(pair: string): OpenOrderLike[] {
  const open = useOrdersStore((s) => s.openOrders);
  return useMemo(() => open.filter((o) => o.symbol === pair), [open, pair]);
}
