// The bell in the title bar and its popover: the price alerts, their form,
// clearing fired alerts and the alert sound switch.
import { useEffect, useLayoutEffect, useRef, useState } from 'react';
import { createPortal } from 'react-dom';
import { useTranslation } from 'react-i18next';
import { Bell, Loader2, Trash2, Volume2, VolumeX, X } from 'lucide-react';
import { useFavoritesStore } from '../../domain/market/favoritesStore';
import { useSymbolsStore } from '../../domain/market/symbolsStore';
import { usePreferencesStore } from '../../core/prefs/preferencesStore';
import { activeAlerts, alertFormValid, badgeText, pairSuggestions } from '../../domain/alerts/alertsLogic';
import { useAlertsStore } from '../../domain/alerts/alertsStore';

const p2 = (n: number) => String(n).padStart(2, '0');
const hm = (ms: number) => {
  const d = new Date(ms);
  return `${p2(d.getHours())}:${p2(d.getMinutes())}`;
};

function AlertsPopover({ anchor, onClose }: { anchor: HTMLElement; onClose: () => void }) {
  const { t } = useTranslation();
  const { alerts, add, remove, clearTriggered } = useAlertsStore();
  const selected = useFavoritesStore((s) => s.selectedSymbol);
  const favorites = useFavoritesStore((s) => s.favorites);
  const catalogue = useSymbolsStore((s) => s.allSymbols);
  const soundAlerts = usePreferencesStore((s) => s.soundAlerts);
  const [pos, setPos] = useState({ top: 0, right: 8 });
  const [pair, setPair] = useState('');
  const [price, setPrice] = useState('');
  const [condition, setCondition] = useState<'ABOVE' | 'BELOW'>('ABOVE');
  const [attempted, setAttempted] = useState(false);
  const [sending, setSending] = useState(false);
  const [removing, setRemoving] = useState<string | null>(null);
  const ref = useRef<HTMLDivElement>(null);

  useLayoutEffect(() => {
    const place = () => {
      const r = anchor.getBoundingClientRect();
      setPos({ top: r.bottom + 6, right: Math.max(8, window.innerWidth - r.right) });
    };
    place();
    window.addEventListener('resize', place);
    window.addEventListener('scroll', place, true);
    return () => {
      window.removeEventListener('resize', place);
      window.removeEventListener('scroll', place, true);
    };
  }, [anchor]);

  useEffect(() => {
    const onDown = (e: PointerEvent) => {
      const target = e.target as Node;
      if (ref.current?.contains(target) || anchor.contains(target)) return;
      onClose();
    };
    const onKey = (e: KeyboardEvent) => e.key === 'Escape' && onClose();
    window.addEventListener('pointerdown', onDown);
    window.addEventListener('keydown', onKey);
    return () => {
      window.removeEventListener('pointerdown', onDown);
      window.removeEventListener('keydown', onKey);
    };
  }, [anchor, onClose]);

  useEffect(() => {
    if (pair === '' && selected) setPair(selected);
  }, [pair, selected]);

  const active = activeAlerts(alerts);
  const anyTriggered = alerts.some((a) => a.active === false);
  const valid = alertFormValid(pair, price);
  const suggestions = pairSuggestions(pair, catalogue.map((s) => s.symbol));
  const trimmed = pair.trim();

  const submit = async () => {
    setAttempted(true);
    if (!valid || sending) return;
    setSending(true);
    try {
      if (await add(trimmed, price.trim(), condition)) {
        setPrice('');
        setAttempted(false);
      }
    } finally {
      setSending(false);
    }
  };

  return createPortal(
    <div
      ref={ref}
      role="dialog"
      aria-label={t('alerts.title')}
      data-testid="alerts-popover"
      className="fixed z-50 flex max-h-[420px] w-[340px] flex-col rounded border border-line bg-panel text-xs text-ink shadow-lg"
      style={{ top: pos.top, right: pos.right }}
    >
      <div className="flex items-center gap-2 border-b border-line px-2 py-1.5">
        <b>{t('alerts.title')}</b>
        <span className="text-muted">{t('alerts.count', { count: active.length })}</span>
        <span className="flex-1" />
        {anyTriggered ? (
          <button type="button" onClick={() => void clearTriggered()}>
            {t('alerts.actions.clearTriggered')}
          </button>
        ) : null}
        <button type="button" title={t('preferences.soundAlerts')} aria-label={t('preferences.soundAlerts')} aria-pressed={soundAlerts} onClick={() => usePreferencesStore.getState().toggleSoundAlerts()}>
          {soundAlerts ? <Volume2 className="h-3.5 w-3.5" aria-hidden /> : <VolumeX className="h-3.5 w-3.5" aria-hidden />}
        </button>
        <button type="button" aria-label={t('alerts.actions.close')} title={t('alerts.actions.close')} onClick={onClose}>
          <X className="h-3.5 w-3.5" aria-hidden />
        </button>
      </div>
      <div className="min-h-0 flex-1 overflow-auto">
        {alerts.length === 0 ? <div className="p-3 text-center text-muted">{t('alerts.empty')}</div> : null}
        {alerts.map((a) => {
          const p = a.symbol.toUpperCase();
          const base = p.endsWith('USDT') ? p.slice(0, -4) : p;
          return (
            <div
              key={a.id}
              data-testid="alert-row"
              data-active={a.active ? '1' : '0'}
              title={t(a.condition === 'BELOW' ? 'alerts.line.below' : 'alerts.line.above')}
              className="flex items-center gap-2 border-b border-line px-2 py-1"
              style={a.active ? undefined : { opacity: 0.6 }}
            >
              <div className="flex-1">
                <div>
                  <b>{base}</b>
                  {p.endsWith('USDT') ? '/USDT' : ''}
                </div>
                <div className="text-muted">
                  {a.condition === 'BELOW' ? '<' : '>'} {a.price}
                </div>
              </div>
              {a.active ? (
                <span className="text-muted">{t('alerts.waiting')}</span>
              ) : (
                <span className="text-up">
                  {t('alerts.triggeredAt', { time: hm(a.triggeredAt ?? a.createdAt), price: a.triggeredPrice ?? a.price })}
                </span>
              )}
              <button
                type="button"
                aria-label={t('alerts.actions.remove')}
                title={t('alerts.actions.remove')}
                disabled={removing === a.id}
                onClick={async () => {
                  setRemoving(a.id);
                  try {
                    await remove(a.id);
                  } finally {
                    setRemoving(null);
                  }
                }}
              >
                {removing === a.id ? <Loader2 className="h-3 w-3 animate-spin" aria-hidden /> : <Trash2 className="h-3 w-3" aria-hidden />}
              </button>
            </div>
          );
        })}
      </div>
      <form
        className="flex flex-col gap-1 border-t border-line p-2"
        onSubmit={(e) => {
          e.preventDefault();
          void submit();
        }}
      >
        <div className="flex items-center gap-1">
          <input
            className="w-28 rounded border border-line bg-panel-alt px-1 py-0.5 font-mono"
            placeholder={t('alerts.form.placeholderPair')}
            aria-label={t('alerts.form.pair')}
            data-testid="alert-pair"
            value={pair}
            onChange={(e) => setPair(e.target.value.toUpperCase())}
          />
          <button type="button" aria-pressed={condition === 'ABOVE'} data-testid="alert-condition-above" title={t('alerts.form.above')} className={`rounded px-1.5 ${condition === 'ABOVE' ? 'bg-accent text-on-accent' : 'bg-panel-alt'}`} onClick={() => setCondition('ABOVE')}>
            ↑
          </button>
          <button type="button" aria-pressed={condition === 'BELOW'} data-testid="alert-condition-below" title={t('alerts.form.below')} className={`rounded px-1.5 ${condition === 'BELOW' ? 'bg-accent text-on-accent' : 'bg-panel-alt'}`} onClick={() => setCondition('BELOW')}>
            ↓
          </button>
          <input
            className="min-w-0 flex-1 rounded border border-line bg-panel-alt px-1 py-0.5 font-mono"
            placeholder={t('alerts.form.placeholderPrice')}
            aria-label={t('alerts.form.price')}
            data-testid="alert-price"
            value={price}
            onChange={(e) => setPrice(e.target.value)}
          />
        </div>
        {suggestions.length > 0 ? (
          <div className="flex flex-wrap gap-1">
            {suggestions.map((s) => (
              <button key={s} type="button" className="rounded bg-panel-alt px-1" onClick={() => setPair(s)}>
                {s}
              </button>
            ))}
          </div>
        ) : null}
        {trimmed.length > 2 && !favorites.includes(trimmed) ? (
          <div className="flex items-center gap-1 text-warn">
            <span className="flex-1">{t('alerts.form.warning.notFavorite')}</span>
            <button type="button" className="underline" onClick={() => useFavoritesStore.getState().addFavorite(trimmed)}>
              {t('alerts.form.warning.addToFavorites')}
            </button>
          </div>
        ) : null}
        {attempted && !valid ? <div className="text-down">{t('alerts.form.invalid')}</div> : null}
        <button type="submit" data-testid="alert-submit" disabled={sending} className={`flex items-center justify-center gap-1 rounded bg-accent py-1 text-on-accent ${valid ? '' : 'opacity-50'}`}>
          {sending ? <Loader2 className="h-3 w-3 animate-spin" aria-hidden /> : null}
          {t('alerts.form.submit')}
        </button>
      </form>
    </div>,
    document.body,
  );
}

export function AlertsBell() {
  const { t } = useTranslation();
  const count = useAlertsStore((s) => activeAlerts(s.alerts).length);
  const [open, setOpen] = useState(false);
  const ref = useRef<HTMLButtonElement>(null);
  return (
    <>
      <button
        ref={ref}
        type="button"
        className="titlebar-button relative"
        aria-label={t('alerts.title')}
        aria-expanded={open}
        data-testid="alerts-bell"
        onClick={() => setOpen((o) => !o)}
      >
        <Bell className="titlebar-icon" strokeWidth={1.75} aria-hidden />
        {count > 0 ? (
          <span className="absolute -right-0.5 -top-0.5 rounded-full bg-warn px-1 text-[9px] leading-3 text-app" data-testid="alerts-badge">
            {badgeText(count)}
          </span>
        ) : null}
      </button>
      {open && ref.current ? <AlertsPopover anchor={ref.current} onClose={() => setOpen(false)} /> : null}
    </>
  );
}

export default AlertsBell;
