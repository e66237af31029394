// Owns the charting library's objects for the chart panel: the chart, the
// candle and volume series, the price lines, the focus scale and the
// conversions the overlays need. The React panel drives it.
import {
  CandlestickSeries,
  CrosshairMode,
  HistogramSeries,
  LineStyle,
  createChart,
  type CandlestickData,
  type HistogramData,
  type IChartApi,
  type IPriceLine,
  type ISeriesApi,
  type LogicalRange as LibLogicalRange,
  type Time,
  type UTCTimestamp,
} from 'lightweight-charts';
import { chartStyleById, type ChartStyle } from '../../core/theme/themes';
import type { Kline } from '../../domain/market/types';
import { chartPriceFormat } from '../../domain/market/format';
import {
  SCALE_MARGIN_BOTTOM,
  SCALE_MARGIN_TOP,
  centreRatio,
  centreScrollPosition,
  fitRange,
  focusScale,
  type LogicalRange,
} from '../../domain/chart/chartMath';

export interface Bar {
  time: number;
  open: number;
  high: number;
  low: number;
  close: number;
  volume: number;
}

export interface ChartColors {
  background: string;
  text: string;
  grid: string;
  up: string;
  down: string;
  accent: string;
  onAccent: string;
  mono: string;
}

export interface PriceLineSpec {
  id: string;
  price: number;
  color: string;
  title: string;
}

/** The candles of a list as bars: one per time, in time order, unreadable ones left out. */
function barsOf(list: readonly Kline[]): Bar[] {
  const seen = new Set<number>();
  const bars: Bar[] = [];
  for (const k of list) {
    const b = barOf(k);
    if (seen.has(b.time) || !Number.isFinite(b.open)) continue;
    seen.add(b.time);
    bars.push(b);
  }
  return bars.sort((a, b) => a.time - b.time);
}

export function barOf(k: Kline): Bar {
  return {
    time: Math.floor(k.openTime / 1000),
    open: Number(k.open),
    high: Number(k.high),
    low: Number(k.low),
    close: Number(k.close),
    volume: Number(k.volume),
  };
}

function cssVar(name: string, fallback: string): string {
  if (typeof document === 'undefined') return fallback;
  const v = getComputedStyle(document.documentElement).getPropertyValue(name).trim();
  return v || fallback;
}

/** The chart's colours from the theme's variables. */
export function readChartColors(): ChartColors {
  return {
    background: cssVar('--panel', '#11151c'),
    text: cssVar('--muted', '#8a94a6'),
    grid: cssVar('--line', '#232a36'),
    up: cssVar('--up', '#20a968'),
    down: cssVar('--down', '#d9534f'),
    accent: cssVar('--accent', '#3b82f6'),
    onAccent: cssVar('--on-accent', '#ffffff'),
    mono: cssVar('--font-mono', 'monospace'),
  };
}

export function readChartStyle(): ChartStyle {
  return chartStyleById(typeof document === 'undefined' ? null : document.documentElement.dataset.chart);
}

/** A colour at an opacity, for hex or rgb() colours. */
export function withAlpha(color: string, alpha: number): string {
  const c = color.trim();
  const hex = /^#([0-9a-f]{3}|[0-9a-f]{6})$/i.exec(c);
  if (hex) {
    let h = hex[1]!;
    if (h.length === 3) h = [...h].map((x) => x + x).join('');
    const n = parseInt(h, 16);
    return `rgba(${(n >> 16) & 255}, ${(n >> 8) & 255}, ${n & 255}, ${alpha})`;
  }
  const rgb = /^rgba?\(([^)]+)\)$/i.exec(c);
  if (rgb) {
    const [r, g, b] = rgb[1]!.split(/[\s,/]+/);
    return `rgba(${r}, ${g}, ${b}, ${alpha})`;
  }
  return c;
}

