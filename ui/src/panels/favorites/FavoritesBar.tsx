// The favourites bar: one card per favourite in ranked order, with a filter,
// sideways scrolling and drag-and-drop ordering of the plain cards.
import {
  DndContext,
  DragOverlay,
  PointerSensor,
  closestCenter,
  useDraggable,
  useDroppable,
  useSensor,
  useSensors,
  type CollisionDetection,
  type DragEndEvent,
  type DragStartEvent,
} from '@dnd-kit/core';
import { ChevronLeft, ChevronRight, X } from 'lucide-react';
import { memo, useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, type KeyboardEvent, type RefObject } from 'react';
import { useTranslation } from 'react-i18next';
import type { TFunction } from 'i18next';
import { hasRecentCrossing, useCrossingsStore } from '../../domain/chart/crossingsStore';
import { useHoldingsStore } from '../../domain/holdings/holdingsStore';
import { useOrdersStore } from '../../domain/orders/ordersStore';
import { useScheduledStore } from '../../domain/scheduled/scheduledStore';
import { useDelistedStore } from '../../domain/market/delistedStore';
import { useFavoritesStore } from '../../domain/market/favoritesStore';
import { directionOfChangeText, formatChangePct, formatCompact, formatPrice, splitSymbol } from '../../domain/market/format';
import { useMarketStore, type MarketState } from '../../domain/market/marketStore';
import { NO_MOVE, flashPhase, nextMove, type PriceMove } from '../../domain/market/priceMove';
import { providedCount, providedFigure } from '../../domain/market/providers';
import { currentDayOpen, isDelistedOrAbsentIn, lastPriceFrom, rankedFavorites } from '../../domain/market/queries';
import { useSymbolsStore } from '../../domain/market/symbolsStore';
import { useUiStore } from '../../core/window/uiStore';
import { DueCalls, writeClass, writeText } from '../../core/components/liveDom';
import {
  CARD_FLASH_MS,
  type CardBadges,
  DRAG_THRESHOLD_PX,
  arrowStep,
  canDrag,
  canRemove,
  cardChange,
  dropMove,
  filterFavorites,
  scrollArrows,
  wheelToSideways,
} from '../../domain/favorites/favoritesLogic';
import './favorites.css';

/** Badges of every favourite, recomputed when what they depend on changes. */
function useBadges(favorites: readonly string[]): Record<string, CardBadges> {
  // The providers read other stores; subscribe to those stores' changes.
  const register = useDelistedStore((s) => s.delisted);
  const catalogue = useSymbolsStore((s) => s.allSymbols);
  const loaded = useSymbolsStore((s) => s.loaded);
  // What the providers read: held balances, open orders, scheduled orders.
  const balances = useHoldingsStore((s) => s.balances);
  const openOrders = useOrdersStore((s) => s.openOrders);
  const scheduled = useScheduledStore((s) => s.orders);
  const last = useRef<{ text: string; value: Record<string, CardBadges> }>({ text: '', value: {} });
  return useMemo(() => {
    const out: Record<string, CardBadges> = {};
    for (const p of favorites) {
      const hidden = isDelistedOrAbsentIn(register, { loaded, allSymbols: catalogue }, p);
      out[p] = {
        held: providedFigure('unrealizedPnl', p) !== null,
        openOrders: hidden ? 0 : providedCount('openOrderCount', p),
        scheduled: providedCount('scheduledCount', p),
      };
    }
    // Keep the same object while nothing changed, so the cards do not redraw.
    const text = JSON.stringify(out);
    if (text !== last.current.text) last.current = { text, value: out };
    return last.current.value;
  }, [favorites, register, catalogue, loaded, balances, openOrders, scheduled]);
}

/**
 * The cards' fixed texts, made once per language by the bar: every card draws
 * on each of its price changes (hundreds a second under load), and each t()
 * call made a few KiB of garbage. `t` is for the rare texts with figures.
 */
interface CardText {
  t: TFunction;
  position: string;
  scheduled: string;
  remove: string;
}

// One element for every card: React skips drawing the same element again.
const REMOVE_ICON = <X size={10} aria-hidden />;

interface CardProps {
  text: CardText;
  pair: string;
  selected: boolean;
  badges: CardBadges;
  crossedPrice: number | null;
  overlay?: boolean;
}

/**
 * A card: its place in the drag-and-drop ordering here, its figures in
 * CardFace. A price change draws only the face; the drag-and-drop hooks run
 * again only when the card's place or badges change (under a full stream a
 * card draws ten times a second, and each run of those hooks made garbage).
 */
