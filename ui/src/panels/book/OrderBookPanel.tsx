// Order book of the selected pair, with the trades tape on a second tab.
// The book is taken over from the market store at most once per animation
// frame; the maths lives in bookLogic.ts.
import { type MouseEvent, useEffect, useLayoutEffect, useMemo, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { ArrowDown, ArrowUp } from 'lucide-react';
import { useConnectionStore } from '../../domain/market/connectionStore';
import { useFavoritesStore } from '../../domain/market/favoritesStore';
import { baseDecimals, changeDirection, formatChangePct, splitSymbol, stepDecimals } from '../../domain/market/format';
import { useMarketStore } from '../../domain/market/marketStore';
import { usePriceMove } from '../../domain/market/priceMove';
import { displayChangeFrom, lastPriceFrom } from '../../domain/market/queries';
import { useSymbolsStore } from '../../domain/market/symbolsStore';
import type { DepthSnapshot } from '../../domain/market/types';
import { usePreferencesStore } from '../../core/prefs/preferencesStore';
import { PanelFrame } from '../../core/components/PanelFrame';
import { orderFormHandle } from '../../core/window/orderFormHandle';
import { useOpenOrdersOf } from '../../domain/book/openOrders';
import {
  BookFlashes,
  FLASH_MS,
  FrameGate,
  balanceLabels,
  baseStepOf,
  bidRatio,
  fixedEnUs,
  groupBook,
  largeMarks,
  maxLevelValue,
  ownOrderKey,
  ownOrderKeys,
  priceText,
  qtyDecimals,
  rowHeight,
  rowsInView,
  rowsToDraw,
  spreadOf,
  stepInUse,
  stepLabel,
  stepOptions,
} from '../../domain/book/bookLogic';
import { BookSideRows, type Side, type SideView } from './bookRows';
import { TradesTape } from './TradesTape';
import './orderbook.css';

type Tab = 'book' | 'trades';

/** The pair's depth entry, taken over at most once per animation frame. */
function useFramedDepth(pair: string | null): DepthSnapshot | undefined {
  const [depth, setDepth] = useState<DepthSnapshot | undefined>(() =>
    pair ? useMarketStore.getState().depth[pair] : undefined,
  );
  useEffect(() => {
    if (!pair) {
      setDepth(undefined);
      return;
    }
    const gate = new FrameGate<DepthSnapshot | undefined>((d) => setDepth(d));
    setDepth(useMarketStore.getState().depth[pair]);
    const off = useMarketStore.subscribe((s, prev) => {
      const d = s.depth[pair];
      if (d !== prev.depth[pair]) gate.push(d);
    });
    return () => {
      off();
      gate.dispose();
    };
  }, [pair]);
  return depth;
}

/**
 * A side's scroll area. The asks area lays its rows out bottom-up
 * (column-reverse), so its scroll origin is the bottom edge next to the middle
 * line and the bids area's is its top edge: each stays at that edge on every
 * drawing without any scrolling by script (which would force a layout per
 * frame), and keeps the user's position once the user scrolls away. A change
 * of pair or of the rows per side puts both back at their edge.
 */
function useSideScroll(resetKey: string) {
  const ref = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (ref.current) ref.current.scrollTop = 0;
  }, [resetKey]);
  return ref;
}

export function OrderBookPanel() {
  const { t } = useTranslation();
  const [tab, setTab] = useState<Tab>('book');
  const pair = useFavoritesStore((s) => s.selectedSymbol);
  const { base, quote } = splitSymbol(pair ?? '');

  const tabs = (
    <div className="ob-tabs" role="tablist">
      {(['book', 'trades'] as const).map((k) => (
        <button
          key={k}
          type="button"
          role="tab"
          aria-selected={tab === k}
          className={tab === k ? 'ob-tab ob-tab-active' : 'ob-tab'}
          onClick={() => setTab(k)}
        >
          {t(`orderbook.tabs.${k}`)}
        </button>
      ))}
    </div>
  );

  return (
    <PanelFrame header={tabs} actions={tab === 'book' && pair ? <StepSelector pair={pair} /> : undefined} testId="orderbook-panel" className="ob-panel h-full" label={t('orderbook.title')}>
      {!pair ? (
        <div className="ob-empty">{t('orderbook.noSymbol')}</div>
      ) : tab === 'book' ? (
        <BookBody pair={pair} base={base} quote={quote} />
      ) : (
        <TradesTape pair={pair} />
      )}
    </PanelFrame>
  );
}

