// The order form's state and its two sending paths (submit and the quick
// market buy). It lives outside the view so that the order book's clicks and
// the hotkeys reach it through the order-form handle.
import { create } from 'zustand';
import { toast } from 'sonner';
import { splitQuotedPair } from '../holdings/holdingsMath';
import { useHoldingsStore } from '../holdings/holdingsStore';
import { t } from '../../core/i18n';
import { errorText } from '../../core/bridge/ipc';
import { useFavoritesStore } from '../market/favoritesStore';
import { lastPriceOf } from '../market/marketStore';
import { symbolInfoOf } from '../market/symbolsStore';
import type { SymbolInfo } from '../market/types';
import { usePreferencesStore } from '../../core/prefs/preferencesStore';
import { fillPriceText, paperNotice, placeOrder, sellAtLimit, sellAtMarket } from './orderActions';
import {
  answerMatchesRequest,
  balanceStaleAt,
  baseDecimals,
  buildOrderParams,
  ClientIdKeeper,
  computeBuy,
  computeSell,
  decimalText,
  minNotionalOf,
  minQuantityOf,
  quoteDecimals,
  shareText,
  type BuyCheck,
  type OrderInput,
  type OrderType,
  type PlaceOrderParams,
  type SellCheck,
} from './orderMath';
import type { WsOrderUpdate } from './ordersLogic';

export const FORM_CLOCK_MS = 10000;
/** How long the notice of an earlier order found under a kept id stays. */
export const EARLIER_ORDER_NOTICE_MS = 15000;

/** Everything the checks read about the selected pair, taken from the stores. */
export interface PairContext {
  symbol: string | null;
  info: SymbolInfo | undefined;
  base: string;
  quote: string;
  baseDecimals: number;
  quoteDecimals: number;
  baseFree: number;
  quoteFree: number;
  marketPrice: number | null;
  lastAccountUpdate: number;
  blockWithoutBalance: boolean;
  paperTrading: boolean;
  presets: number[];
}

export function pairContext(): PairContext {
  const symbol = useFavoritesStore.getState().selectedSymbol;
  const info = symbol ? symbolInfoOf(symbol) : undefined;
  const split = splitQuotedPair(symbol ?? '');
  const base = info?.baseAsset || split.assetBase;
  const quote = info?.quoteAsset || split.assetQuote;
  const h = useHoldingsStore.getState();
  const p = usePreferencesStore.getState();
  return {
    symbol,
    info,
    base,
    quote,
    baseDecimals: baseDecimals(info),
    quoteDecimals: quoteDecimals(info),
    baseFree: h.balances[base]?.free ?? 0,
    quoteFree: h.balances[quote]?.free ?? 0,
    marketPrice: symbol ? lastPriceOf(symbol) : null,
    lastAccountUpdate: h.lastAccountUpdate,
    blockWithoutBalance: p.blockBuyWithoutBalance !== false,
    paperTrading: p.paperTrading === true,
    presets: Array.isArray(p.buyPresets) ? p.buyPresets : [],
  };
}

export interface OrderFormState {
  side: 'BUY' | 'SELL';
  type: OrderType;
  priceText: string;
  amountText: string;
  qtyText: string;
  chosenPreset: number | null;
  chosenPct: number | null;
  sending: boolean;
  now: number;
  presetsSeeded: boolean;
  /** The pair the price and quantity texts were written for. */
  textsPair: string | null;
  /**
   * The price field holds a price the form filled from the market, not one
   * the user typed or picked: it keeps following the live price.
   */
  priceFollowsMarket: boolean;
  setSide(side: 'BUY' | 'SELL'): void;
  setType(type: OrderType): void;
  /** A price the user typed or picked (the order book): it stays as given. */
  setPriceText(text: string): void;
  /**
   * The live price moved: an empty price field, or one the form filled
   * itself, takes it; a price the user gave stays.
   */
  followLivePrice(price: number | null | undefined, decimals: number): void;
  setAmountText(text: string): void;
  setQtyText(text: string): void;
  choosePreset(preset: number): void;
  choosePct(pct: number): void;
  tick(now: number): void;
  /** Seeds the first preset once a pair is selected (first time only). */
  seedPresets(): void;
  /**
   * The selected pair changed. A price or a quantity is a figure of the pair
   * it was typed for (another pair's price can be many times off), so both
   * are emptied when the form moves to another pair; the price then refills
   * with the new pair's live price. The amount (quote), side and type stay.
   */
  followPair(symbol: string | null): void;
  submit(): Promise<void>;
  buyAtMarket(): Promise<void>;
}

export function buyCheckOf(s: Pick<OrderFormState, 'type' | 'priceText' | 'amountText' | 'now'>, ctx: PairContext): BuyCheck {
  return computeBuy(
    { type: s.type, price: s.priceText, amount: s.amountText },
    {
      symbol: ctx.symbol,
      marketPrice: ctx.marketPrice,
      quoteFree: ctx.quoteFree,
      lastAccountUpdate: ctx.lastAccountUpdate,
      now: s.now,
      baseDecimals: ctx.baseDecimals,
      quoteDecimals: ctx.quoteDecimals,
      blockWithoutBalance: ctx.blockWithoutBalance,
      paperTrading: ctx.paperTrading,
    },
  );
}