const Card = memo(function Card(props: CardProps) {
  const { pair, badges, overlay } = props;
  const draggable = canDrag(badges) && !overlay;
  // The copy that follows the pointer registers under its own id, so it never
  // takes the place of the card being dragged.
  const dndId = overlay ? `overlay:${pair}` : pair;
  const drag = useDraggable({ id: dndId, disabled: !draggable });
  const drop = useDroppable({ id: dndId, disabled: !!overlay });
  const { setNodeRef: setDragRef } = drag;
  const { setNodeRef: setDropRef } = drop;
  const nodeRef = useCallback(
    (el: HTMLDivElement | null) => {
      if (overlay) return;
      setDragRef(el);
      setDropRef(el);
    },
    [overlay, setDragRef, setDropRef],
  );
  const dnd = useMemo(
    () => (draggable ? { ...drag.attributes, ...drag.listeners } : undefined),
    [draggable, drag.attributes, drag.listeners],
  );
  return <CardFace {...props} nodeRef={nodeRef} dnd={dnd} draggable={draggable} dragging={drag.isDragging} />;
});

interface CardFaceProps extends CardProps {
  nodeRef: (el: HTMLDivElement | null) => void;
  dnd: object | undefined;
  draggable: boolean;
  dragging: boolean;
}

const CardFace = memo(function CardFace({
  text,
  pair,
  selected,
  badges,
  crossedPrice,
  overlay,
  nodeRef,
  dnd,
  draggable,
  dragging,
}: CardFaceProps) {
  const { t } = text;
  const { base, quote } = splitSymbol(pair);
  const setSelected = useFavoritesStore((s) => s.setSelected);
  const removeFavorite = useFavoritesStore((s) => s.removeFavorite);
  // The figures row follows the market store by itself (useCardFigures); the
  // card draws again only for its place, selection, badges or crossing.
  const figures = useRef<HTMLDivElement>(null);
  const move = useCardFigures(figures, pair);
  const flash = flashPhase(move.current, performance.now(), CARD_FLASH_MS);

  const onKey = (e: KeyboardEvent) => {
    if (e.key === 'Enter' || e.key === ' ') {
      e.preventDefault();
      setSelected(pair);
    }
  };
  const tip = crossedPrice !== null ? t('favorites.crossedHint', { price: formatPrice(crossedPrice) }) : undefined;

  return (
    <div
      ref={nodeRef}
      {...dnd}
      role="button"
      tabIndex={0}
      className={`fav-card${selected ? ' fav-selected' : ''}${badges.held ? ' fav-held' : ''}${flash ? ` fav-flash-${flash}` : ''}${crossedPrice !== null ? ' fav-pulse' : ''}${dragging ? ' fav-dragging' : ''}`}
      data-pair={pair}
      data-draggable={draggable ? '1' : '0'}
      title={tip}
      onClick={() => setSelected(pair)}
      onKeyDown={onKey}
    >
      <div className="fav-top">
        <span className="fav-pair">
          <b>{base}</b>
          <span className="fav-quote">/{quote}</span>
        </span>
        <span className="fav-badges">
          {badges.held && <span className="fav-dot fav-dot-position" title={text.position} />}
          {badges.openOrders > 0 && (
            <span className="fav-dot fav-dot-orders" title={t('favorites.badge.orders', { count: badges.openOrders })} />
          )}
          {badges.scheduled > 0 && <span className="fav-dot fav-dot-scheduled" title={text.scheduled} />}
        </span>
        {canRemove(badges) && !overlay && (
          <button
            type="button"
            className="fav-remove"
            aria-label={text.remove}
            title={text.remove}
            onPointerDown={(e) => e.stopPropagation()}
            onClick={(e) => {
              e.stopPropagation();
              removeFavorite(pair);
            }}
          >
            {REMOVE_ICON}
          </button>
        )}
      </div>
      {/* Filled and kept up to date by useCardFigures; React never writes
          into these spans after the first draw. */}
      <div className="fav-bottom" ref={figures}>
        <span className="fav-price" />
        <span className="fav-change" />
        <span className="fav-vol" />
      </div>
    </div>
  );
});

// The change's class by direction, made once rather than on every price.
const CHANGE_CLASS = { up: 'fav-change fav-up', down: 'fav-change fav-down', flat: 'fav-change fav-flat' } as const;

/** The cards' flashes' ends: a tint held by a class, taken off when its time is up. */
const flashEnds = new DueCalls();

/**
 * Keeps a card's figures row (price, day change, volume) and its flash up to
 * date from the market store, written straight to the elements: under a full
 * stream each card's price changes about ten times a second, and drawing the
 * card through React for each made most of the page's garbage. The move (the
 * price's last direction and its change count) is kept in the returned ref,
 * so a draw of the card for another reason keeps a running flash.
 */
