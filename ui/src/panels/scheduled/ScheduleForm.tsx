// The scheduled-order form (the "schedule" tab of the order panel).
import { useEffect, useLayoutEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { Loader2 } from 'lucide-react';
import { useFavoritesStore } from '../../domain/market/favoritesStore';
import { lastPriceOf, useMarketStore } from '../../domain/market/marketStore';
import { symbolInfoOf, useSymbolsStore } from '../../domain/market/symbolsStore';
import { baseDecimals, decimalText, productText, quoteDecimals, quotientText } from '../../domain/orders/orderMath';
import '../../domain/orders/orderFormHandle';
import { usePreferencesStore } from '../../core/prefs/preferencesStore';
import { MIN_LEAD_MS, previewText, validateSchedule } from '../../domain/scheduled/scheduledLogic';
import { presetChosen, presetPatch, scheduleClock, useScheduleFormStore } from '../../domain/scheduled/scheduleFormStore';

const btn = 'control rounded px-2 py-1 text-xs font-medium transition-colors';
const input = 'min-w-0 flex-1 rounded border border-line bg-panel-alt px-2 py-1 font-mono';
const p2 = (n: number) => String(n).padStart(2, '0');

function localInputValue(ms: number | null): string {
  if (ms == null || !Number.isFinite(ms)) return '';
  const d = new Date(ms);
  return `${d.getFullYear()}-${p2(d.getMonth() + 1)}-${p2(d.getDate())}T${p2(d.getHours())}:${p2(d.getMinutes())}:${p2(d.getSeconds())}`;
}

export function ScheduleForm() {
  const { t } = useTranslation();
  const selected = useFavoritesStore((s) => s.selectedSymbol);
  const favorites = useFavoritesStore((s) => s.favorites);
  const catalogue = useSymbolsStore((s) => s.allSymbols);
  const loaded = useSymbolsStore((s) => s.loaded);
  const presets = usePreferencesStore((s) => s.buyPresets);
  const form = useScheduleFormStore();
  const v = form.values;
  const live = useMarketStore(() => (selected ? lastPriceOf(selected) : null));
  const info = selected ? symbolInfoOf(selected) : undefined;
  const base = info?.baseAsset || (selected ?? '').replace(/USDT$/, '');
  const quote = info?.quoteAsset || 'USDT';
  const dec = { base: baseDecimals(info), quote: quoteDecimals(info) };
  const [now, setNow] = useState(() => scheduleClock.now());
  const [fits, setFits] = useState(true);
  const ref = useRef<HTMLFormElement>(null);

  useEffect(() => {
    if (!loaded) void useSymbolsStore.getState().loadSymbols();
  }, [loaded]);
  useEffect(() => useScheduleFormStore.getState().followPair(selected), [selected]);
  useEffect(() => {
    const s = useScheduleFormStore.getState();
    if (s.values.orderType === 'LIMIT' && s.values.price === '' && live != null && live > 0) {
      s.patch({ price: decimalText(live, dec.quote) });
    }
  }, [v.orderType, v.price, live, dec.quote]);
  useEffect(() => {
    const id = setInterval(() => setNow(scheduleClock.now()), 1000);
    return () => clearInterval(id);
  }, []);

  const cat = { size: catalogue.length, has: (p: string) => catalogue.some((s) => s.symbol === p) };
  const issue = validateSchedule(v, cat, now);
  const showPreview = issue === null;

  const preview = showPreview ? previewText(v, t as never) : '';
  // The size of the form's own box (not of its content), so that hiding the
  // preview does not count as a change of size.
  const [boxSize, setBoxSize] = useState('');
  useEffect(() => {
    const el = ref.current;
    if (!el || typeof ResizeObserver === 'undefined') return;
    const observer = new ResizeObserver(() => setBoxSize(`${el.clientWidth}x${el.clientHeight}`));
    observer.observe(el);
    return () => observer.disconnect();
  }, [selected]);

  // The preview shows only while the form fits its space without scrolling.
  // It is tested when it appears, when its text changes and when the form's
  // box changes size (not on every clock tick): shown first, then measured in
  // a layout effect and hidden if the form overflows. Both steps run before
  // the browser paints, so an overflowing preview never flashes.
  useLayoutEffect(() => {
    if (preview) setFits(true);
  }, [preview, boxSize]);
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el || !preview || !fits) return;
    if (el.scrollHeight > el.clientHeight + 1) setFits(false);
  }, [preview, boxSize, fits]);

  if (!selected) {
    return <div className="flex h-full items-center justify-center text-xs text-muted">{t('order.errors.noSymbol')}</div>;
  }
  const limit = v.orderType === 'LIMIT';
  const pair = v.symbol.trim().toUpperCase();
  const estimate = limit
    ? `≈ ${productText(v.quantity, v.price, dec.quote)} ${quote}`
    : v.triggerType === 'PRICE'
      ? `≈ ${live && live > 0 ? quotientText(v.quoteOrderQty, live, 8) : '0'} ${base}`
      : null;

  return (
    <form
      ref={ref}
      className="order-form flex h-full flex-col overflow-auto text-xs"
      data-testid="schedule-form"
      onSubmit={(e) => {
        e.preventDefault();
        void form.submit(cat);
      }}
    >
      <div className="flex gap-1">
        {(['LIMIT', 'MARKET'] as const).map((type) => (
          <button
            key={type}
            type="button"
            aria-pressed={v.orderType === type}
            data-testid={`schedule-type-${type.toLowerCase()}`}
            className={`${btn} flex-1 ${v.orderType === type ? 'bg-accent text-on-accent' : 'bg-panel-alt text-muted'}`}
            onClick={() => form.setType(type)}
          >
            {t(type === 'LIMIT' ? 'scheduled.type.limit' : 'scheduled.type.market')}
          </button>
        ))}
      </div>
      <div className="flex flex-wrap items-center gap-1" title={t('order.presets')}>
        <span className="order-presets-label text-muted">{t('order.presets')}</span>
        {presets.map((preset) => (
          <button
            key={preset}
            type="button"
            className={`${btn} ${presetChosen(v, preset, live, dec.quote) ? 'bg-accent text-on-accent' : 'bg-panel-alt'}`}
            onClick={() => {
              const p = presetPatch(v, preset, live, dec);
              if (p) form.patch(p);
            }}
          >
            {preset}
          </button>
        ))}
      </div>
      {limit ? (
        <label className="flex items-center gap-2">
          <span className="w-16 text-muted">{t('scheduled.form.price')}</span>
          <input className={input} placeholder="0.00" aria-label={t('scheduled.form.price')} value={v.price} onChange={(e) => form.patch({ price: e.target.value })} />
          <span className="w-10 text-muted">{quote}</span>
        </label>
      ) : null}
      <label className="flex items-center gap-2">
        <span className="w-16 text-muted">{t(limit ? 'scheduled.form.quantity' : 'scheduled.form.quantityQuote')}</span>
        <input
          className={input}
          placeholder="0"
          data-testid="schedule-amount"
          aria-label={t(limit ? 'scheduled.form.quantity' : 'scheduled.form.quantityQuote')}
          value={limit ? v.quantity : v.quoteOrderQty}
          onChange={(e) => form.patch(limit ? { quantity: e.target.value } : { quoteOrderQty: e.target.value })}
        />
        <span className="w-10 text-muted">{limit ? base : quote}</span>
      </label>
      {estimate ? <div className="text-muted">{estimate}</div> : null}

      <div className="flex items-center gap-1">
        <span className="text-muted">{t('scheduled.form.triggerLabel')}</span>
        {(['TIME', 'PRICE'] as const).map((tt) => (
          <button
            key={tt}
            type="button"
            aria-pressed={v.triggerType === tt}
            className={`${btn} ${v.triggerType === tt ? 'bg-accent text-on-accent' : 'bg-panel-alt text-muted'}`}
            data-testid={`schedule-trigger-${tt.toLowerCase()}`}
            onClick={() => form.patch({ triggerType: tt })}
          >
            {t(tt === 'TIME' ? 'scheduled.form.trigger.time' : 'scheduled.form.trigger.price')}
          </button>
        ))}
      </div>
      {v.triggerType === 'TIME' ? (
        <div className="flex items-center gap-2">
          <input
            type="datetime-local"
            step={1}
            className={input}
            aria-label={t('scheduled.form.trigger.datetimeLabel')}
            min={localInputValue(now + MIN_LEAD_MS)}
            value={localInputValue(v.executeAt)}
            onChange={(e) => form.setMinute(new Date(e.target.value).getTime())}
          />
          <input
            className="w-10 rounded border border-line bg-panel-alt px-1 py-1 text-center font-mono"
            inputMode="numeric"
            maxLength={2}
            aria-label={t('scheduled.form.trigger.seconds')}
            value={form.secondsText}
            onChange={(e) => form.setSecondsText(e.target.value)}
            onBlur={() => form.commitSeconds()}
          />
        </div>
      ) : (
        <>
          <div className="flex items-center gap-2">
            <input
              className={input}
              placeholder="0.00"
              aria-label={t('scheduled.form.trigger.price')}
              data-testid="schedule-trigger-level"
              value={v.triggerPrice}
              onChange={(e) => form.patch({ triggerPrice: e.target.value })}
            />
            <span className="text-muted">{quote}</span>
            {(['ABOVE', 'BELOW'] as const).map((c) => (
              <button
                key={c}
                type="button"
                aria-pressed={v.triggerCondition === c}
                data-testid={`schedule-condition-${c.toLowerCase()}`}
                title={t(c === 'ABOVE' ? 'scheduled.form.trigger.above' : 'scheduled.form.trigger.below')}
                className={`${btn} ${v.triggerCondition === c ? 'bg-accent text-on-accent' : 'bg-panel-alt'}`}
                onClick={() => form.patch({ triggerCondition: c })}
              >
                {c === 'ABOVE' ? '>' : '<'}
              </button>
            ))}
          </div>
          {!favorites.includes(pair) ? <div className="text-warn">{t('scheduled.form.warning.priceAddsFavorite')}</div> : null}
        </>
      )}
      {preview && fits ? (
        <div className="text-muted" data-testid="schedule-preview">
          {preview}
        </div>
      ) : null}
      {form.attempted && issue ? (
        <div className="text-down" data-testid="schedule-issue">
          {t(`scheduled.form.errors.${issue}`)}
        </div>
      ) : null}
      <button
        type="submit"
        data-testid="schedule-submit"
        disabled={form.sending}
        className={`${btn} flex items-center justify-center gap-1 bg-accent py-2 text-on-accent ${issue ? 'opacity-50' : ''}`}
      >
        {form.sending ? <Loader2 className="h-3 w-3 animate-spin" aria-hidden /> : null}
        {t('scheduled.form.submit')}
      </button>
    </form>
  );
}

export default ScheduleForm;
