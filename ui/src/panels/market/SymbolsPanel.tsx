// The coin explorer: the catalogue of USDT pairs with search, 24 h figures,
// sort presets and a favourite star, in a virtualised list.
import { useVirtualizer } from '@tanstack/react-virtual';
import { ArrowDown, ArrowUp, RefreshCw, Star, X } from 'lucide-react';
import { memo, useEffect, useMemo, useRef, useState, type KeyboardEvent } from 'react';
import { useTranslation } from 'react-i18next';
import { invoke } from '../../core/bridge/ipc';
import { PanelFrame } from '../../core/components/PanelFrame';
import { useUiStore } from '../../core/window/uiStore';
import {
  type Direction,
  NARROW_PANEL_PX,
  PRESETS,
  type Preset,
  ROW_HEIGHT_PX,
  SEARCH_DELAY_MS,
  TICKER_TABLE_MAX_AGE_MS,
  type TickerTable,
  applyPreset,
  clickPreset,
  loadTickerTable,
  searchSymbols,
} from '../../domain/market/explorerLogic';
import { useFavoritesStore } from '../../domain/market/favoritesStore';
import { changeDirection, formatChangePct, formatCompact, formatPrice } from '../../domain/market/format';
import { useMarketStore } from '../../domain/market/marketStore';
import { lastPriceFrom } from '../../domain/market/queries';
import { useSymbolsStore } from '../../domain/market/symbolsStore';
import type { SymbolInfo } from '../../domain/market/types';
import './explorer.css';

function fetchTable(): Promise<TickerTable | null> {
  return loadTickerTable(
    () => invoke('api_get_tickers_24h'),
    () => Date.now(),
    () => console.warn('[tickers] no se pudieron cargar los tickers del catálogo'),
  );
}

interface RowProps {
  info: SymbolInfo;
  favorite: boolean;
  selected: boolean;
  ticker: TickerTable extends Map<string, infer V> ? V | undefined : never;
  narrow: boolean;
  top: number;
}

const ExplorerRow = memo(function ExplorerRow({ info, favorite, selected, ticker, narrow, top }: RowProps) {
  const { t } = useTranslation();
  const live = useMarketStore((s) => lastPriceFrom(s, info.symbol));
  const addFavorite = useFavoritesStore((s) => s.addFavorite);
  const removeFavorite = useFavoritesStore((s) => s.removeFavorite);
  const setSelected = useFavoritesStore((s) => s.setSelected);
  const price = live ?? (ticker && ticker.lastPrice > 0 ? ticker.lastPrice : null);
  const pick = () => {
    if (!selected) setSelected(info.symbol);
  };
  const onKey = (e: KeyboardEvent) => {
    if (e.key === 'Enter' || e.key === ' ') {
      e.preventDefault();
      pick();
    }
  };
  return (
    <div
      role="button"
      tabIndex={0}
      className={`sx-row${selected ? ' sx-selected' : ''}`}
      style={{ transform: `translateY(${top}px)`, height: ROW_HEIGHT_PX }}
      data-symbol={info.symbol}
      onClick={pick}
      onKeyDown={onKey}
    >
      <button
        type="button"
        className={`sx-star${favorite ? ' sx-star-on' : ''}`}
        aria-label={t(favorite ? 'symbolsPanel.favoriteRemove' : 'symbolsPanel.favoriteAdd')}
        title={t(favorite ? 'symbolsPanel.favoriteRemove' : 'symbolsPanel.favoriteAdd')}
        onClick={(e) => {
          e.stopPropagation();
          if (favorite) removeFavorite(info.symbol);
          else addFavorite(info.symbol);
        }}
      >
        <Star size={12} aria-hidden fill={favorite ? 'currentColor' : 'none'} />
      </button>
      <span className="sx-pair">
        <b>{info.baseAsset}</b>
        <span className="sx-quote">/{info.quoteAsset}</span>
      </span>
      <span className="sx-price">{formatPrice(price)}</span>
      <span className={`sx-change sx-${ticker ? changeDirection(ticker.changePct) : 'flat'}`}>
        {ticker ? formatChangePct(ticker.changePct) : '—'}
      </span>
      {!narrow && <span className="sx-vol">{ticker ? formatCompact(ticker.quoteVolume) : '—'}</span>}
    </div>
  );
});

