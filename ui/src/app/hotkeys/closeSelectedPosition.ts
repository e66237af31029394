// Closing the selected pair's whole position from a hotkey, at market or as a
// LIMIT order at the best bid.
import { toast } from 'sonner';
import { derivePositions } from '../../domain/holdings/holdingsMath';
import { useHoldingsStore } from '../../domain/holdings/holdingsStore';
import { t } from '../../core/i18n';
import { errorText } from '../../core/bridge/ipc';
import { logUi } from '../../domain/logs/logStore';
import { useFavoritesStore } from '../../domain/market/favoritesStore';
import { lastPriceOf, useMarketStore } from '../../domain/market/marketStore';
import { useSymbolsStore } from '../../domain/market/symbolsStore';
import { checkPositionClose, closeReasonKey, type CloseReason } from '../../domain/orders/orderMath';
import { paperNotice, sellAtLimit, sellAtMarket } from '../../domain/orders/orderActions';
import type { CloseMode } from './hotkeyActions';

export type CloseOutcome =
  | { kind: 'noPosition' }
  | { kind: 'noPrice' }
  | { kind: 'invalid'; reason: CloseReason }
  | { kind: 'error'; message: string }
  | { kind: 'ok'; orderId: string; pair: string; asset: string; quantity: number };

const positive = (text: string | undefined) => {
  const n = Number(text);
  return Number.isFinite(n) && n > 0 ? n : null;
};

/** The best bid of a pair: its book ticker, else the first bid of its book. */
export function bestBid(pair: string): number | null {
  const m = useMarketStore.getState();
  return positive(m.bookTickers[pair]?.bidPrice) ?? positive(m.depth[pair]?.bids[0]?.[0]);
}

export async function closeSelectedPositionOutcome(mode: CloseMode): Promise<CloseOutcome> {
  const pair = useFavoritesStore.getState().selectedSymbol;
  if (!pair) return { kind: 'noPosition' };
  const priceOf = (symbol: string) => (symbol === 'USDTUSDT' ? 1 : (lastPriceOf(symbol) ?? 0));
  const row = derivePositions(useHoldingsStore.getState().balances, priceOf).find((r) => r.symbol === pair);
  if (!row || !(row.balance.free > 0)) return { kind: 'noPosition' };
  const info = useSymbolsStore.getState().allSymbols.find((s) => s.symbol === pair) ?? null;
  const check = checkPositionClose(row, 100, info);
  if (!check.valid) return { kind: 'invalid', reason: check.reason ?? 'zero' };
  let bid: number | null = null;
  if (mode === 'limit') {
    bid = bestBid(pair);
    if (bid === null) return { kind: 'noPrice' };
  }
  try {
    const order =
      mode === 'limit'
        ? await sellAtLimit(pair, check.quantityText, bid!, { symbolInfo: info })
        : await sellAtMarket(pair, check.quantityText, { symbolInfo: info });
    return { kind: 'ok', orderId: String(order.orderId), pair, asset: row.asset, quantity: check.quantity };
  } catch (reason) {
    return { kind: 'error', message: errorText(reason) };
  }
}

/** Runs the close and shows its outcome. */
export async function closeSelectedPosition(mode: CloseMode): Promise<CloseOutcome> {
  const out = await closeSelectedPositionOutcome(mode);
  switch (out.kind) {
    case 'noPosition':
      toast.error(t('hotkeys.errors.noPosition'));
      break;
    case 'noPrice':
      toast.error(t('hotkeys.errors.noPrice'));
      break;
    case 'invalid':
      toast.error(
        t(out.reason === 'belowMin' || out.reason === 'zero' ? 'hotkeys.errors.insufficientBalance' : 'positions.toasts.error'),
        { description: t(closeReasonKey(out.reason)) },
      );
      break;
    case 'error':
      toast.error(t('positions.toasts.error'), { description: out.message });
      break;
    case 'ok':
      logUi(`cierre ${mode === 'market' ? 'a mercado' : 'limit'} de ${out.pair}`, {
        quantity: out.quantity,
        orderId: out.orderId,
        hotkey: mode === 'market' ? 'sellMarket' : 'sellLimit',
      });
      if (!paperNotice(`${out.asset} · ${out.pair}`)) {
        toast.success(t('positions.toasts.closed', { count: 1 }), { description: `${out.asset} · #${out.orderId}` });
      }
      break;
  }
  return out;
}