/** A volume bar that takes its place in the layout and draws nothing. */
function volumeHole(b: Bar): HistogramData {
  return { time: b.time as UTCTimestamp, value: 0, color: 'rgba(0, 0, 0, 0)' };
}

// The candles are two series on one scale: `past` holds every candle but the
// last, `candles` only the last. The library rebuilds its drawing of every
// bar a series holds whenever that series changes, and the last candle
// changes ten times a second: held alone, only it is rebuilt. The two draw
// what one series drew: same styles and scale; the price line of the last
// candle and the chart's price lines belong to `candles`; both answer the
// same autoscale, whose union is the range one series gave; the axis label
// of the last visible candle is `past`'s only while the last candle is out
// of view to the right.
//
// The volume is split the same way, but its bars are laid out against their
// neighbours: each bar's edges are moved a pixel to meet the next one, and
// while bars are narrow every bar is trimmed to the narrowest one in view.
// So both volume series hold a bar at every candle's time: `volumePast` the
// real volumes with the last bar as a transparent zero, `volumeLive` the bar
// before the last as a transparent zero and the last one. The last bar is
// then laid out against its real neighbour in both, and the past bars are
// laid out exactly as one series would. The trimming to the narrowest bar in
// view cannot be reproduced by a series of two bars, so while bars are too
// narrow for it to be ruled out (`volumeSplits`), `volumePast` holds the last
// volume too and `volumeLive` is empty: one series, as before. (Transparent
// zeros change no scale: a histogram's range always includes its base, 0.)
export class ChartController {
  readonly chart: IChartApi;
  /** The last candle, the price lines and the conversions. */
  readonly candles: ISeriesApi<'Candlestick'>;
  /** Every candle but the last. */
  readonly past: ISeriesApi<'Candlestick'>;
  private volumePast: ISeriesApi<'Histogram'> | null = null;
  private volumeLive: ISeriesApi<'Histogram'> | null = null;
  /** Whether the last volume bar is in `volumeLive`. */
  private volumeSplit = false;
  private pastLabel = false;
  bars: Bar[] = [];
  focus: { price: number; ratio: number | null } | null = null;
  private colors: ChartColors;
  private style: ChartStyle;
  private lines = new Map<string, IPriceLine>();
  private locale = 'es';

  constructor(container: HTMLElement) {
    this.colors = readChartColors();
    this.style = readChartStyle();
    this.chart = createChart(container, { autoSize: true });
    // Around a focus price each series' range widens to one centred on it;
    // the wider of two such ranges is the one their union would give.
    const autoscaleInfoProvider = (original: () => { priceRange: { minValue: number; maxValue: number } | null } | null) => {
      const base = original();
      if (!base?.priceRange || !this.focus) return base;
      const r = focusScale(
        { min: base.priceRange.minValue, max: base.priceRange.maxValue },
        this.focus.price,
        this.focus.ratio,
      );
      return r ? { ...base, priceRange: { minValue: r.min, maxValue: r.max } } : base;
    };
    this.past = this.chart.addSeries(CandlestickSeries, { autoscaleInfoProvider, lastValueVisible: false, priceLineVisible: false });
    this.candles = this.chart.addSeries(CandlestickSeries, { autoscaleInfoProvider });
    this.candles.priceScale().applyOptions({ scaleMargins: { top: SCALE_MARGIN_TOP, bottom: SCALE_MARGIN_BOTTOM } });
    this.chart.timeScale().subscribeVisibleLogicalRangeChange(() => this.syncPastLabel());
    this.applyAppearance();
  }

  /**
   * The axis shows the close of the last candle in view: `candles`' while
   * the last candle is in view (or none is), `past`'s once it is beyond the
   * right edge (the library counts a bar in view up to the edge rounded up).
   */
  private syncPastLabel(): void {
    const r = this.chart.timeScale().getVisibleLogicalRange();
    const n = this.bars.length;
    const show = r !== null && n > 1 && n - 1 > Math.ceil(r.to);
    if (show !== this.pastLabel) {
      this.pastLabel = show;
      this.past.applyOptions({ lastValueVisible: show });
    }
    if (this.volumePast && this.volumeSplits() !== this.volumeSplit) this.setVolumeData();
  }

