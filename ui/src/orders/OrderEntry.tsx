// The order form (the "operate" tab of the order panel).
import { useEffect, useMemo } from 'react';
import { useTranslation } from 'react-i18next';
import { Loader2 } from 'lucide-react';
import { useHoldingsStore } from '../holdings/holdingsStore';
import { useFavoritesStore } from '../market/favoritesStore';
import { useMarketStore } from '../market/marketStore';
import { useSymbolsStore } from '../market/symbolsStore';
import { usePreferencesStore } from '../settings/preferencesStore';
import {
  availableText,
  decimalText,
  FEE_RATE,
  feeText,
  SELL_PERCENTAGES,
} from './orderMath';
import { buyCheckOf, FORM_CLOCK_MS, pairContext, sellCheckOf, useOrderFormStore } from './orderFormStore';
import './orderFormHandle';

const btn = 'rounded px-2 py-1 text-xs font-medium transition-colors';

export function OrderEntry() {
  const { t } = useTranslation();
  const form = useOrderFormStore();
  const symbol = useFavoritesStore((s) => s.selectedSymbol);
  // Re-read the pair context whenever something it depends on changes.
  const balances = useHoldingsStore((s) => s.balances);
  const lastAccountUpdate = useHoldingsStore((s) => s.lastAccountUpdate);
  const accountStale = useHoldingsStore((s) => s.accountStale);
  const catalogue = useSymbolsStore((s) => s.allSymbols);
  const lastTrade = useMarketStore((s) => (symbol ? s.lastPrice[symbol] : undefined));
  const book = useMarketStore((s) => (symbol ? s.bookTickers[symbol] : undefined));
  const ticker = useMarketStore((s) => (symbol ? s.tickers24h[symbol] : undefined));
  const presets = usePreferencesStore((s) => s.buyPresets);
  const block = usePreferencesStore((s) => s.blockBuyWithoutBalance);
  const paper = usePreferencesStore((s) => s.paperTrading);
  // eslint-disable-next-line react-hooks/exhaustive-deps
  const ctx = useMemo(pairContext, [symbol, balances, lastAccountUpdate, catalogue, lastTrade, book, ticker, presets, block, paper]);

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

  if (!symbol) {
    return <div className="flex h-full items-center justify-center text-xs text-muted">{t('order.errors.noSymbol')}</div>;
  }

  const sell = form.side === 'SELL';
  const check = sell ? sellCheckOf(form, ctx) : buyCheckOf(form, ctx);
  const issueText = check.issue ? t(`order.errors.${check.issue}`) : '';
  const estimate = sell
    ? `${decimalText((check as { received: number }).received, ctx.quoteDecimals)} ${ctx.quote}`
    : `${decimalText(check.received, ctx.baseDecimals)} ${ctx.base}`;

  return (
    <form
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
      {issueText ? <div className="text-down" data-testid="order-issue">{issueText}</div> : null}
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
          t(sell ? 'order.sellButton' : 'order.buyButton', { asset: ctx.base })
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
    </form>
  );
}

export default OrderEntry;
