// The order form (the "operate" tab of the order panel).
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, type RefObject } from 'react';
import { useTranslation } from 'react-i18next';
import { Loader2 } from 'lucide-react';
import { useHoldingsStore } from '../../domain/holdings/holdingsStore';
import { useConnectionStore } from '../../domain/market/connectionStore';
import { useFavoritesStore } from '../../domain/market/favoritesStore';
import { useMarketStore } from '../../domain/market/marketStore';
import { lastPriceFrom } from '../../domain/market/queries';
import { useSymbolsStore } from '../../domain/market/symbolsStore';
import { usePreferencesStore } from '../../core/prefs/preferencesStore';
import { useUiStore } from '../../core/window/uiStore';
import {
  availableText,
  decimalText,
  FEE_RATE,
  feeText,
  MAX_ORDER_DECIMALS,
  missingAccess,
  precisionCapped,
  SELL_PERCENTAGES,
} from '../../domain/orders/orderMath';
import { buyCheckOf, FORM_CLOCK_MS, pairContext, sellCheckOf, useOrderFormStore } from '../../domain/orders/orderFormStore';
import '../../domain/orders/orderFormHandle';

const btn = 'control rounded px-2 py-1 text-xs font-medium transition-colors';

// The form draws on every price of its pair: selectors made once keep each
// store hook from taking a new one on every drawing.
const selectedSymbolOf = (s: ReturnType<typeof useFavoritesStore.getState>) => s.selectedSymbol;
const balancesOf = (s: ReturnType<typeof useHoldingsStore.getState>) => s.balances;
const lastAccountUpdateOf = (s: ReturnType<typeof useHoldingsStore.getState>) => s.lastAccountUpdate;
const accountStaleOf = (s: ReturnType<typeof useHoldingsStore.getState>) => s.accountStale;
const catalogueOf = (s: ReturnType<typeof useSymbolsStore.getState>) => s.allSymbols;
const presetsOf = (s: ReturnType<typeof usePreferencesStore.getState>) => s.buyPresets;
const blockOf = (s: ReturnType<typeof usePreferencesStore.getState>) => s.blockBuyWithoutBalance;
const paperOf = (s: ReturnType<typeof usePreferencesStore.getState>) => s.paperTrading;
const privateStatusOf = (s: ReturnType<typeof useConnectionStore.getState>) => s.private;

/** What a first start lacks (keys, or paper mode) and where to get it. */
function StartNotice() {
  const { t } = useTranslation();
  return (
    <div className="rounded border border-warn/40 bg-warn/10 px-2 py-0.5 text-[11px] leading-snug text-warn" role="status" data-testid="order-start">
      <b>{t('order.start.missing')}</b> {t('order.start.howTo')}{' '}
      <button
        type="button"
        className="underline"
        data-testid="order-start-settings"
        onClick={() => useUiStore.getState().openSettings('apiKeys')}
      >
        {t('order.start.openSettings')}
      </button>
    </div>
  );
}

/**
 * Writes the height the order panel needs to show the whole form (its header,
 * the form's content and padding) as `--order-need` on the half of the
 * trading column that holds it, so that on a short window the positions above
 * give way rather than the form being cut.
 *
 * The form renders with every price of its pair, many times a second, and a
 * measure forces the page's layout, so a render alone measures nothing. The
 * form is measured when its rows come or go, and when the form or any of its
 * rows changes size: after a render, a font load, a density or a width
 * change alike (a ResizeObserver, called after the page's own layout). The
 * form may appear after the panel (until a pair is selected the panel shows a
 * message instead): it is watched from its first render on.
 */
function useRoomForForm(form: RefObject<HTMLFormElement | null>) {
  const state = useRef<{ ro: ResizeObserver | null; form: Element | null; rows: Element[] }>({ ro: null, form: null, rows: [] });
  const measure = () => {
    const el = form.current;
    const half = el?.closest<HTMLElement>('.order-half');
    const frame = el?.closest<HTMLElement>('.panel-frame');
    const last = el?.lastElementChild as HTMLElement | null | undefined;
    if (!el || !half || !frame || !last) return;
    const pad = parseFloat(getComputedStyle(el).paddingBottom) || 0;
    const above = el.getBoundingClientRect().top - frame.getBoundingClientRect().top;
    const border = frame.offsetHeight - frame.clientHeight - frame.clientTop;
    const need = `${Math.ceil(above + last.offsetTop + last.offsetHeight + pad + border)}px`;
    // The same value again would still restyle the column.
    if (half.style.getPropertyValue('--order-need') !== need) half.style.setProperty('--order-need', need);
  };
  // After every render, which form and rows there are: reads of the element
  // tree, no layout.
  useLayoutEffect(() => {
    const el = form.current;
    const s = state.current;
    const rows = el ? Array.from(el.children) : [];
    if (el === s.form && rows.length === s.rows.length && rows.every((r, i) => r === s.rows[i])) return;
    if (!s.ro && typeof ResizeObserver !== 'undefined') s.ro = new ResizeObserver(measure);
    if (s.ro) {
      s.ro.disconnect();
      for (const e of el ? [el, ...rows] : []) s.ro.observe(e, { box: 'border-box' });
    }
    s.form = el;
    s.rows = rows;
    measure();
  });
  useEffect(() => {
    const s = state.current;
    return () => {
      s.ro?.disconnect();
      s.ro = null;
      s.form = null;
      s.rows = [];
    };
  }, []);
}