  /**
   * Whether the volume's last bar can be drawn by a series of its own: the
   * bars are wide enough that the library never trims them to the narrowest
   * one in view (it does below 4 device pixels, and meeting the neighbours
   * takes at most a pixel off each edge). One pixel more, for a pixel ratio
   * the canvas rounds. The ratio is the canvas's own: its bitmap is not
   * always the device pixel ratio times its size.
   */
  private volumeSplits(): boolean {
    const canvas = this.chart.chartElement().querySelector('canvas');
    const ratio = canvas && canvas.clientWidth > 0 ? canvas.width / canvas.clientWidth : window.devicePixelRatio || 1;
    const bitmap = this.chart.timeScale().options().barSpacing * ratio;
    const gap = Math.ceil(bitmap) <= 1 ? 0 : Math.max(1, Math.floor(ratio));
    return Math.round(bitmap) - gap - 2 >= 5;
  }

  destroy(): void {
    this.lines.clear();
    this.chart.remove();
  }

  setLocale(locale: string): void {
    this.locale = locale;
    this.applyAppearance();
  }

  /** Re-reads theme, chart style and fonts; recolours the volume bars. */
  applyAppearance(): void {
    this.colors = readChartColors();
    this.style = readChartStyle();
    const c = this.colors;
    const s = this.style;
    const grid = withAlpha(c.grid, s.gridOpacity);
    const locale = this.locale;
    const labelFmt = new Intl.DateTimeFormat(locale, { day: '2-digit', month: 'short', hour: '2-digit', minute: '2-digit', hourCycle: 'h23' });
    this.chart.applyOptions({
      layout: { background: { color: c.background }, textColor: c.text, fontSize: 10, fontFamily: c.mono, attributionLogo: false },
      grid: { vertLines: { visible: s.grid, color: grid }, horzLines: { visible: s.grid, color: grid } },
      crosshair: {
        mode: CrosshairMode.Normal,
        vertLine: { width: 1, style: s.dashedCrosshair ? LineStyle.Dashed : LineStyle.Solid, color: c.text, labelBackgroundColor: c.accent },
        horzLine: { width: 1, style: s.dashedCrosshair ? LineStyle.Dashed : LineStyle.Solid, color: c.text, labelBackgroundColor: c.accent },
      },
      rightPriceScale: { borderColor: c.grid, scaleMargins: { top: SCALE_MARGIN_TOP, bottom: SCALE_MARGIN_BOTTOM } },
      timeScale: {
        borderColor: c.grid,
        timeVisible: true,
        secondsVisible: false,
        tickMarkFormatter: (time: Time, type: number) => {
          const d = new Date((time as number) * 1000);
          // 0 year, 1 month, 2 day of month, 3 time, 4 time with seconds
          if (type === 0) return String(d.getFullYear());
          if (type === 1) return new Intl.DateTimeFormat(locale, { month: 'short' }).format(d).replace(/\.$/, '');
          if (type === 2) return String(d.getDate());
          return new Intl.DateTimeFormat(locale, { hour: '2-digit', minute: '2-digit', hourCycle: 'h23' }).format(d);
        },
      },
      localization: { locale, timeFormatter: (time: Time) => labelFmt.format(new Date((time as number) * 1000)) },
      handleScroll: { mouseWheel: true, pressedMouseMove: true, horzTouchDrag: true, vertTouchDrag: true },
      handleScale: { mouseWheel: true, pinch: true, axisPressedMouseMove: true },
    });
    const candleStyle = {
      upColor: c.up,
      downColor: c.down,
      borderUpColor: c.up,
      borderDownColor: c.down,
      wickUpColor: s.wicks ? c.up : 'rgba(0,0,0,0)',
      wickDownColor: s.wicks ? c.down : 'rgba(0,0,0,0)',
    };
    this.past.applyOptions(candleStyle);
    this.candles.applyOptions({ ...candleStyle, priceLineVisible: s.lastPriceLine });
    this.setVolumeData();
  }