function useStep(pair: string, depth: DepthSnapshot | undefined) {
  const info = useSymbolsStore((s) => s.allSymbols.find((x) => x.symbol === pair));
  const stored = usePreferencesStore((s) => s.tickGrouping[pair]);
  // The book-derived base step only matters without a catalogue entry.
  const fallbackDepth = info ? undefined : depth;
  const base = useMemo(() => baseStepOf(info?.quoteAssetPrecision, fallbackDepth), [info, fallbackDepth]);
  return { base, step: stepInUse(stored, base), info };
}

function StepSelector({ pair }: { pair: string }) {
  const { t } = useTranslation();
  // The book is read only for a pair the catalogue lacks (its base step).
  const listed = useSymbolsStore((s) => s.allSymbols.some((x) => x.symbol === pair));
  const depth = useFramedDepth(listed ? null : pair);
  const { base, step } = useStep(pair, depth);
  const setTickGrouping = usePreferencesStore((s) => s.setTickGrouping);
  const options = stepOptions(base);
  return (
    <label className="ob-step">
      <span>{t('orderbook.tickLabel')}</span>
      <select
        value={String(step)}
        onChange={(e) => setTickGrouping(pair, e.target.value)}
        data-testid="orderbook-step"
      >
        {!options.includes(step) && <option value={String(step)}>{stepLabel(step)}</option>}
        {options.map((o) => (
          <option key={o} value={String(o)}>
            {stepLabel(o)}
          </option>
        ))}
      </select>
    </label>
  );
}