export function sellCheckOf(s: Pick<OrderFormState, 'type' | 'priceText' | 'qtyText' | 'now'>, ctx: PairContext): SellCheck {
  return computeSell(
    { type: s.type, price: s.priceText, qty: s.qtyText },
    {
      symbol: ctx.symbol,
      marketPrice: ctx.marketPrice,
      quoteFree: ctx.quoteFree,
      baseFree: ctx.baseFree,
      lastAccountUpdate: ctx.lastAccountUpdate,
      now: s.now,
      baseDecimals: ctx.baseDecimals,
      quoteDecimals: ctx.quoteDecimals,
      blockWithoutBalance: ctx.blockWithoutBalance,
      paperTrading: ctx.paperTrading,
      minQuantity: minQuantityOf(ctx.info ?? null),
      minNotional: minNotionalOf(ctx.info ?? null),
    },
  );
}

/** Clock seam for tests. */
export const formClock = { now: () => Date.now() };

/** The client id of a failed order, kept for the next order sent (see ClientIdKeeper). */
export const formIds = { keeper: new ClientIdKeeper() };

const firstPreset = (presets: number[]) => (presets.length > 0 && presets[0]! > 0 ? presets[0]! : null);

export const useOrderFormStore = create<OrderFormState>()((set, get) => {
  const fail = (issue: string | undefined, pair: string | null) =>
    toast.error(t(`order.errors.${issue ?? 'invalidAmount'}`), { description: pair ?? undefined });

  /**
   * An answer under a kept id that is not the order just sent: the earlier,
   * unanswered order reached the exchange and this one was refused as its
   * duplicate. Says so with that order's own figures; answers whether it was.
   */
  function earlierOrderShown(resent: boolean, answer: WsOrderUpdate | undefined, params: PlaceOrderParams): boolean {
    if (!resent || !answer || answerMatchesRequest(answer, params)) return false;
    const figures = `${answer.side} ${answer.orderType} ${answer.symbol}: ${answer.origQty} @ ${answer.price} · ${answer.status} · #${answer.orderId}`;
    toast.warning(t('order.warnings.earlierOrder'), { description: figures, duration: EARLIER_ORDER_NOTICE_MS });
    void useHoldingsStore.getState().loadInitialAccount();
    return true;
  }

  /** Sends a buy; answers whether it succeeded. */
  async function sendBuy(input: OrderInput, check: BuyCheck, ctx: PairContext, detailSuffix = ''): Promise<boolean> {
    const params = buildOrderParams('BUY', input, ctx, check.baseQuantityText);
    const clientOrderId = formIds.keeper.take();
    const resent = formIds.keeper.resent;
    try {
      const answer = await placeOrder({ ...params, clientOrderId });
      formIds.keeper.succeeded();
      if (earlierOrderShown(resent, answer, params)) return false;
      const detail =
        input.type === 'LIMIT'
          ? `${params.quantity} ${ctx.base} @ ${params.price} ${ctx.quote}`
          : `${params.quoteOrderQty} ${ctx.quote} (MARKET)`;
      if (!paperNotice(`${detail}${fillPriceText(answer)}${detailSuffix}`)) {
        toast.success(t('order.success.submitted'), { description: `${t('order.buy')}: ${detail} · #${answer?.orderId ?? ''}` });
      }
      void useHoldingsStore.getState().loadInitialAccount();
      return true;
    } catch (reason) {
      toast.error(t('order.errors.submitFailed'), { description: errorText(reason) });
      return false;
    }
  }

  return {
    side: 'BUY',
    type: usePreferencesStore.getState().orderType === 'MARKET' ? 'MARKET' : 'LIMIT',
    priceText: '',
    amountText: '',
    qtyText: '',
    chosenPreset: null,
    chosenPct: null,
    sending: false,
    now: formClock.now(),
    presetsSeeded: false,
    textsPair: null,
    priceFollowsMarket: false,

    setSide(side) {
      if (side === get().side) return;
      const preset = firstPreset(pairContext().presets);
      set({
        side,
        qtyText: '',
        chosenPct: null,
        chosenPreset: preset,
        amountText: preset === null ? '' : decimalText(preset, pairContext().quoteDecimals),
      });
    },

    setType(type) {
      set({ type });
      usePreferencesStore.getState().setOrderType(type);
    },

    setPriceText: (priceText) => set({ priceText, priceFollowsMarket: false }),
    followLivePrice(price, decimals) {
      if (price == null || !Number.isFinite(price) || price <= 0) return;
      const s = get();
      if (s.priceText !== '' && !s.priceFollowsMarket) return;
      const priceText = decimalText(price, decimals);
      if (priceText !== s.priceText || !s.priceFollowsMarket) set({ priceText, priceFollowsMarket: true });
    },
    setAmountText: (amountText) => set({ amountText }),
    setQtyText: (qtyText) => set({ qtyText, chosenPct: null }),

    choosePreset(preset) {
      set({ chosenPreset: preset, amountText: decimalText(preset, pairContext().quoteDecimals) });
    },

    choosePct(pct) {
      const ctx = pairContext();
      set({ chosenPct: pct, qtyText: shareText(ctx.baseFree, pct, ctx.baseDecimals) });
    },

    // The form's clock only decides whether the balance is stale. It moves
    // when that verdict changes: a new time at every tick would redraw the
    // whole form every few seconds in a window where nothing changes.
    tick: (now) => {
      const ctx = pairContext();
      if (balanceStaleAt(ctx, get().now) !== balanceStaleAt(ctx, now)) set({ now });
    },

    followPair(symbol) {
      if (!symbol || symbol === get().textsPair) return;
      if (get().textsPair === null) set({ textsPair: symbol });
      else set({ textsPair: symbol, priceText: '', qtyText: '', chosenPct: null });
    },

    seedPresets() {
      if (get().presetsSeeded) return;
      const ctx = pairContext();
      const preset = firstPreset(ctx.presets);
      if (!ctx.symbol || preset === null) return;
      set({ presetsSeeded: true, chosenPreset: preset, amountText: decimalText(preset, ctx.quoteDecimals) });
    },

    async submit() {
      // One order at a time: a hotkey or a click during a send sends nothing.
      if (get().sending) return;
      const s = get();
      const ctx = pairContext();
      if (s.side === 'SELL') {
        const check = sellCheckOf(s, ctx);
        if (!check.ok) return void fail(check.issue, ctx.symbol);
        set({ sending: true });
        const input: OrderInput = { type: s.type, price: s.priceText, qty: s.qtyText };
        const params = buildOrderParams('SELL', input, ctx, check.quantityText);
        const clientOrderId = formIds.keeper.take();
        const resent = formIds.keeper.resent;
        try {
          const answer =
            s.type === 'LIMIT'
              ? await sellAtLimit(ctx.symbol!, check.quantityText, params.price!, { symbolInfo: ctx.info, clientOrderId })
              : await sellAtMarket(ctx.symbol!, check.quantityText, { symbolInfo: ctx.info, clientOrderId });
          formIds.keeper.succeeded();
          if (earlierOrderShown(resent, answer, params)) return;
          const detail =
            s.type === 'LIMIT'
              ? `${params.quantity} ${ctx.base} @ ${params.price} ${ctx.quote}`
              : `${params.quantity} ${ctx.base} (MARKET)`;
          if (!paperNotice(`${detail}${fillPriceText(answer)}`)) {
            toast.success(t('order.success.submitted'), { description: `${t('order.sell')}: ${detail} · #${answer?.orderId ?? ''}` });
          }
          set({ qtyText: '', chosenPct: null });
        } catch (reason) {
          toast.error(t('order.errors.submitFailed'), { description: errorText(reason) });
        } finally {
          set({ sending: false });
        }
        return;
      }
      const check = buyCheckOf(s, ctx);
      if (!check.ok) return void fail(check.issue, ctx.symbol);
      set({ sending: true });
      try {
        const ok = await sendBuy({ type: s.type, price: s.priceText, amount: s.amountText }, check, ctx);
        if (ok) {
          const preset = get().chosenPreset ?? firstPreset(ctx.presets);
          set({ amountText: preset ? decimalText(preset, ctx.quoteDecimals) : '' });
        }
      } finally {
        set({ sending: false });
      }
    },

    async buyAtMarket() {
      if (get().sending) return;
      get().setType('MARKET');
      const ctx = pairContext();
      const preset = get().chosenPreset ?? firstPreset(ctx.presets) ?? 0;
      const amountText = decimalText(preset, ctx.quoteDecimals);
      set({ amountText });
      const s = { ...get(), type: 'MARKET' as const, amountText };
      const check = buyCheckOf(s, ctx);
      if (!check.ok) return void fail(check.issue, ctx.symbol);
      set({ sending: true });
      try {
        const ok = await sendBuy({ type: 'MARKET', price: s.priceText, amount: amountText }, check, ctx, ` · ${ctx.symbol}`);
        if (ok) set({ amountText: '' });
      } finally {
        set({ sending: false });
      }
    },
  };
});

export function resetOrderFormForTests(): void {
  formIds.keeper = new ClientIdKeeper();
  useOrderFormStore.setState({
    side: 'BUY',
    type: 'LIMIT',
    priceText: '',
    amountText: '',
    qtyText: '',
    chosenPreset: null,
    chosenPct: null,
    sending: false,
    now: formClock.now(),
    presetsSeeded: false,
    textsPair: null,
    priceFollowsMarket: false,
  });
}

// The form starts with the stored order type once the preferences have loaded.
usePreferencesStore.subscribe((s, prev) => {
  if (s.hydrated && !prev.hydrated) useOrderFormStore.setState({ type: s.orderType === 'MARKET' ? 'MARKET' : 'LIMIT' });
});