  get appearance(): { colors: ChartColors; style: ChartStyle } {
    return { colors: this.colors, style: this.style };
  }

  setPriceDecimals(decimals: number): void {
    this.past.applyOptions({ priceFormat: chartPriceFormat(decimals) });
    this.candles.applyOptions({ priceFormat: chartPriceFormat(decimals) });
  }

  /** While a tool is active, drags no longer scroll or scale the chart. */
  setDragNavigation(on: boolean): void {
    this.chart.applyOptions({
      handleScroll: { pressedMouseMove: on, mouseWheel: true },
      handleScale: { axisPressedMouseMove: on, mouseWheel: true, pinch: true },
    });
  }

  setVolumeVisible(on: boolean): void {
    if (on && !this.volumePast) {
      const options = { priceFormat: { type: 'volume' }, priceScaleId: 'volume', lastValueVisible: false, priceLineVisible: false } as const;
      this.volumePast = this.chart.addSeries(HistogramSeries, options);
      this.volumeLive = this.chart.addSeries(HistogramSeries, options);
      this.volumePast.priceScale().applyOptions({ scaleMargins: { top: 0.8, bottom: 0 } });
      this.setVolumeData();
    } else if (!on && this.volumePast) {
      this.chart.removeSeries(this.volumePast);
      if (this.volumeLive) this.chart.removeSeries(this.volumeLive);
      this.volumePast = this.volumeLive = null;
    }
  }

  /** Both volume series from `bars`, split or not as the bar width allows. */
  private setVolumeData(): void {
    if (!this.volumePast || !this.volumeLive) return;
    const bars = this.bars;
    const n = bars.length;
    this.volumeSplit = n > 0 && this.volumeSplits();
    if (!this.volumeSplit) {
      this.volumePast.setData(bars.map((b) => this.volumeBar(b)));
      this.volumeLive.setData([]);
      return;
    }
    this.volumePast.setData(bars.map((b, i) => (i < n - 1 ? this.volumeBar(b) : volumeHole(b))));
    this.volumeLive.setData(n > 1 ? [volumeHole(bars[n - 2]!), this.volumeBar(bars[n - 1]!)] : [this.volumeBar(bars[0]!)]);
  }

  /** The last volume bar changed (`added`: it is new, the one before it is final). */
  private updateVolume(added: boolean): void {
    if (!this.volumePast || !this.volumeLive) return;
    const n = this.bars.length;
    const last = this.bars[n - 1]!;
    if (added && this.volumeSplit !== this.volumeSplits()) {
      this.setVolumeData();
      return;
    }
    if (!this.volumeSplit) {
      this.volumePast.update(this.volumeBar(last));
      return;
    }
    if (added && n > 1) {
      const before = this.bars[n - 2]!;
      this.volumePast.update(this.volumeBar(before));
      this.volumePast.update(volumeHole(last));
      this.volumeLive.setData([volumeHole(before), this.volumeBar(last)]);
    } else {
      this.volumeLive.update(this.volumeBar(last));
    }
  }

  private volumeBar(b: Bar): HistogramData {
    const color = withAlpha(b.close >= b.open ? this.colors.up : this.colors.down, this.style.volumeOpacity);
    return { time: b.time as UTCTimestamp, value: Number.isFinite(b.volume) ? b.volume : 0, color };
  }

  private candleBar(b: Bar): CandlestickData {
    return { time: b.time as UTCTimestamp, open: b.open, high: b.high, low: b.low, close: b.close };
  }

  /** Empties both series (a new view is loading). */
  clear(): void {
    this.bars = [];
    this.candles.setData([]);
    this.past.setData([]);
    this.setVolumeData();
    this.syncPastLabel();
  }

