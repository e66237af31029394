// Announces recent alert-line crossings at the top centre of the chart's plot
// (at the top of the main area it hid the chart's header and tools).
import './chart.css';
import { useEffect, useLayoutEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { formatPrice } from '../../domain/market/format';
import { useFavoritesStore } from '../../domain/market/favoritesStore';
import { BANNER_MAX_AGE_MS, BANNER_MAX_SHOWN } from '../../domain/chart/chartMath';
import { crossingsClock, useCrossingsStore } from '../../domain/chart/crossingsStore';

export function CrossingBanner() {
  const { t } = useTranslation();
  const crossings = useCrossingsStore((s) => s.crossings);
  // The time crossings are aged by, refreshed each second while any is shown.
  // Between ticks it is at most a second old; when nothing is shown it may be
  // older, but every crossing it would misjudge had already expired then, and
  // a new one (later than it) shows at once. Setting it when the crossings
  // change would add a render after every crossing.
  const [now, setNow] = useState(() => crossingsClock.now());
  const recent = crossings.filter((c) => now - c.at < BANNER_MAX_AGE_MS);
  const banner = useRef<HTMLDivElement>(null);

  // Over the plot, below the chart's header: placed on every render (once a
  // second while shown), so a header that wraps or a resized column is followed.
  useLayoutEffect(() => {
    const el = banner.current;
    const plot = document.querySelector('[data-testid=chart-canvas]');
    const area = el?.offsetParent;
    if (!el || !plot || !area) return;
    const p = plot.getBoundingClientRect();
    const a = area.getBoundingClientRect();
    el.style.top = `${p.top - a.top + 6}px`;
    el.style.left = `${p.left - a.left + p.width / 2}px`;
    el.style.maxWidth = `${Math.max(0, p.width - 12)}px`;
  });

  useEffect(() => {
    if (recent.length === 0) return;
    const timer = setInterval(() => setNow(crossingsClock.now()), 1000);
    return () => clearInterval(timer);
  }, [recent.length]);

  if (recent.length === 0) return null;
  const shown = recent.slice(0, BANNER_MAX_SHOWN);
  const more = recent.length - shown.length;
  return (
    <div ref={banner} className="crossing-banner" role="status" data-testid="crossing-banner">
      {shown.map((c) => (
        <div key={c.id} className="crossing-item">
          <span className={c.direction === 'up' ? 'c-up' : 'c-down'} aria-hidden>
            {c.direction === 'up' ? '▲' : '▼'}
          </span>
          <span className="crossing-title">{t('chart.lineAlerts.title')}</span>
          <span className="crossing-pair">{c.symbol.replace(/USDT$/, '/USDT')}</span>
          <span className="num">{formatPrice(c.linePrice)}</span>
          <button
            type="button"
            className="crossing-open"
            onClick={() => {
              useFavoritesStore.getState().setSelected(c.symbol);
              useCrossingsStore.getState().dismiss(c.id);
            }}
          >
            {t('chart.lineAlerts.open')}
          </button>
          <button
            type="button"
            className="crossing-close"
            aria-label="×"
            onClick={() => useCrossingsStore.getState().dismiss(c.id)}
          >
            ×
          </button>
        </div>
      ))}
      {more > 0 && <div className="crossing-more">{t('chart.lineAlerts.more', { count: more })}</div>}
    </div>
  );
}