export function OrderEntry() {
  const { t } = useTranslation();
  const form = useOrderFormStore();
  const formRef = useRef<HTMLFormElement>(null);
  useRoomForForm(formRef);
  const symbol = useFavoritesStore(selectedSymbolOf);
  // Re-read the pair context whenever something it depends on changes.
  const balances = useHoldingsStore(balancesOf);
  const lastAccountUpdate = useHoldingsStore(lastAccountUpdateOf);
  const accountStale = useHoldingsStore(accountStaleOf);
  const catalogue = useSymbolsStore(catalogueOf);
  // Of the market, the form shows only figures of the pair's price: it draws
  // when that number changes, not on every book-top or ticker push.
  const priceOf = useCallback((s: ReturnType<typeof useMarketStore.getState>) => (symbol ? lastPriceFrom(s, symbol) : null), [symbol]);
  const price = useMarketStore(priceOf);
  const presets = usePreferencesStore(presetsOf);
  const block = usePreferencesStore(blockOf);
  const paper = usePreferencesStore(paperOf);
  const privateStatus = useConnectionStore(privateStatusOf);
  const noAccess = missingAccess({ paperTrading: paper, lastAccountUpdate, privateStatus });
  // eslint-disable-next-line react-hooks/exhaustive-deps
  const ctx = useMemo(pairContext, [symbol, balances, lastAccountUpdate, catalogue, price, presets, block, paper]);
  // Filled in once per side and asset, not on every price.
  const submitText = useMemo(() => t(form.side === 'SELL' ? 'order.sellButton' : 'order.buyButton', { asset: ctx.base }), [t, form.side, ctx.base]);

  useEffect(() => {
    const id = setInterval(() => useOrderFormStore.getState().tick(Date.now()), FORM_CLOCK_MS);
    return () => clearInterval(id);
  }, []);

  useEffect(() => {
    if (symbol) useOrderFormStore.getState().seedPresets();
  }, [symbol, ctx.presets]);

  const livePrice = ctx.marketPrice;
  // Before the refill below, so a new pair's price replaces the old one's.
  useEffect(() => {
    useOrderFormStore.getState().followPair(symbol ?? null);
  }, [symbol]);
  useEffect(() => {
    useOrderFormStore.getState().followLivePrice(livePrice, ctx.quoteDecimals);
  }, [symbol, livePrice, ctx.quoteDecimals]);
  // The field also follows in the market's own change, so the new price and
  // the refilled field draw together: the effect above alone would draw the
  // form a second time for each price.
  useEffect(() => {
    if (!symbol) return;
    let seen: number | null = null;
    return useMarketStore.subscribe((s) => {
      const now = lastPriceFrom(s, symbol);
      if (now === seen) return;
      seen = now;
      const c = pairContext();
      useOrderFormStore.getState().followLivePrice(c.marketPrice, c.quoteDecimals);
    });
  }, [symbol]);

  if (!symbol) {
    return (
      <div className="flex h-full flex-col items-center justify-center gap-2 text-xs text-muted">
        {noAccess ? <StartNotice /> : null}
        {t('order.errors.noSymbol')}
      </div>
    );
  }

  const sell = form.side === 'SELL';
  const check = sell ? sellCheckOf(form, ctx) : buyCheckOf(form, ctx);
  // Without keys in live mode the balance never loads: name what is missing.
  const issueText = check.issue === 'balanceLoading' && noAccess ? t('order.start.missing') : check.issue ? t(`order.errors.${check.issue}`) : '';
  const estimate = sell
    ? `${decimalText((check as { received: number }).received, ctx.quoteDecimals)} ${ctx.quote}`
    : `${decimalText(check.received, ctx.baseDecimals)} ${ctx.base}`;

  return (
    <form
      ref={formRef}
      className="order-form flex h-full flex-col overflow-auto text-xs"
      data-testid="order-form"
      onSubmit={(e) => {
        e.preventDefault();
        void form.submit();
      }}
    >
      <div className="flex gap-1">
        <button type="button" className={`${btn} flex-1 ${!sell ? 'bg-up text-on-up' : 'bg-panel-alt text-muted'}`} onClick={() => form.setSide('BUY')} data-testid="order-side-buy">
          {t('order.side.buy')}
        </button>
        <button type="button" className={`${btn} flex-1 ${sell ? 'bg-down text-on-down' : 'bg-panel-alt text-muted'}`} onClick={() => form.setSide('SELL')} data-testid="order-side-sell">
          {t('order.side.sell')}
        </button>
      </div>
      <div className="flex gap-1" role="group" aria-label={t('order.typeLabel')}>
        {(['LIMIT', 'MARKET'] as const).map((type) => (
          <button
            key={type}
            type="button"
            aria-pressed={form.type === type}
            data-testid={`order-type-${type.toLowerCase()}`}
            className={`${btn} flex-1 ${form.type === type ? 'bg-accent text-on-accent' : 'bg-panel-alt text-muted'}`}
            onClick={() => form.setType(type)}
          >
            {t(type === 'LIMIT' ? 'order.limit' : 'order.market')}
          </button>
        ))}
      </div>

      <div className="flex flex-wrap items-center gap-1" title={t(sell ? 'order.presetsPct' : 'order.presets')}>
        <span className="order-presets-label text-muted">{t(sell ? 'order.presetsPct' : 'order.presets')}</span>
        {sell
          ? SELL_PERCENTAGES.map((pct) => (
              <button
                key={pct}
                type="button"
                disabled={ctx.baseFree <= 0}
                className={`${btn} ${form.chosenPct === pct ? 'bg-accent text-on-accent' : 'bg-panel-alt'} disabled:opacity-40`}
                onClick={() => form.choosePct(pct)}
              >
                {pct} %
              </button>
            ))
          : ctx.presets.map((preset) => (
              <button
                key={preset}
                type="button"
                className={`${btn} ${form.chosenPreset === preset ? 'bg-accent text-on-accent' : 'bg-panel-alt'}`}
                onClick={() => form.choosePreset(preset)}
              >
                {preset}
              </button>
            ))}
      </div>

      <label className="flex items-center gap-2">
        <span className="w-14 text-muted">{t(sell ? 'order.qtyShort' : 'order.amountShort')}</span>
        <input
          className="min-w-0 flex-1 rounded border border-line bg-panel-alt px-2 py-1 font-mono"
          inputMode="decimal"
          placeholder="0.00"
          data-testid="order-amount"
          aria-label={t(sell ? 'order.qtyShort' : 'order.amountShort')}
          value={sell ? form.qtyText : form.amountText}
          onChange={(e) => (sell ? form.setQtyText(e.target.value) : form.setAmountText(e.target.value))}
        />
        <span className="w-12 text-muted">{sell ? ctx.base : ctx.quote}</span>
      </label>
      {noAccess ? <StartNotice /> : issueText ? <div className="text-down" data-testid="order-issue">{issueText}</div> : null}
      <div className="text-muted" data-testid="order-estimate">≈ {estimate}</div>

      {form.type === 'LIMIT' ? (
        <label className="flex items-center gap-2">
          <span className="w-14 text-muted">{t('order.price')}</span>
          <input
            className="min-w-0 flex-1 rounded border border-line bg-panel-alt px-2 py-1 font-mono"
            inputMode="decimal"
            placeholder="0.00"
            aria-label={t('order.price')}
            data-testid="order-price"
            value={form.priceText}
            onChange={(e) => form.setPriceText(e.target.value)}
          />
          <span className="w-12 text-muted">{ctx.quote}</span>
        </label>
      ) : null}

      <button
        type="submit"
        data-testid="order-submit"
        disabled={!check.ok || form.sending}
        title={check.ok ? undefined : issueText}
        className={`${btn} flex items-center justify-center gap-1 py-2 ${sell ? 'bg-down text-on-down' : 'bg-up text-on-up'} disabled:opacity-50`}
      >
        {form.sending ? (
          <>
            <Loader2 className="h-3 w-3 animate-spin" aria-hidden />
            {t('order.sending')}
          </>
        ) : check.ok ? (
          submitText
        ) : (
          issueText
        )}
      </button>

      <div className="flex flex-wrap justify-between gap-1 text-muted">
        <span data-testid="order-available">
          {t('order.available')}:{' '}
          {sell
            ? `${decimalText(ctx.baseFree, ctx.baseDecimals)} ${ctx.base}`
            : `${availableText(ctx.quoteFree, ctx.quoteDecimals)} ${ctx.quote}`}
        </span>
        <span>
          {t('order.feeShort')} {feeText(check.fee, ctx.quoteDecimals)} {ctx.quote} ({FEE_RATE * 100}%)
        </span>
      </div>
      {check.warning || accountStale ? (
        <div className="text-warn" data-testid="order-stale-balance">
          {t('order.warnings.staleBalance')}
        </div>
      ) : null}
      {precisionCapped(ctx.info) ? (
        <div className="text-muted" data-testid="order-decimals-limit">
          {t('order.decimalsLimit', { max: MAX_ORDER_DECIMALS })}
        </div>
      ) : null}
    </form>
  );
}

export default OrderEntry;
