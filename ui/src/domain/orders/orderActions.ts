// Orders sent outside the order form: position closes (one, or several in
// turn) and the paper-mode notice that replaces success toasts in paper mode.
import { toast } from 'sonner';
import { useHoldingsStore } from '../holdings/holdingsStore';
import { t } from '../../core/i18n';
import { errorText, invoke } from '../../core/bridge/ipc';
import { formatPrice } from '../market/format';
import { usePreferencesStore } from '../../core/prefs/preferencesStore';
import { baseDecimals, decimalText, quoteDecimals, type PlaceOrderParams, type SymbolRules } from './orderMath';
import type { WsOrderUpdate } from './ordersLogic';
import type { SymbolInfo } from '../market/types';

export const PAPER_NOTICE_MS = 8000;
export const CLOSE_GAP_MS = 200;

export interface SellOptions {
  symbolInfo?: SymbolRules | null;
  refresh?: boolean;
  clientOrderId?: string | null;
}

export function placeOrder(params: PlaceOrderParams): Promise<WsOrderUpdate> {
  return invoke<WsOrderUpdate>('api_place_order', { params });
}

async function sell(params: PlaceOrderParams, refresh: boolean): Promise<WsOrderUpdate> {
  const answer = await placeOrder(params);
  if (refresh) await useHoldingsStore.getState().loadInitialAccount();
  return answer;
}

const infoOf = (o: SellOptions) => (o.symbolInfo ?? null) as SymbolInfo | null;

/** A quantity or price is best given as its exact text; a number is taken by its shortest text. */
export function sellAtMarket(pair: string, quantity: number | string, opts: SellOptions = {}): Promise<WsOrderUpdate> {
  return sell(
    {
      symbol: pair.trim().toUpperCase(),
      side: 'SELL',
      orderType: 'MARKET',
      quantity: decimalText(quantity, baseDecimals(infoOf(opts))),
      quoteOrderQty: null,
      price: null,
      timeInForce: null,
      clientOrderId: opts.clientOrderId ?? null,
    },
    opts.refresh !== false,
  );
}

export function sellAtLimit(
  pair: string,
  quantity: number | string,
  price: number | string,
  opts: SellOptions = {}): Promise<WsOrderUpdate> {
  return sell(
    {
      symbol: pair.trim().toUpperCase(),
      side: 'SELL',
      orderType: 'LIMIT',
      quantity: decimalText(quantity, baseDecimals(infoOf(opts))),
      quoteOrderQty: null,
      price: decimalText(price, quoteDecimals(infoOf(opts))),
      timeInForce: 'GTC',
      clientOrderId: opts.clientOrderId ?? null,
    },
    opts.refresh !== false,
  );
}

/** Timer seam: the pause between two closes. */
export const closeTiming = { wait: (ms: number) => new Promise<void>((r) => setTimeout(r, ms)) };

export async function closePositionsInTurn(
  items: Array<{ symbol: string; quantity: number | string; symbolInfo?: SymbolRules | null }>,
  onProgress?: (done: number, total: number) => void,
): Promise<{ closed: string[]; failed: Array<{ symbol: string; message: string }> }> {
  const closed: string[] = [];
  const failed: Array<{ symbol: string; message: string }> = [];
  for (let i = 0; i < items.length; i++) {
    const item = items[i]!;
    try {
      await sellAtMarket(item.symbol, item.quantity, { symbolInfo: item.symbolInfo ?? null, refresh: false });
      closed.push(item.symbol);
    } catch (reason) {
      failed.push({ symbol: item.symbol, message: errorText(reason) });
    }
    onProgress?.(i + 1, items.length);
    if (i < items.length - 1) await closeTiming.wait(CLOSE_GAP_MS);
  }
  return { closed, failed };
}

/**
 * " · Ejecutada @ average fill price" (or "Parcial") of an answered order that
 * filled, in whole or in part; "" for one that did not. For display only.
 */
export function fillPriceText(answer: Pick<WsOrderUpdate, 'executedQty' | 'cumulativeQuoteQty' | 'status'> | null | undefined): string {
  const qty = Number(answer?.executedQty);
  const quote = Number(answer?.cumulativeQuoteQty);
  if (!(qty > 0 && quote > 0)) return '';
  const status = t(`orders.status.${answer?.status === 'PARTIALLY_FILLED' ? 'partiallyFilled' : 'filled'}`);
  return ` · ${status} @ ${formatPrice(quote / qty)}`;
}

/**
 * In paper mode: shows that the order went through in the simulation (8 s),
 * with its detail and the reminder that nothing was sent to the exchange;
 * answers true. Otherwise false. A done order is a success, not a warning.
 */
export function paperNotice(detail?: string): boolean {
  if (!usePreferencesStore.getState().paperTrading) return false;
  const text = t('order.warnings.paperMode');
  toast.success(t('toolbar.paperTitle'), {
    description: detail ? `${detail} · ${text}` : text,
    duration: PAPER_NOTICE_MS,
  });
  return true;
}