function BookBody({ pair, base, quote }: { pair: string; base: string; quote: string }) {
  const { t } = useTranslation();
  const depth = useFramedDepth(pair);
  const levels = usePreferencesStore((s) => s.orderbookLevels);
  const publicStatus = useConnectionStore((s) => s.public);
  const { step, info } = useStep(pair, depth);
  const openOrders = useOpenOrdersOf(pair);
  const [selected, setSelected] = useState<{ side: Side; price: number } | null>(null);

  const book = useMemo(() => groupBook(depth, step, levels), [depth, step, levels]);
  const priceDec = stepDecimals(step);
  const qtyDec = qtyDecimals(info ? baseDecimals(info) : 0);
  const maxValue = maxLevelValue(book);
  const askLarge = useMemo(() => largeMarks(book.asks), [book]);
  const bidLarge = useMemo(() => largeMarks(book.bids), [book]);
  const own = useMemo(() => ownOrderKeys(openOrders, pair, step), [openOrders, pair, step]);

  // Flashes: a price shown before with another quantity.
  const flashState = useRef(new BookFlashes());
  useMemo(() => flashState.current.update(book, performance.now()), [book]);
  useEffect(() => {
    flashState.current.reset();
    setSelected(null);
  }, [pair, step]);

  const resetKey = `${pair}:${levels}`;
  const asksRef = useSideScroll(resetKey);
  const bidsRef = useSideScroll(resetKey);

  const hasRows = book.asks.length > 0 || book.bids.length > 0;

  // Row heights follow the book area's size (measured again once the sides'
  // areas exist: before the first levels the body shows placeholders).
  const [areaH, setAreaH] = useState(0);
  const [cssRowH, setCssRowH] = useState<string>('');
  const areaRef = useRef<HTMLDivElement>(null);
  useLayoutEffect(() => {
    const el = areaRef.current;
    if (!el) return;
    const measure = () => {
      setCssRowH(getComputedStyle(el).getPropertyValue('--ob-row-h'));
      setAreaH(asksRef.current?.clientHeight ?? 0);
    };
    measure();
    if (typeof ResizeObserver === 'undefined') return;
    const ro = new ResizeObserver(measure);
    ro.observe(el);
    return () => ro.disconnect();
  }, [asksRef, hasRows]);
  const rowH = rowHeight(cssRowH, areaH, levels);

  // Only the rows a side's area shows flash: a deep book changes most of its
  // levels on every update, and animating rows scrolled out of sight would
  // cost the window a repaint of each of them on every frame for nothing.
  const [edgeRows, setEdgeRows] = useState({ ask: 0, bid: 0 });
  const onSideScroll = (side: Side) => (e: { currentTarget: HTMLDivElement }) => {
    const el = e.currentTarget;
    const first = rowsInView(el.scrollTop, el.clientHeight, rowH).first;
    setEdgeRows((v) => (v[side] === first ? v : { ...v, [side]: first }));
  };
  const askView = rowsInView(edgeRows.ask * rowH, areaH, rowH);
  const bidView = rowsInView(edgeRows.bid * rowH, areaH, rowH);
  const askDrawn = rowsToDraw(book.asks.length, askView);
  const bidDrawn = rowsToDraw(book.bids.length, bidView);

  const pick = useMemo(
    () => (price: number, side: Side, alt: boolean) => {
      setSelected({ side, price });
      const text = priceText(price);
      const handle = orderFormHandle();
      if (alt && side === 'ask') {
        if (handle) handle.buyAtMarket(text);
        else console.debug(`[orderbook] MARKET BUY @ ${text}`);
        return;
      }
      if (handle) handle.applyPrice(text);
      else console.debug(`[orderbook] precio seleccionado ${text} (${side})`);
    },
    [],
  );
  // One listener per side: its rows are written outside React.
  const onSideClick = (side: Side) => (e: MouseEvent<HTMLDivElement>) => {
    const row = (e.target as Element).closest<HTMLElement>('.ob-row');
    const price = Number(row?.dataset.price);
    if (row && e.currentTarget.contains(row) && Number.isFinite(price)) pick(price, side, e.altKey);
  };

  // The tooltip text is translated once; each row only fills in its figures.
  const rowTip = useMemo(() => {
    const text = t('orderbook.rowTooltip', { qty: '\u0001', value: '\u0002' });
    return (qty: string, value: string) => text.replace('\u0001', qty).replace('\u0002', value);
  }, [t]);
  const ownTitle = t('orderbook.openOrder');

  // The sides' rows, written after each drawing of the body.
  const writers = useRef<{ ask: BookSideRows | null; bid: BookSideRows | null }>({ ask: null, bid: null });
  const onSideOver = (side: Side) => (e: MouseEvent<HTMLDivElement>) => writers.current[side]?.point(e.target);
  useLayoutEffect(() => {
    const now = performance.now();
    const sideView = (side: Side): SideView => {
      const rows = side === 'ask' ? book.asks : book.bids;
      const drawn = side === 'ask' ? askDrawn : bidDrawn;
      const view = side === 'ask' ? askView : bidView;
      const keys = side === 'ask' ? own.asks : own.bids;
      return {
        side,
        rows: rows.slice(0, drawn),
        rest: rows.length - drawn,
        priceDecimals: priceDec,
        qtyDecimals: qtyDec,
        maxValue,
        large: side === 'ask' ? askLarge : bidLarge,
        own: (price) => keys.size > 0 && keys.has(ownOrderKey(price, step)),
        selected: selected?.side === side ? selected.price : null,
        flash: (price, i) => (i >= view.first && i <= view.last ? flashState.current.flashOf(price, now) : 0),
        flashEnd: now + FLASH_MS,
        rowH,
        tooltip: rowTip,
        ownTitle,
      };
    };
    for (const [side, ref] of [['ask', asksRef], ['bid', bidsRef]] as const) {
      const area = ref.current;
      if (!area) {
        writers.current[side] = null;
        continue;
      }
      let w = writers.current[side];
      if (w?.area !== area) w = writers.current[side] = new BookSideRows(area);
      w.draw(sideView(side));
    }
  });

  return (
    <div className="ob-body" ref={areaRef} data-testid="orderbook-body">
      <div className="ob-head">
        <span>
          {t('orderbook.columns.price')} {quote}
        </span>
        <span>
          {t('orderbook.columns.qty')} {base}
        </span>
        <span title={t('orderbook.totalHint')}>
          {t('orderbook.columns.total')} {quote}
        </span>
      </div>
      {!hasRows ? (
        publicStatus === 'connected' ? (
          <div className="ob-placeholders" data-testid="orderbook-loading">
            {Array.from({ length: 12 }, (_, i) => (
              <div key={i} className="ob-placeholder" />
            ))}
          </div>
        ) : (
          <div className="ob-overlay" data-testid="orderbook-nodata">
            {t('orderbook.noData')}
          </div>
        )
      ) : (
        <>
          <div className="ob-side ob-asks" ref={asksRef} onScroll={onSideScroll('ask')} onClick={onSideClick('ask')} onMouseOver={onSideOver('ask')} data-testid="orderbook-asks" />
          <MiddleLine pair={pair} book={book} priceDec={priceDec} />
          <div className="ob-side ob-bids" ref={bidsRef} onScroll={onSideScroll('bid')} onClick={onSideClick('bid')} onMouseOver={onSideOver('bid')} data-testid="orderbook-bids" />
        </>
      )}
    </div>
  );
}