  /** Shows a whole list; `fit` applies the remembered range or the default window. */
  setCandles(list: readonly Kline[], fit: { remembered: LogicalRange | null } | null): void {
    this.showBars(barsOf(list), fit);
  }

  /**
   * Puts the candles of `list` older than the first bar before it; the bars
   * on screen stay as they are (some formed live may be in no list any more).
   * Answers how many were added.
   */
  prependOlder(list: readonly Kline[]): number {
    const first = this.bars[0]?.time ?? Number.POSITIVE_INFINITY;
    const older = barsOf(list).filter((b) => b.time < first);
    if (older.length > 0) this.showBars([...older, ...this.bars], null);
    return older.length;
  }

  private showBars(bars: Bar[], fit: { remembered: LogicalRange | null } | null): void {
    this.bars = bars;
    const n = bars.length;
    this.past.setData(bars.slice(0, Math.max(0, n - 1)).map((b) => this.candleBar(b)));
    this.candles.setData(n > 0 ? [this.candleBar(bars[n - 1]!)] : []);
    if (fit) {
      this.chart.timeScale().setVisibleLogicalRange(fitRange(fit.remembered, bars.length));
      this.focus = null;
      this.chart.priceScale('right').applyOptions({ autoScale: true });
    }
    this.setVolumeData();
    this.syncPastLabel();
  }

  /** Updates or appends the last bar from a live candle; answers whether a bar was added. */
  updateLast(k: Kline): boolean {
    const b = barOf(k);
    const last = this.bars[this.bars.length - 1];
    if (!Number.isFinite(b.open) || (last && b.time < last.time)) return false;
    const added = !last || b.time > last.time;
    if (added) {
      // The last candle joins the past (its time stays on the axis), then
      // the new one is the only candle of `candles`.
      this.bars.push(b);
      if (last) this.past.update(this.candleBar(last));
      this.candles.setData([this.candleBar(b)]);
    } else {
      this.bars[this.bars.length - 1] = b;
      this.candles.update(this.candleBar(b));
    }
    this.updateVolume(added);
    this.syncPastLabel();
    return added;
  }

  visibleRange(): LogicalRange | null {
    const r = this.chart.timeScale().getVisibleLogicalRange();
    return r ? { from: r.from, to: r.to } : null;
  }

  setVisibleRange(r: LogicalRange): void {
    this.chart.timeScale().setVisibleLogicalRange(r as LibLogicalRange);
  }

  /** Keeps the price lines of these specs, matched by id. */
  syncPriceLines(specs: readonly PriceLineSpec[]): void {
    const keep = new Set(specs.map((s) => s.id));
    for (const [id, line] of this.lines) {
      if (!keep.has(id)) {
        this.candles.removePriceLine(line);
        this.lines.delete(id);
      }
    }
    for (const s of specs) {
      const opts = { price: s.price, color: s.color, lineWidth: 1 as const, lineStyle: LineStyle.Dashed, axisLabelVisible: true, title: s.title };
      const line = this.lines.get(s.id);
      if (line) line.applyOptions(opts);
      else this.lines.set(s.id, this.candles.createPriceLine(opts));
    }
  }

  priceLineIds(): Array<{ id: string; price: number }> {
    return [...this.lines].map(([id, l]) => ({ id, price: l.options().price }));
  }

  /** Moves one price line without touching the stores (live drag). */
  movePriceLine(id: string, price: number): void {
    this.lines.get(id)?.applyOptions({ price });
  }

  // --- conversions ---------------------------------------------------------

  priceAt(y: number): number | null {
    const p = this.candles.coordinateToPrice(y);
    return p === null ? null : Number(p);
  }

  yOf(price: number): number | null {
    const y = this.candles.priceToCoordinate(price);
    return y === null ? null : Number(y);
  }

