// The performance view (fourth tab of the positions panel): realised profit
// of a period, tiles, evolution bars, streak, best/worst and per-pair rows,
// and the export of the period's fills. Figures come from performanceLogic.
import { useEffect, useLayoutEffect, useMemo, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { toast } from 'sonner';
import { useHoldingsStore } from '../../domain/holdings/holdingsStore';
import { errorText } from '../../core/bridge/ipc';
import { formatCompact, splitSymbol } from '../../domain/market/format';
import {
  COMPACT_BELOW_PX,
  PAIR_ROWS,
  PERIODS,
  type Period,
  activeSessions,
  activityToday,
  ageText,
  bars,
  bestWorst,
  exportText,
  feesText,
  perPair,
  periodFigures,
  periodTrades,
  selectedTitle,
  shownFigures,
  signedAmount,
  streakOf,
  tooltipLeftPct,
  volumeText,
  winRateText,
} from '../../domain/performance/performanceLogic';
import './performance.css';

const tone = (v: number) => (v > 0 ? 'perf-up' : v < 0 ? 'perf-down' : 'perf-flat');
const pairText = (symbol: string) => {
  const { base, quote } = splitSymbol(symbol);
  return quote ? `${base}/${quote}` : symbol;
};

export function PerformanceView() {
  const { t, i18n } = useTranslation();
  const locale = i18n.language || 'es';
  const dailyStats = useHoldingsStore((s) => s.dailyStats);
  const weeklyStats = useHoldingsStore((s) => s.weeklyStats);
  const monthlyStats = useHoldingsStore((s) => s.monthlyStats);
  const yearlyStats = useHoldingsStore((s) => s.yearlyStats);
  const allTimeStats = useHoldingsStore((s) => s.allTimeStats);
  const closedTrades = useHoldingsStore((s) => s.closedTrades);
  const fills = useHoldingsStore((s) => s.fills);

  const [period, setPeriod] = useState<Period>('today');
  const [selected, setSelected] = useState<string | null>(null);
  const [hovered, setHovered] = useState<string | null>(null);
  const [viewAll, setViewAll] = useState(false);
  const [fading, setFading] = useState(false);

  // Own width, changes of 4 px or less ignored.
  const root = useRef<HTMLDivElement>(null);
  const [width, setWidth] = useState(0);
  useLayoutEffect(() => {
    const el = root.current;
    if (!el) return;
    setWidth(el.clientWidth);
    if (typeof ResizeObserver === 'undefined') return;
    const ro = new ResizeObserver(() => setWidth((w) => (Math.abs(el.clientWidth - w) > 4 ? el.clientWidth : w)));
    ro.observe(el);
    return () => ro.disconnect();
  }, []);
  const compact = width > 0 && width < COMPACT_BELOW_PX;

  // Computed again on each change of the store, period, bucket or language, with the current time.
  const view = useMemo(() => {
    const now = Date.now();
    const src = { dailyStats, weeklyStats, monthlyStats, yearlyStats, allTimeStats, closedTrades, fills };
    const trades = periodTrades(closedTrades, period, now, selected);
    return {
      now,
      src,
      figures: shownFigures(src, period, selected, now),
      today: periodFigures(src, 'today', now),
      activeToday: activityToday(src, now),
      bars: bars(src, period, now, locale),
      pairs: perPair(trades),
      ...bestWorst(trades),
      streak: streakOf(closedTrades),
      sessions: activeSessions(dailyStats, period, now),
    };
  }, [dailyStats, weeklyStats, monthlyStats, yearlyStats, allTimeStats, closedTrades, fills, period, selected, locale]);

  // Fade after a period change (150 ms) and flash when the shown profit changes (300 ms).
  useEffect(() => {
    if (!fading) return;
    const id = setTimeout(() => setFading(false), 150);
    return () => clearTimeout(id);
  }, [fading, period]);
  const lastPnl = useRef<number | null>(null);
  const [flash, setFlash] = useState<'up' | 'down' | null>(null);
  useEffect(() => {
    const v = view.figures.realizedPnl;
    if (lastPnl.current !== null && v !== lastPnl.current) setFlash(v > lastPnl.current ? 'up' : 'down');
    lastPnl.current = v;
  }, [view.figures.realizedPnl]);
  useEffect(() => {
    if (!flash) return;
    const id = setTimeout(() => setFlash(null), 300);
    return () => clearTimeout(id);
  }, [flash]);

  const choose = (p: Period) => {
    setPeriod(p);
    setSelected(null);
    setHovered(null);
    setViewAll(false);
    setFading(true);
  };

  const f = view.figures;
  let subline: string;
  if (selected !== null) subline = selectedTitle(period, selected, locale);
  else if (period === 'today') subline = f.trades > 0 || view.activeToday ? t('performance.sessionActiveSince') : t('performance.noActivityToday');
  else if (period === 'all') subline = t('performance.sessionsRecorded', { count: view.sessions });
  else subline = view.sessions > 0 ? t('performance.sessionsActive', { count: view.sessions }) : t('performance.noSessions');

  const onExport = async () => {
    const out = exportText(fills, period, Date.now(), selected, (k) => t(k));
    if (!out) return;
    try {
      await navigator.clipboard.writeText(out.text);
      toast.success(t('performance.exported', { count: out.rows }));
    } catch (reason) {
      toast.error(t('performance.exportError'), { description: errorText(reason) });
    }
  };

  const hoveredIndex = hovered === null ? -1 : view.bars.findIndex((b) => b.key === hovered);
  const hoverBar = hoveredIndex >= 0 ? view.bars[hoveredIndex] : undefined;
  const pairRows = viewAll ? view.pairs : view.pairs.slice(0, PAIR_ROWS);
  const empty = f.trades === 0 && f.volume === 0 && view.pairs.length === 0;

  return (
    <div ref={root} className={`perf${compact ? ' perf-compact' : ''}`} data-testid="performance-view">
      <div className="perf-head">
        <span className="perf-title">{t('performance.title')}</span>
        {view.activeToday && <span className={tone(view.today.realizedPnl)}>{signedAmount(view.today.realizedPnl)}</span>}
      </div>
      <div className="perf-tabs" role="tablist">
        {PERIODS.map((p) => (
          <button key={p} type="button" role="tab" aria-selected={p === period} className={p === period ? 'perf-tab perf-tab-on' : 'perf-tab'} onClick={() => choose(p)}>
            {t(`performance.tabs.${p}`)}
          </button>
        ))}
      </div>
      <div className="perf-content" style={{ opacity: fading ? 0.5 : 1 }}>
        <div className="perf-pnl">
          <div className="perf-pnl-label">
            {t('performance.pnlLabel')}
            {selected !== null && (
              <button type="button" className="perf-chip" onClick={() => setSelected(null)}>
                {selectedTitle(period, selected, locale)} ✕
              </button>
            )}
          </div>
          <div className={`perf-pnl-figure ${tone(f.realizedPnl)}${flash ? ` perf-flash-${flash}` : ''}`} data-testid="performance-pnl">
            {signedAmount(f.realizedPnl)}
            {f.realizedPnl !== 0 && <span className="perf-arrow">{f.realizedPnl > 0 ? '▲' : '▼'}</span>}
            <span className="perf-unit">USDT</span>
          </div>
          <div className="perf-sub">{subline}</div>
        </div>
        <div className="perf-tiles">
          <Tile label={t('performance.metrics.trades')} value={String(f.trades)} />
          <Tile label={t('performance.metrics.winRate')} value={winRateText(f)} />
          <Tile label={t('performance.metrics.volume')} value={volumeText(f.volume, formatCompact)} unit={f.volume ? 'USDT' : undefined} />
          <Tile label={t('performance.metrics.fees')} value={feesText(f.fees)} unit={f.fees ? 'USDT' : undefined} />
        </div>
        <div className="perf-evolution">
          <div className="perf-label">{t('performance.evolution')}</div>
          <div className="perf-bars" onMouseLeave={() => setHovered(null)}>
            {hoverBar && (
              <div className="perf-tip" style={{ left: `${tooltipLeftPct(hoveredIndex, view.bars.length)}%` }}>
                <div>{hoverBar.title}</div>
                <div className={tone(hoverBar.pnl)}>{signedAmount(hoverBar.pnl)} USDT</div>
                {!compact && hoverBar.trades > 0 && <div>{`${hoverBar.trades} ${hoverBar.trades === 1 ? 'trade' : 'trades'}`}</div>}
              </div>
            )}
            {view.bars.map((b) => (
              <button
                key={b.key}
                type="button"
                className={`perf-bar-slot${b.key === selected ? ' perf-bar-on' : ''}`}
                title={`${b.title} · ${t('performance.tooltip.trades', { count: b.trades })}`}
                onMouseEnter={() => setHovered(b.key)}
                onClick={() => setSelected(b.key === selected ? null : b.key)}
              >
                <span className={`perf-bar perf-bar-${b.tone}`} style={{ height: b.heightPx }} />
              </button>
            ))}
          </div>
          <div className="perf-bar-labels">
            {view.bars.map((b, i) => (
              <span key={b.key}>{compact && i % 2 === 1 ? '' : b.label}</span>
            ))}
          </div>
        </div>
        <div className="perf-rows">
          <div className="perf-row">
            <span>{t('performance.streakLabel')}</span>
            <span className={view.streak.type === 'win' ? 'perf-up' : view.streak.type === 'loss' ? 'perf-down' : ''}>
              {view.streak.type === 'none' ? t('performance.streak.none') : t(`performance.streak.${view.streak.type}`, { count: view.streak.count })}
            </span>
          </div>
          {(['best', 'worst'] as const).map((k) => {
            const tr = view[k];
            return (
              <div className="perf-row" key={k}>
                <span>{t(k === 'best' ? 'performance.bestTrade' : 'performance.worstTrade')}</span>
                {tr ? (
                  <span>
                    {pairText(tr.symbol)} <b className={tone(tr.pnl)}>{signedAmount(tr.pnl)}</b>{' '}
                    <i>{t('performance.timeAgo', { time: ageText(view.now - tr.time) })}</i>
                  </span>
                ) : (
                  <span>—</span>
                )}
              </div>
            );
          })}
        </div>
        <div className="perf-pairs">
          <div className="perf-label">{t('performance.symbolBreakdown')}</div>
          {view.pairs.length === 0 ? (
            <div className="perf-muted">{t('performance.noData')}</div>
          ) : (
            <div className={viewAll ? 'perf-pair-list perf-pair-all' : 'perf-pair-list'}>
              {pairRows.map((r) => (
                <div className="perf-pair" key={r.symbol}>
                  <span>{pairText(r.symbol)}</span>
                  <b className={tone(r.pnl)}>{signedAmount(r.pnl)}</b>
                  <span className="perf-muted">{t('performance.tradeCount', { count: r.trades })}</span>
                  {!compact && <span className="perf-muted">{t('performance.winRateShort', { rate: (r.winRate * 100).toFixed(0) })}</span>}
                </div>
              ))}
            </div>
          )}
          {view.pairs.length > PAIR_ROWS && (
            <button type="button" className="perf-link" onClick={() => setViewAll((v) => !v)}>
              {t(viewAll ? 'performance.viewLess' : 'performance.viewAll')}
            </button>
          )}
        </div>
        {empty && <div className="perf-muted perf-empty">{t('performance.empty')}</div>}
      </div>
      <div className="perf-foot">
        <button type="button" className="perf-export" disabled={!(f.trades > 0 || f.volume > 0)} onClick={() => void onExport()}>
          {t('performance.exportCsv')}
        </button>
      </div>
    </div>
  );
}

function Tile({ label, value, unit }: { label: string; value: string; unit?: string }) {
  return (
    <div className="perf-tile">
      <span className="perf-tile-label">{label}</span>
      <span className="perf-tile-value">
        {value}
        {unit && value !== '—' && <small> {unit}</small>}
      </span>
    </div>
  );
}

export default PerformanceView;
