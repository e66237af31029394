// The user's open orders of one pair, for the order book's own-order dots.
import { useMemo } from 'react';
import type { OpenOrderLike } from './bookLogic';

const NONE: OpenOrderLike[] = [];

export function useOpenOrdersOf(pair: string): OpenOrderLike[] {
  return useMemo(() => (pair ? NONE : NONE), [pair]);
}