// Made once: the middle line draws on every price, and an element React has
// already drawn is not drawn again.
const UP_ARROW = <ArrowUp size={11} aria-hidden />;
const DOWN_ARROW = <ArrowDown size={11} aria-hidden />;

function MiddleLine({ pair, book, priceDec }: { pair: string; book: ReturnType<typeof groupBook>; priceDec: number }) {
  const last = useMarketStore((s) => lastPriceFrom(s, pair));
  const change = useMarketStore((s) => displayChangeFrom(s, pair, Date.now()));
  // Direction of the last change of the last price; holds until the next
  // change and starts afresh with another pair.
  const dir = usePriceMove(last, pair).dir;

  const spread = spreadOf(book);
  const ratio = bidRatio(book);
  const labels = balanceLabels(ratio);
  const changeDir = changeDirection(change);
  return (
    <div className="ob-middle" data-testid="orderbook-middle">
      <div className="ob-middle-line">
        <span className={`ob-last ${dir ? `ob-${dir}` : ''}`} data-testid="orderbook-last">
          {last !== null ? fixedEnUs(last, priceDec) : '—'}
        </span>
        <span className="ob-spread" data-testid="orderbook-spread">
          {spread ? `${fixedEnUs(spread.spread, priceDec)} (${spread.pct.toFixed(2)}%)` : '—'}
        </span>
        <span className={`ob-change ob-${changeDir}`}>
          {change !== null && (changeDir === 'up' ? UP_ARROW : DOWN_ARROW)}
          {formatChangePct(change)}
        </span>
      </div>
      <div className="ob-balance" title={`${labels.bid}% / ${labels.ask}%`} data-testid="orderbook-balance">
        <div className="ob-balance-bid" style={{ width: `${ratio * 100}%` }}>
          {labels.showBid && `${labels.bid}%`}
        </div>
        <div className="ob-balance-ask">{labels.showAsk && `${labels.ask}%`}</div>
      </div>
    </div>
  );
}

export default OrderBookPanel;
