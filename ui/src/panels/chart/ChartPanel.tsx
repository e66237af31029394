// The chart panel: candles of the selected pair with volume, alert lines,
// measurements, trade markers, crosshair legend, notes and capture. The
// library objects live in ChartController; the arithmetic in chartMath.
import { useCallback, useEffect, useMemo, useRef, useState, type PointerEvent as ReactPointerEvent } from 'react';
import { useTranslation } from 'react-i18next';
import { toast } from 'sonner';
import { useAlertsStore } from '../../domain/alerts/alertsStore';
import { useHoldingsStore } from '../../domain/holdings/holdingsStore';
import { comboFromEvent, isTypingTarget } from '../../core/prefs/hotkeys';
import { errorText, invoke } from '../../core/bridge/ipc';
import { useFavoritesStore } from '../../domain/market/favoritesStore';
import { changeDirection, formatChangePct, formatCompact, formatPrice, quoteDecimals, splitSymbol } from '../../domain/market/format';
import { INTERVALS, intervalEntry } from '../../domain/market/intervals';
import { useConnectionStore } from '../../domain/market/connectionStore';
import { useMarketStore } from '../../domain/market/marketStore';
import { displayChangeFrom, lastPriceFrom } from '../../domain/market/queries';
import { useSymbolsStore } from '../../domain/market/symbolsStore';
import type { Kline } from '../../domain/market/types';
import { candlesToDraw } from '../../domain/market/candles';
import { usePreferencesStore } from '../../core/prefs/preferencesStore';
import { throttleLatest } from '../../core/persist/debounce';
import { exposeForHarness } from '../../core/window/harnessHooks';
import { useUiStore } from '../../core/window/uiStore';
import { PanelFrame } from '../../core/components/PanelFrame';
import { renderCapture, saveCapture } from '../../domain/chart/capture';
import { ChartController, type Bar, type PriceLineSpec } from './chartController';
import {
  LINE_HIT_PX,
  MARKER_OFFSET_PX,
  NARROW_HEADER_PX,
  SNAP_PX,
  alertLineTitle,
  pairPriceTexts,
  priceDecimals,
  textDecimals,
  candleChangeText,
  candleChangeUp,
  captureFileName,
  firstLoadSize,
  formatDuration,
  groupMarkers,
  hitLine,
  markerAbove,
  placeMarkerLabels,
  markerQty,
  measureFigures,
  menuPosition,
  parseLinePrice,
  rangeAccepted,
  shiftRange,
  signedFixed,
  signedPercent,
  snapPrice,
  wantsOlderPage,
  type ChartPoint,
  type LogicalRange,
  type MarkerGroup,
} from '../../domain/chart/chartMath';
import { useDrawingsStore, type AlertLine } from '../../domain/chart/drawingsStore';
import { createHistoryLoader } from '../../domain/chart/historyLoader';
import { NotesPanel } from './NotesPanel';
import './chart.css';

/** The live candle's redraws: at most one every this many ms. */
const LIVE_CANDLE_MS = 100;

type Tool = 'none' | 'measure' | 'line';

interface Measurement {
  id: string;
  from: ChartPoint;
  to: ChartPoint;
}

// Per-view memory for the life of the page, keyed "PAIR|Interval".
const rememberedRanges = new Map<string, LogicalRange>();
const viewMeasurements = new Map<string, Measurement[]>();
let measureCounter = 0;

const EMPTY_LINES: AlertLine[] = [];

interface Legend {
  time: number;
  bar: Bar;
}

interface MenuState {
  left: number;
  top: number;
  line: AlertLine | null;
  text: string;
}

/** The live candle on top of the cached history (the history holds closed candles). */
function applyLive(c: ChartController, pair: string, ws: string): void {
  const live = useMarketStore.getState().klines[`${pair}:${ws}`];
  const last = live?.[live.length - 1];
  if (last) c.updateLast(last);
}

/** Last price and day change; re-renders on every price without the panel. */
function HeaderPrice({ pair, narrow }: { pair: string; narrow: boolean }) {
  const lastPrice = useMarketStore((s) => lastPriceFrom(s, pair));
  const change = useMarketStore((s) => displayChangeFrom(s, pair, Date.now()));
  const dir = changeDirection(change);
  return (
    <>
      <span className="num chart-last" data-testid="chart-last-price">
        {formatPrice(lastPrice)}
      </span>
      {!narrow && (
        <span className={`num chart-change ${dir === 'up' ? 'c-up' : dir === 'down' ? 'c-down' : ''}`}>
          {formatChangePct(change)}
        </span>
      )}
    </>
  );
}