function useCardFigures(row: RefObject<HTMLDivElement | null>, pair: string): RefObject<PriceMove> {
  const move = useRef<PriceMove>(NO_MOVE);
  useLayoutEffect(() => {
    const el = row.current;
    const card = el?.parentElement;
    const [priceEl, changeEl, volEl] = Array.from(el?.children ?? []) as HTMLElement[];
    if (!card || !priceEl || !changeEl || !volEl) return;
    const endFlash = () => card.classList.remove('fav-flash-0', 'fav-flash-1');
    // What the row was last written from; a market change elsewhere skips it.
    let seen = false;
    let seenPrice: number | null = null;
    let seenOpen: number | null = null;
    let seenTicker: unknown = null;
    let volumeOf: unknown = NaN;
    const apply = (s: MarketState) => {
      const price = lastPriceFrom(s, pair);
      const open = currentDayOpen(s.dayOpen[pair], Date.now());
      const ticker = s.tickers24h[pair];
      if (seen && seenPrice === price && seenOpen === open && seenTicker === ticker) return;
      seen = true;
      seenPrice = price;
      seenOpen = open;
      seenTicker = ticker;
      const before = move.current;
      const now = performance.now();
      const m = (move.current = nextMove(before, price, now));
      if (m.seq !== before.seq) {
        // Each change holds the tint for another CARD_FLASH_MS; the card
        // switches between the two flash classes, so a change shows in its
        // class even while the tint is on.
        endFlash();
        const phase = flashPhase(m, now, CARD_FLASH_MS);
        if (phase) card.classList.add(`fav-flash-${phase}`);
        flashEnds.set(card, m.at + CARD_FLASH_MS, endFlash);
      }
      writeText(priceEl, formatPrice(price));
      writeClass(priceEl, price === null ? 'fav-price fav-muted' : m.dir === 'up' ? 'fav-price fav-up' : m.dir === 'down' ? 'fav-price fav-down' : 'fav-price ');
      const changeText = formatChangePct(cardChange(price, open, ticker?.priceChangePercent));
      writeText(changeEl, changeText);
      writeClass(changeEl, CHANGE_CLASS[directionOfChangeText(changeText)]);
      // The volume is the ticker's alone: a new price leaves it as it is.
      if (ticker !== volumeOf) {
        volumeOf = ticker;
        writeText(volEl, formatCompact(Number(ticker?.quoteVolume) > 0 ? ticker?.quoteVolume : ticker?.volume));
      }
    };
    apply(useMarketStore.getState());
    return useMarketStore.subscribe(apply);
  }, [row, pair]);
  return move;
}