  /** Price distance of `px` pixels at a height. */
  priceTolerance(y: number, px: number): number {
    const a = this.priceAt(y);
    const b = this.priceAt(y + px);
    return a === null || b === null ? 0 : Math.abs(a - b);
  }

  logicalAt(x: number): number | null {
    const l = this.chart.timeScale().coordinateToLogical(x);
    return l === null ? null : Number(l);
  }

  xOfTime(time: number): number | null {
    const x = this.chart.timeScale().timeToCoordinate(time as UTCTimestamp);
    return x === null ? null : Number(x);
  }

  xOfLogical(logical: number): number | null {
    const x = this.chart.timeScale().logicalToCoordinate(logical as never);
    return x === null ? null : Number(x);
  }

  /** The time at a logical index, counting whole intervals beyond the loaded candles. */
  timeAtLogical(logical: number, intervalSeconds: number): number | null {
    const n = this.bars.length;
    if (n === 0) return null;
    const i = Math.round(logical);
    if (i >= 0 && i < n) return this.bars[i]!.time;
    const step = intervalSeconds > 0 ? intervalSeconds : 60;
    if (i < 0) return this.bars[0]!.time + i * step;
    return this.bars[n - 1]!.time + (i - (n - 1)) * step;
  }

  barAtLogical(logical: number): Bar | null {
    const i = Math.round(logical);
    return i >= 0 && i < this.bars.length ? this.bars[i]! : null;
  }

  paneWidth(): number {
    return this.chart.timeScale().width();
  }

  paneHeight(): number {
    return this.chart.paneSize().height;
  }

  /** Drops the focus price; the library's scale returns. */
  dropFocus(): void {
    if (!this.focus) return;
    this.focus = null;
    this.chart.priceScale('right').applyOptions({ autoScale: true });
  }

  /** Centres the last candle and holds the price axis around `price`. */
  goToLatest(price: number | null, after: (fn: () => void) => void): void {
    const n = this.bars.length;
    if (n === 0) return;
    const focusPrice = price ?? this.bars[n - 1]!.close;
    this.focus = { price: focusPrice, ratio: null };
    this.chart.priceScale('right').applyOptions({ autoScale: true });
    const visible = this.visibleRange();
    if (visible) {
      const pos = centreScrollPosition(visible, n - 1, this.xOfLogical(n - 1), this.paneWidth());
      this.chart.timeScale().scrollToPosition(pos, false);
    }
    after(() => {
      if (!this.focus) return;
      const r = this.visibleRange();
      if (!r) return;
      let lo = Infinity;
      let hi = -Infinity;
      for (let i = Math.max(0, Math.floor(r.from)); i <= Math.min(n - 1, Math.ceil(r.to)); i++) {
        lo = Math.min(lo, this.bars[i]!.low);
        hi = Math.max(hi, this.bars[i]!.high);
      }
      if (!Number.isFinite(lo) || !Number.isFinite(hi)) return;
      const scaled = focusScale({ min: lo, max: hi }, this.focus.price, null);
      if (!scaled) return;
      const y1 = this.yOf(scaled.max);
      const y2 = this.yOf(scaled.min);
      if (y1 === null || y2 === null) return;
      const ratio = centreRatio(y1, y2, this.paneHeight());
      if (ratio !== null) {
        this.focus = { ...this.focus, ratio };
        this.chart.priceScale('right').applyOptions({ autoScale: true });
      }
    });
  }

  /** The candle a crosshair event shows (from either candle series). */
  crosshairCandle(seriesData: Map<unknown, unknown>): { open: number; high: number; low: number; close: number } | undefined {
    return (seriesData.get(this.candles) ?? seriesData.get(this.past)) as { open: number; high: number; low: number; close: number } | undefined;
  }

  /** The chart's canvases drawn into one (candles, volume, lines, axes). */
  screenshot(): HTMLCanvasElement {
    return this.chart.takeScreenshot();
  }
}