const legendTime = (locale: string, seconds: number) =>
  new Intl.DateTimeFormat(locale, { day: '2-digit', month: 'short', hour: '2-digit', minute: '2-digit', hourCycle: 'h23' }).format(
    new Date(seconds * 1000),
  );

export function ChartPanel() {
  const { t, i18n } = useTranslation();
  const pair = useFavoritesStore((s) => s.selectedSymbol);
  const hydrated = useFavoritesStore((s) => s.hydrated);
  const ws = useMarketStore((s) => s.klineInterval);
  const showVolume = usePreferencesStore((s) => s.showVolume);
  const hotkeys = usePreferencesStore((s) => s.hotkeys);
  const appearanceKey = usePreferencesStore((s) => `${s.theme}|${s.bullColor}|${s.bearColor}|${s.chartStyle}|${s.monoFont}`);
  const info = useSymbolsStore((s) => (pair ? s.allSymbols.find((x) => x.symbol === pair) : undefined));
  // Until the catalogue has the pair, its own price texts give the decimals.
  const catalogueDecimals = info ? quoteDecimals(info) : null;
  const decimals = useMarketStore((s) => priceDecimals(catalogueDecimals, pair ? pairPriceTexts(s, pair, ws) : []));
  const lines = useDrawingsStore((s) => (pair ? (s.lines[pair] ?? EMPTY_LINES) : EMPTY_LINES));
  const alerts = useAlertsStore((s) => s.alerts);
  const tradeMarkers = useHoldingsStore((s) => s.tradeMarkers);

  const host = useRef<HTMLDivElement>(null);
  const headerRef = useRef<HTMLDivElement>(null);
  const ctl = useRef<ChartController | null>(null);
  const loader = useMemo(() => createHistoryLoader({ invoke, market: () => useMarketStore.getState() }), []);
  const viewKey = pair ? `${pair}|${ws}` : null;
  const viewKeyRef = useRef<string | null>(viewKey);
  const loadingRef = useRef(false);

  const [loading, setLoading] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [retry, setRetry] = useState(0);
  const [tool, setTool] = useState<Tool>('none');
  const [legend, setLegend] = useState<Legend | null>(null);
  const [menu, setMenu] = useState<MenuState | null>(null);
  const [notesOpen, setNotesOpen] = useState(false);
  const [narrow, setNarrow] = useState(false);
  const [tick, setTick] = useState(0);
  const [measures, setMeasures] = useState<Measurement[]>([]);
  const [draft, setDraft] = useState<Measurement | null>(null);
  const [selectedMeasure, setSelectedMeasure] = useState<string | null>(null);
  const [hoverMarker, setHoverMarker] = useState<number | null>(null);
  const [cursor, setCursor] = useState<string | undefined>(undefined);
  const active = useRef(false);
  const drag = useRef<{ id: string; price: number } | null>(null);
  const bump = useCallback(() => setTick((n) => n + 1), []);

  // --- chart life ------------------------------------------------------------
  useEffect(() => {
    // A document without media queries (a test DOM) cannot host the chart.
    if (!host.current || typeof window.matchMedia !== 'function') return;
    let c: ChartController;
    try {
      c = new ChartController(host.current);
    } catch (e) {
      // A document without canvas or media queries (a test DOM) shows no chart.
      console.warn('[chart]', 'no se pudo crear el gráfico', e);
      return;
    }
    ctl.current = c;
    exposeForHarness('chart', {
      getState: () => ({
        bars: c.bars.length,
        firstTime: c.bars[0]?.time ?? null,
        lastClose: c.bars[c.bars.length - 1]?.close ?? null,
        range: c.visibleRange(),
        focus: c.focus,
        priceLines: c.priceLineIds(),
      }),
      controller: c,
    });
    const onRange = () => {
      bump();
      const r = c.visibleRange();
      const key = viewKeyRef.current;
      if (!r || !key || loadingRef.current || c.bars.length === 0) return;
      if (rangeAccepted(r, c.bars.length)) rememberedRanges.set(key, r);
      if (wantsOlderPage(r)) void pageBack();
    };
    const onCrosshair = (param: { time?: unknown; seriesData: Map<unknown, unknown> }) => {
      const data = c.crosshairCandle(param.seriesData);
      if (param.time === undefined || !data) {
        setLegend(null);
        return;
      }
      const time = param.time as number;
      const bar = c.bars.find((b) => b.time === time);
      setLegend({ time, bar: bar ?? { time, ...data, volume: NaN } });
    };
    c.chart.timeScale().subscribeVisibleLogicalRangeChange(onRange);
    c.chart.subscribeCrosshairMove(onCrosshair as never);
    c.chart.timeScale().subscribeSizeChange(bump);
    return () => {
      ctl.current = null;
      c.destroy();
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  useEffect(() => {
    ctl.current?.setLocale(i18n.language);
  }, [i18n.language]);
  useEffect(() => {
    // Theme variables are applied to the document before this effect runs.
    const id = requestAnimationFrame(() => ctl.current?.applyAppearance());
    return () => cancelAnimationFrame(id);
  }, [appearanceKey]);
  useEffect(() => {
    ctl.current?.setVolumeVisible(showVolume);
  }, [showVolume]);
  useEffect(() => {
    ctl.current?.setPriceDecimals(decimals);
  }, [decimals]);

  // --- loading a view ----------------------------------------------------------
  useEffect(() => {
    const c = ctl.current;
    if (!c) return;
    const previous = viewKeyRef.current;
    const r = c.visibleRange();
    if (previous && r && Number.isFinite(r.from) && Number.isFinite(r.to) && r.to > r.from && c.bars.length > 0) {
      rememberedRanges.set(previous, r);
    }
    viewKeyRef.current = viewKey;
    c.dropFocus();
    setMeasures(viewKey ? (viewMeasurements.get(viewKey) ?? []) : []);
    setSelectedMeasure(null);
    setDraft(null);
    setMenu(null);
    setLegend(null);
    setError(null);
    c.clear();
    if (!pair || !viewKey) {
      loader.clear();
      setLoading(false);
      return;
    }
    setLoading(true);
    loadingRef.current = true;
    let cancelled = false;
    void loader.load(pair, ws, firstLoadSize(usePreferencesStore.getState().klinesCacheSize)).then((res) => {
      if (cancelled || res.kind === 'dropped') return;
      loadingRef.current = false;
      setLoading(false);
      if (res.kind === 'error') {
        setError(res.message);
        return;
      }
      c.setCandles(res.candles, { remembered: rememberedRanges.get(viewKey) ?? null });
      applyLive(c, pair, ws);
      bump();
    });
    return () => {
      cancelled = true;
    };
  }, [pair, ws, viewKey, retry, loader, bump]);

  const pageBack = useCallback(async () => {
    const c = ctl.current;
    if (!c) return;
    const before = c.visibleRange();
    const res = await loader.pageBack();
    if (res.kind !== 'added' || ctl.current !== c) return;
    const range = c.visibleRange() ?? before;
    // Only the older candles are added: the bars on screen stay, those
    // formed live since the load included (the store keeps only the newest
    // of them, so the page's list may lack some).
    const added = c.prependOlder(res.candles);
    if (res.pair && res.ws) applyLive(c, res.pair, res.ws);
    if (range) c.setVisibleRange(shiftRange(range, added));
    bump();
  }, [loader, bump]);

  // --- after the stream was down -----------------------------------------------
  // Candles that closed while the public stream was down came as no push: the
  // chart would draw the next one right after the last it had, hiding the
  // hole, and that last one would keep the figures it had when the stream
  // fell. They are fetched from the last one shown; more than an answer holds
  // loads the view again.
  useEffect(() => {
    if (!pair) return;
    return useConnectionStore.subscribe((s, prev) => {
      // After a drop the stream waits "reconnecting" first; its first connection comes from "disconnected".
      if (s.public !== 'connected' || prev.public !== 'reconnecting') return;
      const c = ctl.current;
      if (!c || loadingRef.current || c.bars.length === 0) return;
      void loader.since(c.bars[c.bars.length - 1]!.time * 1000).then((res) => {
        if (ctl.current !== c || loadingRef.current) return;
        if (res.kind === 'gap') setRetry((n) => n + 1);
        if (res.kind !== 'candles') return;
        let added = false;
        for (const k of res.candles) added = c.updateLast(k) || added;
        if (added) bump();
      });
    });
  }, [pair, ws, loader, bump]);

  // --- live candle -------------------------------------------------------------
  // The last bar follows the newest candle at most every LIVE_CANDLE_MS: each
  // change redraws the whole chart, and candles and the trades folded into
  // them come some 20 times a second; on a machine without a GPU those
  // redraws were what kept the window's frames long. The throttle keeps the
  // newest list, so a candle that closed in between still gets its final
  // figures (candlesToDraw).
  useEffect(() => {
    if (!pair) return;
    const key = `${pair}:${ws}`;
    const show = throttleLatest<readonly Kline[]>(LIVE_CANDLE_MS, (list) => {
      const c = ctl.current;
      if (loadingRef.current || !c || c.bars.length === 0) return;
      let added = false;
      for (const k of candlesToDraw(list, c.bars[c.bars.length - 1]!.time)) added = c.updateLast(k) || added;
      if (added) bump();
    });
    const off = useMarketStore.subscribe((s, prev) => {
      const list = s.klines[key];
      if (!list || list === prev.klines[key] || loadingRef.current) return;
      if (list.length > 0) show(list);
    });
    return () => {
      off();
      show.cancel();
    };
  }, [pair, ws, bump]);

  // --- price lines -------------------------------------------------------------
  const { colors } = ctl.current?.appearance ?? { colors: null };
  useEffect(() => {
    const c = ctl.current;
    if (!c) return;
    const { colors: col } = c.appearance;
    const specs: PriceLineSpec[] = lines.map((l) => ({ id: l.id, price: l.price, color: col.accent, title: '' }));
    if (pair) {
      for (const a of alerts) {
        if (a.symbol !== pair || !a.active) continue;
        const price = Number(a.price);
        if (!Number.isFinite(price) || price <= 0) continue;
        specs.push({
          id: `alert-${a.id}`,
          price,
          color: a.condition === 'ABOVE' ? col.up : col.down,
          title: alertLineTitle(a.condition, price, catalogueDecimals ?? Math.max(decimals, textDecimals(a.price))),
        });
      }
    }
    c.syncPriceLines(specs);
  }, [lines, alerts, pair, decimals, catalogueDecimals, appearanceKey]);

  // --- points under the pointer -------------------------------------------------
  const pointAt = useCallback(
    (e: { clientX: number; clientY: number }, snap: boolean): ChartPoint | null => {
      const c = ctl.current;
      const el = host.current;
      if (!c || !el) return null;
      const box = el.getBoundingClientRect();
      const x = e.clientX - box.left;
      const y = e.clientY - box.top;
      const raw = c.priceAt(y);
      const logical = c.logicalAt(x);
      if (raw === null || logical === null) return null;
      const time = c.timeAtLogical(logical, intervalEntry(ws).seconds) ?? 0;
      const price = snap ? snapPrice(raw, c.barAtLogical(logical), c.priceTolerance(y, SNAP_PX)) : raw;
      return { time, price, logical };
    },
    [ws],
  );

  const lineHit = useCallback(
    (e: { clientY: number }): AlertLine | null => {
      const c = ctl.current;
      const el = host.current;
      if (!c || !el) return null;
      const y = e.clientY - el.getBoundingClientRect().top;
      const price = c.priceAt(y);
      if (price === null) return null;
      return hitLine(lines, price, c.priceTolerance(y, LINE_HIT_PX));
    },
    [lines],
  );

  const setToolAndNav = useCallback((next: Tool) => {
    setTool(next);
    setDraft(null);
    ctl.current?.setDragNavigation(next === 'none');
  }, []);

  const storeMeasures = (next: Measurement[]) => {
    if (viewKey) viewMeasurements.set(viewKey, next);
    setMeasures(next);
  };

  const onPointerDown = (e: ReactPointerEvent<HTMLDivElement>) => {
    // Any mouse press lets go of the held price focus, the right one too.
    ctl.current?.dropFocus();
    if (e.button !== 0) return;
    setMenu(null);
    if (!pair) return;
    if (tool === 'line') {
      const p = pointAt(e, true);
      if (p) useDrawingsStore.getState().addLine(pair, p.price);
      setToolAndNav('none');
      return;
    }
    if (tool === 'measure') {
      const p = pointAt(e, true);
      if (p) setDraft({ id: '', from: p, to: p });
      return;
    }
    const hit = lineHit(e);
    if (hit) {
      drag.current = { id: hit.id, price: hit.price };
      ctl.current?.setDragNavigation(false);
      setCursor('grabbing');
      e.currentTarget.setPointerCapture?.(e.pointerId);
      return;
    }
    setSelectedMeasure(null);
  };

  const onPointerMove = (e: ReactPointerEvent<HTMLDivElement>) => {
    if (drag.current) {
      const c = ctl.current;
      const y = e.clientY - (host.current?.getBoundingClientRect().top ?? 0);
      const price = c?.priceAt(y);
      if (c && price !== null && price !== undefined && price > 0) {
        drag.current.price = price;
        c.movePriceLine(drag.current.id, price);
      }
      return;
    }
    if (draft) {
      const p = pointAt(e, true);
      if (p) setDraft({ ...draft, to: p });
      return;
    }
    if (tool === 'none') setCursor(lineHit(e) ? 'grab' : undefined);
  };

  const onPointerUp = () => {
    if (drag.current && pair) {
      const { id, price } = drag.current;
      drag.current = null;
      ctl.current?.setDragNavigation(tool === 'none');
      setCursor(undefined);
      useDrawingsStore.getState().moveLine(pair, id, price);
      return;
    }
    if (draft) {
      measureCounter += 1;
      storeMeasures([...measures, { ...draft, id: `medida-${measureCounter}` }]);
      setDraft(null);
      setToolAndNav('none');
    }
  };

  const onPointerLeave = () => {
    active.current = false;
    if (draft) setDraft(null);
  };

  const onContextMenu = (e: React.MouseEvent<HTMLDivElement>) => {
    e.preventDefault();
    const hit = lineHit(e);
    const pos = menuPosition(e.clientX, e.clientY, window.innerWidth, window.innerHeight);
    const lineDecimals = hit ? (catalogueDecimals ?? Math.max(decimals, textDecimals(hit.price))) : decimals;
    setMenu({ ...pos, line: hit, text: hit ? hit.price.toFixed(lineDecimals) : '' });
  };

  // --- keyboard: tools, Escape, deleting measurements ----------------------------
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') {
        if (menu) setMenu(null);
        if (tool !== 'none') setToolAndNav('none');
        return;
      }
      if (!active.current || e.repeat || isTypingTarget(e.target)) return;
      if ((e.key === 'Delete' || e.key === 'Backspace') && selectedMeasure) {
        storeMeasures(measures.filter((m) => m.id !== selectedMeasure));
        setSelectedMeasure(null);
        toast(t('chart.measureDeleted'));
        return;
      }
      const combo = comboFromEvent(e);
      if (combo && combo === hotkeys.chartMeasure) {
        e.preventDefault();
        setToolAndNav(tool === 'measure' ? 'none' : 'measure');
      } else if (combo && combo === hotkeys.chartLine) {
        e.preventDefault();
        setToolAndNav(tool === 'line' ? 'none' : 'line');
      }
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  });

  // The menu closes on the wheel and when the window loses focus.
  useEffect(() => {
    if (!menu) return;
    const close = () => setMenu(null);
    window.addEventListener('blur', close);
    window.addEventListener('wheel', close, { passive: true });
    return () => {
      window.removeEventListener('blur', close);
      window.removeEventListener('wheel', close);
    };
  }, [menu]);

  // Narrow header.
  useEffect(() => {
    const el = headerRef.current?.closest('header') ?? headerRef.current;
    if (!el || typeof ResizeObserver === 'undefined') return;
    const ro = new ResizeObserver(() => {
      const w = el.getBoundingClientRect().width;
      setNarrow(w > 0 && w < NARROW_HEADER_PX);
    });
    ro.observe(el);
    return () => ro.disconnect();
  }, []);

  // --- trade markers -----------------------------------------------------------
  const groups = useMemo(
    () => (pair ? groupMarkers(tradeMarkers, pair, intervalEntry(ws).seconds) : []),
    [tradeMarkers, pair, ws],
  );
  const placedMarkers = useMemo(() => {
    void tick;
    const c = ctl.current;
    type Placed = { g: MarkerGroup; x: number; y: number; label: 'right' | 'left' | null };
    if (!c || c.bars.length === 0) return [] as Placed[];
    const out: Placed[] = [];
    const paneWidth = c.paneWidth();
    for (const g of groups) {
      const x = c.xOfTime(g.time);
      // Only markers within the visible time axis.
      if (x === null || x < 0 || x > paneWidth) continue;
      const bar = c.bars.find((b) => b.time === g.time);
      const above = markerAbove(g);
      const ref = bar ? (above ? bar.high : bar.low) : g.price;
      const y = c.yOf(ref);
      if (y === null) continue;
      out.push({ g, x, y: above ? y - MARKER_OFFSET_PX : y + MARKER_OFFSET_PX, label: null });
    }
    const sides = placeMarkerLabels(
      out.map((m) => ({ x: m.x, y: m.y, text: m.g.price.toFixed(decimals) })),
      paneWidth,
    );
    return out.map((m, i) => ({ ...m, label: sides[i] ?? null }));
  }, [groups, tick, decimals]);

  // --- actions -----------------------------------------------------------------
  const goToLatest = () => {
    setMenu(null);
    ctl.current?.goToLatest(pair ? lastPriceFrom(useMarketStore.getState(), pair) : null, (fn) => setTimeout(fn, 150));
  };

  const capture = async () => {
    setMenu(null);
    const c = ctl.current;
    const el = host.current;
    if (!c || !el) return;
    try {
      const box = el.getBoundingClientRect();
      const { colors: col } = c.appearance;
      const data = renderCapture({
        source: c.screenshot(),
        width: box.width,
        height: box.height,
        background: col.background,
        up: col.up,
        down: col.down,
        mono: col.mono,
        markers: placedMarkers.map((m) => ({ x: m.x, y: m.y, kind: m.g.kind })),
      });
      const path = await saveCapture(data, t('chart.menu.capture'), captureFileName(pair, ws));
      if (path) toast.success(t('chart.capture.saved', { path }), { description: path });
    } catch (e) {
      toast.error(t('chart.capture.error', { message: errorText(e) }), { description: errorText(e) });
    }
  };

  const saveMenuLine = () => {
    if (!menu?.line || !pair) return;
    const price = parseLinePrice(menu.text);
    if (price === null) {
      toast.error(t('chart.menu.invalidPrice'));
      return;
    }
    useDrawingsStore.getState().moveLine(pair, menu.line.id, price);
    toast.success(t('chart.menu.lineSaved', { price: formatPrice(price) }));
    setMenu(null);
  };

  // --- render ------------------------------------------------------------------
  const { base, quote } = splitSymbol(pair ?? '');
  const seconds = intervalEntry(ws).seconds;
  const c = ctl.current;
  const chartColors = colors ?? c?.appearance.colors;

  const boxOf = (m: Measurement) => {
    if (!c) return null;
    const x1 = c.xOfTime(m.from.time) ?? c.xOfLogical(m.from.logical);
    const x2 = c.xOfTime(m.to.time) ?? c.xOfLogical(m.to.logical);
    const y1 = c.yOf(m.from.price);
    const y2 = c.yOf(m.to.price);
    if (x1 === null || x2 === null || y1 === null || y2 === null) return null;
    return { x1, x2, y1, y2 };
  };

  const header = (
    <div ref={headerRef} className="chart-header">
      {pair ? (
        <>
          <span className="chart-pair">
            <b>{base}</b>
            {!narrow && quote && <span className="chart-quote">/{quote}</span>}
          </span>
          <HeaderPrice pair={pair} narrow={narrow} />
        </>
      ) : (
        <span className="chart-pair">{t('chart.noSymbol')}</span>
      )}
    </div>
  );

  const actions = (
    <div className="chart-tools">
      <div className="chart-intervals" role="group">
        {INTERVALS.map((iv) => (
          <button
            key={iv.ws}
            type="button"
            className="chart-btn"
            aria-pressed={iv.ws === ws}
            data-interval={iv.ws}
            onClick={() => useMarketStore.getState().setKlineInterval(iv.ws)}
          >
            {t(`chart.intervals.${iv.label}`)}
          </button>
        ))}
      </div>
      <button type="button" className="chart-btn" aria-pressed={showVolume} onClick={() => usePreferencesStore.getState().toggleVolume()}>
        {t('chart.volume')}
      </button>
      <button
        type="button"
        className="chart-btn"
        aria-pressed={tool === 'measure'}
        title={t('chart.measureHint')}
        onClick={() => setToolAndNav(tool === 'measure' ? 'none' : 'measure')}
      >
        {t('chart.measure')}
      </button>
      <button
        type="button"
        className="chart-btn"
        aria-pressed={tool === 'line'}
        title={t('chart.hlineHint')}
        data-testid="chart-line-tool"
        onClick={() => setToolAndNav(tool === 'line' ? 'none' : 'line')}
      >
        {t('chart.hline')}
      </button>
      {pair && lines.length > 0 && (
        <button
          type="button"
          className="chart-btn"
          title={t('chart.clearLines')}
          data-testid="chart-clear-lines"
          onClick={() => {
            toast(t('chart.linesCleared', { count: lines.length }));
            useDrawingsStore.getState().clearLines(pair);
          }}
        >
          {lines.length} ✕
        </button>
      )}
      <button type="button" className="chart-btn" aria-pressed={notesOpen} title={t('chart.notes.toggleHint')} onClick={() => setNotesOpen(!notesOpen)}>
        {t('chart.notes.toggle')}
      </button>
      <button type="button" className="chart-btn" disabled={!pair} title={t('chart.captureHint')} data-testid="chart-capture" onClick={() => void capture()}>
        PNG
      </button>
    </div>
  );

  const legendBar = legend?.bar;
  const legendUp = legendBar ? legendBar.close >= legendBar.open : true;

  return (
    <PanelFrame header={header} actions={actions} testId="chart-panel" className="chart-panel h-full" bodyClassName="chart-body">
      {pair && (
        <div className="chart-legend num" data-testid="chart-legend">
          <span>
            {t('chart.time')} {legend ? legendTime(i18n.language, legend.time) : '—'}
          </span>
          <span>
            O <span className={legendUp ? 'c-up' : 'c-down'}>{legendBar ? formatPrice(legendBar.open) : '—'}</span>
          </span>
          <span>
            H <span className="c-up">{legendBar ? formatPrice(legendBar.high) : '—'}</span>
          </span>
          <span>
            L <span className="c-down">{legendBar ? formatPrice(legendBar.low) : '—'}</span>
          </span>
          <span>
            C <span className={legendUp ? 'c-up' : 'c-down'}>{legendBar ? formatPrice(legendBar.close) : '—'}</span>
          </span>
          <span>
            {t('chart.volume')} {legendBar ? formatCompact(legendBar.volume) : '—'}
          </span>
          <span className={legendBar ? (candleChangeUp(legendBar.open, legendBar.close) ? 'c-up' : 'c-down') : ''}>
            % {legendBar ? candleChangeText(legendBar.open, legendBar.close) : '—'}
          </span>
        </div>
      )}
      <div className="chart-stage">
        <button
          type="button"
          className="chart-coins-tab"
          data-testid="chart-coins-tab"
          title={t('chart.symbolsPanelHint')}
          onClick={() => useUiStore.getState().toggleSymbolsPanel()}
        >
          <span>{t('chart.symbolsPanel')}</span>
        </button>
        <div
          className="chart-canvas"
          data-testid="chart-canvas"
          data-tool={tool}
          tabIndex={0}
          style={{ cursor: tool !== 'none' ? 'crosshair' : cursor }}
          onPointerDownCapture={onPointerDown}
          onPointerMove={onPointerMove}
          onPointerUp={onPointerUp}
          onPointerEnter={() => (active.current = true)}
          onPointerLeave={onPointerLeave}
          onFocus={() => (active.current = true)}
          onBlur={() => (active.current = false)}
          onWheel={() => ctl.current?.dropFocus()}
          onDoubleClick={() => ctl.current?.dropFocus()}
          onContextMenu={onContextMenu}
        >
          <div ref={host} className="chart-host" />
          <svg className="chart-overlay" aria-hidden>
            {[...measures, ...(draft ? [draft] : [])].map((m) => {
              const b = boxOf(m);
              if (!b || !chartColors) return null;
              const f = measureFigures(m.from, m.to, seconds);
              const col = f.percent > 0 ? chartColors.up : f.percent < 0 ? chartColors.down : chartColors.text;
              const sel = m.id !== '' && m.id === selectedMeasure;
              return (
                <rect
                  key={m.id || 'draft'}
                  x={Math.min(b.x1, b.x2)}
                  y={Math.min(b.y1, b.y2)}
                  width={Math.abs(b.x2 - b.x1)}
                  height={Math.abs(b.y2 - b.y1)}
                  fill={col}
                  fillOpacity={sel ? 0.22 : 0.14}
                  stroke={col}
                  strokeOpacity={sel ? 0.95 : 0.6}
                  strokeWidth={sel ? 2 : 1}
                />
              );
            })}
          </svg>
          {[...measures, ...(draft ? [draft] : [])].map((m) => {
            const b = boxOf(m);
            const el = host.current;
            if (!b || !el) return null;
            const f = measureFigures(m.from, m.to, seconds);
            const w = el.clientWidth;
            const h = el.clientHeight;
            const left = Math.max(4, Math.min(b.x2 + 8, w - 160));
            const top = Math.max(4, Math.min(b.y2 + 8, h - 44));
            const sel = m.id !== '' && m.id === selectedMeasure;
            return (
              <div
                key={`label-${m.id || 'draft'}`}
                className={`chart-measure-label num ${f.percent > 0 ? 'c-up' : f.percent < 0 ? 'c-down' : ''}`}
                style={{ left, top }}
                onPointerDown={(e) => {
                  if (!m.id) return;
                  e.stopPropagation();
                  setSelectedMeasure(sel ? null : m.id);
                }}
              >
                <div>{signedPercent(f.percent)}</div>
                <div>
                  {signedFixed(f.change, decimals)} {quote} · {formatDuration(f.seconds)}
                  {f.bars > 0 ? ` · ${t('chart.bars', { count: f.bars })}` : ''}
                </div>
                {sel && <div className="chart-measure-delete">{t('chart.measureDelete')}</div>}
              </div>
            );
          })}
          {placedMarkers.map(({ g, x, y, label }, i) => (
            <div
              key={`${g.kind}-${g.time}`}
              className={`chart-marker ${g.kind}`}
              style={{ left: x - 8, top: y - 8 }}
              onPointerEnter={() => setHoverMarker(i)}
              onPointerLeave={() => setHoverMarker(null)}
            >
              {g.kind === 'buy' ? 'B' : 'S'}
              {label && <span className={`chart-marker-price num ${label}`}>{g.price.toFixed(decimals)}</span>}
              {hoverMarker === i && (
                <div className="chart-marker-card num">
                  <b>{t(g.kind === 'buy' ? 'chart.markers.buyTitle' : 'chart.markers.sellTitle')}</b>
                  <div>
                    {t('chart.markers.price')}: {formatPrice(g.price)}
                  </div>
                  <div>
                    {t('chart.markers.qty')}: {markerQty(g.qty)} {base}
                  </div>
                  {g.pct !== null && (
                    <div>
                      {t('chart.markers.closedPct')}: {Math.round(g.pct)}%
                    </div>
                  )}
                  {g.pnl !== null && (
                    <div>
                      {t('chart.markers.change')}: {signedPercent(g.pnl)}
                    </div>
                  )}
                  <div>
                    {t('chart.markers.time')}: {new Date(g.time * 1000).toLocaleTimeString(i18n.language, { hour12: false })}
                  </div>
                </div>
              )}
            </div>
          ))}
          {pair && !loading && !error && (
            <button type="button" className="chart-latest" title={t('chart.menu.reset')} onClick={goToLatest}>
              {t('chart.goToLatest')}
            </button>
          )}
          {!pair && <div className="chart-overlay-msg">{hydrated ? t('chart.noSymbol') : t('chart.loading')}</div>}
          {pair && loading && (
            <div className="chart-overlay-msg" data-testid="chart-loading">
              <span className="chart-spinner" aria-label={t('chart.loading')} />
            </div>
          )}
          {pair && error && (
            <div className="chart-overlay-msg chart-error" data-testid="chart-error">
              <span>{t('chart.error', { message: error })}</span>
              <span className="chart-error-text">{error}</span>
              <button type="button" className="chart-btn" onClick={() => setRetry((n) => n + 1)}>
                {t('chart.retry')}
              </button>
            </div>
          )}
        </div>
        {menu && (
          <>
            <div className="chart-menu-backdrop" onPointerDown={() => setMenu(null)} />
            <div className="chart-menu" role="menu" style={{ left: menu.left, top: menu.top }} data-testid="chart-menu">
              <button type="button" role="menuitem" onClick={goToLatest}>
                {t('chart.menu.reset')}
              </button>
              <button type="button" role="menuitem" data-testid="chart-menu-capture" onClick={() => void capture()}>
                {t('chart.menu.capture')}
              </button>
              {menu.line && (
                <>
                  <label className="chart-menu-field">
                    <span>{t('chart.menu.linePrice')}</span>
                    <input
                      autoFocus
                      inputMode="decimal"
                      value={menu.text}
                      data-testid="chart-menu-price"
                      onChange={(e) => setMenu({ ...menu, text: e.target.value })}
                      onKeyDown={(e) => {
                        if (e.key === 'Enter') saveMenuLine();
                        if (e.key === 'Escape') setMenu(null);
                      }}
                    />
                  </label>
                  <button type="button" role="menuitem" onClick={saveMenuLine}>
                    {t('chart.menu.lineSave')}
                  </button>
                  <button
                    type="button"
                    role="menuitem"
                    onClick={() => {
                      if (pair && menu.line) useDrawingsStore.getState().removeLine(pair, menu.line.id);
                      setMenu(null);
                    }}
                  >
                    {t('chart.menu.removeLine')}
                  </button>
                </>
              )}
            </div>
          </>
        )}
      </div>
      {pair && notesOpen && <NotesPanel pair={pair} />}
    </PanelFrame>
  );
}

export default ChartPanel;