export function SymbolsPanel() {
  const { t } = useTranslation();
  const all = useSymbolsStore((s) => s.allSymbols);
  const loaded = useSymbolsStore((s) => s.loaded);
  const loading = useSymbolsStore((s) => s.loading);
  const error = useSymbolsStore((s) => s.error);
  const loadSymbols = useSymbolsStore((s) => s.loadSymbols);
  const favorites = useFavoritesStore((s) => s.favorites);
  const selected = useFavoritesStore((s) => s.selectedSymbol);
  const close = useUiStore((s) => s.closeSymbolsPanel);

  const [text, setText] = useState('');
  const [query, setQuery] = useState('');
  const [preset, setPreset] = useState<Preset>('all');
  const [dir, setDir] = useState<Direction>(-1);
  const [table, setTable] = useState<TickerTable | null>(null);

  // Opening: the catalogue, a background refresh when older than 60 s, and the
  // shared ticker table.
  useEffect(() => {
    const s = useSymbolsStore.getState();
    void s.loadSymbols();
    s.refreshIfStale(TICKER_TABLE_MAX_AGE_MS);
    let live = true;
    void fetchTable().then((tb) => live && setTable(tb));
    return () => {
      live = false;
    };
  }, []);

  // The search applies 150 ms after the last keystroke.
  useEffect(() => {
    const id = setTimeout(() => setQuery(text), SEARCH_DELAY_MS);
    return () => clearTimeout(id);
  }, [text]);

  const rows = useMemo(() => applyPreset(searchSymbols(all, query), preset, dir, table), [all, query, preset, dir, table]);
  const favSet = useMemo(() => new Set(favorites), [favorites]);

  const scroller = useRef<HTMLDivElement>(null);
  const [width, setWidth] = useState(1000);
  useEffect(() => {
    const el = scroller.current?.parentElement;
    if (!el || typeof ResizeObserver === 'undefined') return;
    const ro = new ResizeObserver(() => setWidth(el.clientWidth));
    ro.observe(el);
    setWidth(el.clientWidth);
    return () => ro.disconnect();
  }, []);
  const narrow = width > 0 && width < NARROW_PANEL_PX;

  const virtual = useVirtualizer({
    count: rows.length,
    getScrollElement: () => scroller.current,
    estimateSize: () => ROW_HEIGHT_PX,
    overscan: 6,
  });

  const onPreset = (p: Preset) => {
    const next = clickPreset(preset, dir, p);
    setPreset(next.preset);
    setDir(next.dir);
  };

  const header = (
    <div className="sx-header">
      <span className="sx-title">{t('symbolsPanel.title')}</span>
      <span className="sx-counter" data-testid="symbols-counter">
        {t('symbolsPanel.counter', { count: rows.length, total: all.length })}
      </span>
    </div>
  );
  const actions = (
    <>
      <button
        type="button"
        className="sx-icon"
        aria-label={t('symbolsPanel.refresh')}
        title={t('symbolsPanel.refreshHint')}
        disabled={loading}
        onClick={() => void loadSymbols({ force: true })}
      >
        <RefreshCw size={12} aria-hidden className={loading ? 'sx-spin' : ''} />
      </button>
      <button type="button" className="sx-icon" aria-label={t('symbolsPanel.close')} title={t('symbolsPanel.closeHint')} onClick={close}>
        <X size={12} aria-hidden />
      </button>
    </>
  );

  let body;
  if (error) {
    body = (
      <div className="sx-state">
        <span>{t('symbolsPanel.error', { message: error })}</span>
        <button type="button" className="sx-retry" onClick={() => void loadSymbols({ force: true })}>
          {t('symbolsPanel.retry')}
        </button>
      </div>
    );
  } else if (loading || !loaded) {
    body = (
      <div className="sx-placeholders">
        {Array.from({ length: 10 }, (_, i) => (
          <div key={i} className="sx-placeholder" />
        ))}
      </div>
    );
  } else if (rows.length === 0) {
    body = <div className="sx-state">{t('symbolsPanel.noResults', { query: text.trim() })}</div>;
  } else {
    body = (
      <div style={{ height: virtual.getTotalSize(), position: 'relative' }}>
        {virtual.getVirtualItems().map((v) => {
          const info = rows[v.index]!;
          return (
            <ExplorerRow
              key={info.symbol}
              info={info}
              favorite={favSet.has(info.symbol)}
              selected={info.symbol === selected}
              ticker={table?.get(info.symbol)}
              narrow={narrow}
              top={v.start}
            />
          );
        })}
      </div>
    );
  }

  return (
    <PanelFrame header={header} actions={actions} testId="symbols-panel" className="h-full" label={t('symbolsPanel.landmark')}>
      <div className="sx-body">
        <input
          className="sx-search"
          type="search"
          value={text}
          placeholder={t('symbolsPanel.searchPlaceholder')}
          aria-label={t('symbolsPanel.searchPlaceholder')}
          onChange={(e) => setText(e.target.value)}
          data-testid="symbols-search"
        />
        <div className="sx-presets" role="group">
          {PRESETS.map((p) => (
            <button key={p} type="button" className={`sx-preset${p === preset ? ' sx-preset-on' : ''}`} onClick={() => onPreset(p)} aria-pressed={p === preset}>
              {t(`symbolsPanel.presets.${p}`)}
              {p === preset && p !== 'all' && (dir === 1 ? <ArrowUp size={10} aria-hidden /> : <ArrowDown size={10} aria-hidden />)}
            </button>
          ))}
        </div>
        <div className="sx-list" ref={scroller} data-testid="symbols-list">
          {body}
        </div>
      </div>
    </PanelFrame>
  );
}

export default SymbolsPanel;