export function FavoritesBar() {
  const { t } = useTranslation();
  const cardText = useMemo<CardText>(
    () => ({ t, position: t('favorites.badge.position'), scheduled: t('favorites.badge.scheduled'), remove: t('favorites.removeButton') }),
    [t],
  );
  const favorites = useFavoritesStore((s) => s.favorites);
  const selected = useFavoritesStore((s) => s.selectedSymbol);
  const reorder = useFavoritesStore((s) => s.reorder);
  const [filter, setFilter] = useState('');
  const badges = useBadges(favorites);
  // rankedFavorites reads the providers; it is recomputed with the badges.
  const ranked = useMemo(() => (badges ? rankedFavorites(favorites) : favorites), [favorites, badges]);
  const shown = useMemo(() => filterFavorites(ranked, filter), [ranked, filter]);

  // Search hotkey: focus and select the filter field.
  const input = useRef<HTMLInputElement>(null);
  const focusToken = useUiStore((s) => s.searchFocusToken);
  useEffect(() => {
    if (focusToken !== 0) {
      input.current?.focus();
      input.current?.select();
    }
  }, [focusToken]);

  // Crossings: pulse for 12 s; re-evaluated once per second while any exist.
  // The clock is not set when the crossings change (that would add a render
  // after each one): while any exist it is at most a second old, and a new
  // crossing is later than any older clock, so it pulses at once.
  const crossings = useCrossingsStore((s) => s.crossings);
  const anyCrossing = crossings.length > 0;
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    if (!anyCrossing) return;
    const id = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(id);
  }, [anyCrossing]);
  const crossedPrice = (pair: string): number | null =>
    hasRecentCrossing(crossings, pair, now) ? (crossings.find((c) => c.symbol === pair)?.linePrice ?? null) : null;

  // Scrolling: wheel sideways, arrows, centre the selected card.
  const strip = useRef<HTMLDivElement>(null);
  const [arrows, setArrows] = useState({ left: false, right: false });
  const updateArrows = () => {
    const el = strip.current;
    if (el) setArrows(scrollArrows(el.scrollLeft, el.scrollWidth, el.clientWidth));
  };
  useEffect(() => {
    const el = strip.current;
    if (!el) return;
    const onWheel = (e: WheelEvent) => {
      const dx = wheelToSideways(e.deltaX, e.deltaY);
      if (dx === null) return;
      e.preventDefault();
      el.scrollLeft += dx;
    };
    el.addEventListener('wheel', onWheel, { passive: false });
    updateArrows();
    const ro = typeof ResizeObserver !== 'undefined' ? new ResizeObserver(updateArrows) : null;
    ro?.observe(el);
    return () => {
      el.removeEventListener('wheel', onWheel);
      ro?.disconnect();
    };
  }, []);
  useEffect(updateArrows, [shown.length]);
  useEffect(() => {
    if (!selected) return;
    const el = strip.current?.querySelector<HTMLElement>(`[data-pair="${CSS.escape(selected)}"]`);
    el?.scrollIntoView?.({ behavior: 'smooth', inline: 'center', block: 'nearest' });
  }, [selected]);
  const scrollBy = (sign: 1 | -1) => {
    const el = strip.current;
    if (el) el.scrollBy({ left: sign * arrowStep(el.clientWidth), behavior: 'smooth' });
  };

  // Drag and drop: primary button, after 6 px; the closest card centre is the
  // target while the pointer is over the bar, none outside it.
  const sensors = useSensors(useSensor(PointerSensor, { activationConstraint: { distance: DRAG_THRESHOLD_PX } }));
  const [dragging, setDragging] = useState<string | null>(null);
  const collision: CollisionDetection = (args) => {
    const el = strip.current;
    const p = args.pointerCoordinates;
    if (!el || !p) return [];
    const r = el.getBoundingClientRect();
    if (p.x < r.left || p.x > r.right || p.y < r.top || p.y > r.bottom) return [];
    return closestCenter(args);
  };
  const onDragStart = (e: DragStartEvent) => setDragging(String(e.active.id));
  const onDragEnd = (e: DragEndEvent) => {
    setDragging(null);
    const move = dropMove(favorites, String(e.active.id), e.over ? String(e.over.id) : null);
    if (move) reorder(move[0], move[1]);
  };

  return (
    <div className="favorites-bar fav-bar" data-testid="favorites-bar">
      <div className="fav-header">
        <span className="fav-title">{t('favorites.title')}</span>
        <span className="fav-count" title={t('favorites.count')}>
          {favorites.length}
        </span>
        <input
          ref={input}
          className="fav-filter"
          type="text"
          value={filter}
          placeholder={t('favorites.filterPlaceholder')}
          aria-label={t('favorites.filterPlaceholder')}
          onChange={(e) => setFilter(e.target.value)}
          data-testid="favorites-filter"
        />
      </div>
      <div className="fav-strip-wrap">
        {arrows.left && (
          <button type="button" className="fav-arrow fav-arrow-left" aria-label={t('favorites.scrollLeft')} onClick={() => scrollBy(-1)}>
            <ChevronLeft size={14} aria-hidden />
          </button>
        )}
        <DndContext sensors={sensors} collisionDetection={collision} onDragStart={onDragStart} onDragEnd={onDragEnd} onDragCancel={() => setDragging(null)}>
          <div className="fav-strip" ref={strip} onScroll={updateArrows} data-testid="favorites-strip">
            {favorites.length === 0 ? (
              <span className="fav-empty">{t('favorites.empty')}</span>
            ) : shown.length === 0 ? (
              <span className="fav-empty">{t('favorites.noResults')}</span>
            ) : (
              shown.map((p) => (
                <Card key={p} text={cardText} pair={p} selected={p === selected} badges={badges[p] ?? { held: false, openOrders: 0, scheduled: 0 }} crossedPrice={crossedPrice(p)} />
              ))
            )}
          </div>
          <DragOverlay dropAnimation={null}>
            {dragging ? (
              <Card text={cardText} pair={dragging} selected={false} badges={{ held: false, openOrders: 0, scheduled: 0 }} crossedPrice={null} overlay />
            ) : null}
          </DragOverlay>
        </DndContext>
        {arrows.right && (
          <button type="button" className="fav-arrow fav-arrow-right" aria-label={t('favorites.scrollRight')} onClick={() => scrollBy(1)}>
            <ChevronRight size={14} aria-hidden />
          </button>
        )}
      </div>
    </div>
  );
}

export default FavoritesBar;
