// The positions panel: four tabs (positions, orders, scheduled orders,
// performance) with badges, the notice of held assets whose pair is no
// longer listed, and the positions list with partial and full closes.
import { Loader2 } from 'lucide-react';
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, type KeyboardEvent, type MouseEvent as ReactMouseEvent } from 'react';
import { useTranslation } from 'react-i18next';
import { toast } from 'sonner';
import { create } from 'zustand';
import { useHoldingsStore } from '../../domain/holdings/holdingsStore';
import { costCoversPart, derivePositions, heldAmount, totalRealized, totalUnrealized } from '../../domain/holdings/holdingsMath';
import type { PositionRow } from '../../domain/holdings/types';
import { errorText, invoke } from '../../core/bridge/ipc';
import { useConnectionStore } from '../../domain/market/connectionStore';
import { useDelistedStore } from '../../domain/market/delistedStore';
import { useFavoritesStore } from '../../domain/market/favoritesStore';
import { baseStep } from '../../domain/market/format';
import { useMarketStore } from '../../domain/market/marketStore';
import { isDelistedOrAbsentIn, lastPriceFrom } from '../../domain/market/queries';
import { useSymbolsStore } from '../../domain/market/symbolsStore';
import type { SymbolInfo } from '../../domain/market/types';
import { closePositionsInTurn, fillPriceText, paperNotice, sellAtMarket } from '../../domain/orders/orderActions';
import { baseDecimals, decimalText, formatEntryPrice, formatSignedPct, formatSignedUsdt, formatUsdt } from '../../domain/orders/orderMath';
import { OrdersPanel } from '../orders/OrdersPanel';
import { useOrdersStore } from '../../domain/orders/ordersStore';
import { PerformanceView } from '../performance/PerformanceView';
import { ScheduledList } from '../scheduled/ScheduledList';
import { useScheduledStore } from '../../domain/scheduled/scheduledStore';
import { usePreferencesStore } from '../../core/prefs/preferencesStore';
import { InfoButton } from '../../core/components/InfoButton';
import { PanelFrame } from '../../core/components/PanelFrame';
import { uiScale } from '../../core/theme/themes';
import { type AnchorRect as Anchor, anchorOf, ConfirmPopover } from '../orders/ConfirmPopover';
import {
  CLOCK_TICK_MS,
  type CloseButton,
  POSITIONS_TABS,
  type PositionsTab,
  bodyKind,
  clickClose,
  closeAllItems,
  closeButtons,
  failedDescription,
  hiddenDelistedAssets,
  useShortTabs,
  visibleRows,
  warningOf,
} from '../../domain/positions/positionsLogic';
import './positions.css';

interface CloseAllProgress {
  done: number;
  total: number;
}

// The close-all run outlives the list that started it (a tab switch redraws
// the list): while one runs, no second can start beside it.
const useCloseAllRun = create<{ progress: CloseAllProgress | null }>()(() => ({ progress: null }));

/** Whether a pair is registered as delisted or missing from a loaded catalogue. */
function useHiddenPair(): (pair: string) => boolean {
  const register = useDelistedStore((s) => s.delisted);
  const allSymbols = useSymbolsStore((s) => s.allSymbols);
  const loaded = useSymbolsStore((s) => s.loaded);
  return useCallback((pair: string) => isDelistedOrAbsentIn(register, { loaded, allSymbols }, pair), [register, allSymbols, loaded]);
}

function useInfoOf(): (pair: string) => SymbolInfo | undefined {
  const allSymbols = useSymbolsStore((s) => s.allSymbols);
  const bySymbol = useMemo(() => new Map(allSymbols.map((s) => [s.symbol, s])), [allSymbols]);
  return useCallback((pair: string) => bySymbol.get(pair), [bySymbol]);
}

/** Position rows (without hidden pairs), recomputed when balances, prices, catalogue or register change. */
function usePositionRows(): PositionRow[] {
  const balances = useHoldingsStore((s) => s.balances);
  const hidden = useHiddenPair();
  const infoOf = useInfoOf();
  const pairs = useMemo(() => Object.keys(balances).map((a) => `${a}USDT`), [balances]);
  const priceKey = useMarketStore((s) => pairs.map((p) => lastPriceFrom(s, p) ?? 0).join('|'));
  return useMemo(() => {
    const prices = priceKey.split('|').map(Number);
    const priceOf = (pair: string) => {
      const i = pairs.indexOf(pair);
      const p = i >= 0 ? prices[i] : undefined;
      return p !== undefined && p > 0 ? p : undefined;
    };
    const rows = derivePositions(balances, priceOf, (asset) => {
      const info = infoOf(`${asset}USDT`);
      return info ? baseStep(info) : undefined;
    });
    return visibleRows(rows, hidden);
  }, [balances, priceKey, pairs, infoOf, hidden]);
}

function useCounts() {
  const hidden = useHiddenPair();
  const openOrders = useOrdersStore((s) => s.openOrders);
  const scheduled = useScheduledStore((s) => s.orders);
  return {
    orders: openOrders.filter((o) => !hidden(o.symbol)).length,
    scheduled: scheduled.filter((o) => o.status === 'pending' && !hidden(String(o.symbol).toUpperCase())).length,
  };
}

export function PositionsPanel() {
  const { t } = useTranslation();
  const tab = usePreferencesStore((s) => s.positionsTab) as PositionsTab;
  const setTab = usePreferencesStore((s) => s.setPositionsTab);
  const rows = usePositionRows();
  const counts = useCounts();
  const balances = useHoldingsStore((s) => s.balances);
  const hidden = useHiddenPair();
  const hiddenAssets = useMemo(() => hiddenDelistedAssets(balances, hidden), [balances, hidden]);

  // Short tab labels when the bar is narrower than 346 × the interface scale.
  const bar = useRef<HTMLDivElement>(null);
  const [short, setShort] = useState(false);
  useLayoutEffect(() => {
    const el = bar.current;
    if (!el) return;
    const check = () => setShort(useShortTabs(el.clientWidth, uiScale(window.innerWidth)));
    check();
    const ro = typeof ResizeObserver !== 'undefined' ? new ResizeObserver(check) : null;
    ro?.observe(el);
    window.addEventListener('resize', check);
    return () => {
      ro?.disconnect();
      window.removeEventListener('resize', check);
    };
  }, []);

  const badge: Record<PositionsTab, number> = { positions: rows.length, orders: counts.orders, scheduled: counts.scheduled, performance: 0 };
  const header = (
    <div ref={bar} role="tablist" aria-label="positions" className="tab-row pos-tabs">
      {POSITIONS_TABS.map((k) => (
        <button
          key={k}
          type="button"
          role="tab"
          aria-selected={k === tab}
          className="tab"
          data-active={k === tab ? '1' : undefined}
          data-tab={k}
          title={t(`sections.tabs.full.${k}`)}
          onClick={() => setTab(k)}
        >
          {t(short ? `sections.tabs.short.${k}` : `sections.tabs.full.${k}`)}
          {badge[k] > 0 && <span className="pos-badge">{badge[k]}</span>}
        </button>
      ))}
    </div>
  );

  const kind = bodyKind({ rows: rows.length, openOrders: counts.orders, scheduled: counts.scheduled, tab });
  return (
    <PanelFrame header={header} testId="positions-section" className="h-full" bodyClassName="pos-body-frame">
      <div className="pos-panel" data-testid="positions-panel">
        {hiddenAssets.length > 0 && <HiddenNotice assets={hiddenAssets} />}
        <div className="pos-content">
          {kind === 'empty' ? (
            <div className="pos-empty">{t('sections.empty')}</div>
          ) : kind === 'orders' ? (
            <OrdersPanel />
          ) : kind === 'scheduled' ? (
            <ScheduledList />
          ) : kind === 'performance' ? (
            <PerformanceView />
          ) : (
            <PositionsList rows={rows} />
          )}
        </div>
      </div>
    </PanelFrame>
  );
}

function HiddenNotice({ assets }: { assets: string[] }) {
  const { t } = useTranslation();
  const [anchor, setAnchor] = useState<Anchor | null>(null);
  const button = useRef<HTMLButtonElement>(null);
  const clear = async () => {
    setAnchor(null);
    const holdings = useHoldingsStore.getState();
    const delisted = useDelistedStore.getState();
    for (const asset of assets) {
      holdings.forgetAsset(asset);
      try {
        await invoke('forget_paper_asset', { asset });
      } catch {
        console.warn(`[positions] no se pudo descartar ${asset} del modo paper`);
      }
      delisted.clearSymbol(`${asset}USDT`);
    }
    toast.success(t('positions.clearHiddenDone', { count: assets.length }));
  };
  return (
    <div className="pos-hidden" data-testid="positions-hidden">
      <span>{t('positions.hiddenDelisted', { count: assets.length })}</span>
      <InfoButton text={`${t('positions.hiddenDelistedHint')} ${assets.join(', ')}`} />
      <button ref={button} type="button" className="pos-link" onClick={(e) => setAnchor(anchorOf(e.currentTarget))}>
        {t('positions.clearHidden')}
      </button>
      <ConfirmPopover
        anchor={anchor}
        width={260}
        title={t('positions.clearHiddenConfirm', { count: assets.length })}
        confirmText={t('positions.clearHiddenAction')}
        cancelText={t('positions.clearHiddenCancel')}
        onConfirm={() => void clear()}
        onCancel={() => setAnchor(null)}
        ignore={() => [button.current]}
      />
    </div>
  );
}

function PositionsList({ rows }: { rows: PositionRow[] }) {
  const { t } = useTranslation();
  const lastAccountUpdate = useHoldingsStore((s) => s.lastAccountUpdate);
  const accountStale = useHoldingsStore((s) => s.accountStale);
  // Figures to show: loaded, or the last known ones marked as such.
  const known = lastAccountUpdate > 0 || accountStale;
  const balances = useHoldingsStore((s) => s.balances);
  const paper = usePreferencesStore((s) => s.paperTrading);
  const privateStatus = useConnectionStore((s) => s.private);
  const loaded = useSymbolsStore((s) => s.loaded);
  const infoOf = useInfoOf();

  // The clock only decides whether the balance is stale: it moves when that
  // verdict changes, so an idle window does not redraw the list every tick.
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    const warningAt = (at: number) => {
      const h = useHoldingsStore.getState();
      return warningOf({
        paper: usePreferencesStore.getState().paperTrading,
        lastAccountUpdate: h.lastAccountUpdate,
        now: at,
        privateStatus: useConnectionStore.getState().private,
        accountStale: h.accountStale,
      });
    };
    const id = setInterval(() => {
      const at = Date.now();
      setNow((shown) => (warningAt(shown) === warningAt(at) ? shown : at));
    }, CLOCK_TICK_MS);
    return () => clearInterval(id);
  }, []);

  // The cards need each pair's catalogue entry.
  useEffect(() => {
    if (rows.length > 0 && !loaded) void useSymbolsStore.getState().loadSymbols();
  }, [rows.length, loaded]);

  // Over every balance record, hidden pairs included when a price is known.
  const unrealized = useMarketStore((s) =>
    totalUnrealized(balances, (asset) => (asset === 'USDT' ? 1 : (lastPriceFrom(s, `${asset}USDT`) ?? undefined))),
  );
  const value = rows.reduce((s, r) => s + r.valueUsdt, 0);
  const realized = totalRealized(balances);
  const warning = warningOf({ paper, lastAccountUpdate, now, privateStatus, accountStale });

  // Close-all.
  const progress = useCloseAllRun((s) => s.progress);
  const setProgress = (p: CloseAllProgress | null) => useCloseAllRun.setState({ progress: p });
  const [allAnchor, setAllAnchor] = useState<Anchor | null>(null);
  // The confirmation goes with its button: armed for positions that are all
  // gone, it must not turn a later single click into a close of new ones.
  useEffect(() => {
    if (rows.length === 0) setAllAnchor(null);
  }, [rows.length]);
  const allButton = useRef<HTMLButtonElement>(null);
  const rowsRef = useRef(rows);
  rowsRef.current = rows;
  const closeAll = async () => {
    setAllAnchor(null);
    if (useCloseAllRun.getState().progress) return;
    const items = closeAllItems(rowsRef.current, infoOf);
    if (items.length === 0) return;
    setProgress({ done: 0, total: items.length });
    try {
      const result = await closePositionsInTurn(items, (done, total) => setProgress({ done, total }));
      await useHoldingsStore.getState().loadInitialAccount();
      if (result.closed.length > 0 && !paperNotice(result.closed.join(', '))) {
        toast.success(t('positions.toasts.closed', { count: result.closed.length }), { description: result.closed.join(', ') });
      }
      if (result.failed.length > 0) toast.error(t('positions.toasts.error'), { description: failedDescription(result.failed) });
    } finally {
      setProgress(null);
    }
  };
  const onCloseAll = (e: ReactMouseEvent<HTMLButtonElement>) => {
    if (allAnchor) void closeAll();
    else setAllAnchor(anchorOf(e.currentTarget));
  };

  const tone = (v: number) => (v > 0 ? 'pos-up' : v < 0 ? 'pos-down' : '');
  return (
    <div className="pos-list" data-testid="positions-list">
      {known && rows.length > 0 && (
        <div className="pos-summary">
          <span className="pos-fig">
            <span className="pos-label">{t('positions.summary.unrealized')}</span>
            <InfoButton text={t('positions.summary.unrealizedHint')} />
            <b className={tone(unrealized)}>{formatSignedUsdt(unrealized)}</b> USDT
          </span>
          <span className="pos-fig">
            <span className="pos-label">{t('positions.summary.value')}</span>
            <InfoButton text={t('positions.summary.valueHint')} />
            <b>{formatUsdt(value)}</b> USDT
          </span>
          <span className="pos-fig">
            <span className="pos-label">{t('positions.summary.realized')}</span>
            <InfoButton text={t('positions.summary.realizedHint')} />
            <b className={tone(realized)}>{formatSignedUsdt(realized)}</b> USDT
          </span>
        </div>
      )}
      {rows.length > 0 && (
        <div className="pos-actions">
          <button ref={allButton} type="button" className="pos-close-all" disabled={progress !== null} onClick={onCloseAll} data-testid="positions-close-all">
            {progress ? t('positions.closingAll', { done: progress.done, total: progress.total }) : t('positions.closeAll')}
          </button>
          <ConfirmPopover
            anchor={allAnchor}
            title={t('positions.closeAllConfirm')}
            detail={t('positions.closeAllCount', { count: rows.length })}
            confirmText={t('positions.confirmYes')}
            cancelText={t('positions.confirmCancel')}
            onConfirm={() => void closeAll()}
            onCancel={() => setAllAnchor(null)}
            ignore={() => [allButton.current]}
            testId="positions-close-all-confirm"
          />
        </div>
      )}
      {warning && (
        <div className="pos-warning" data-testid="positions-warning">
          <span>{t(`positions.warnings.${warning}`)}</span>
          <InfoButton text={t(`positions.warnings.${warning}Hint`)} />
        </div>
      )}
      {!known ? (
        Array.from({ length: 3 }, (_, i) => (
          <div key={i} className="pos-card pos-card-loading">
            {t('positions.loading')}
          </div>
        ))
      ) : rows.length === 0 ? (
        <div className="pos-empty">{t('positions.empty')}</div>
      ) : (
        rows.map((r) => <PositionCard key={r.asset} row={r} info={infoOf(r.symbol)} />)
      )}
    </div>
  );
}

function PositionCard({ row, info }: { row: PositionRow; info: SymbolInfo | undefined }) {
  const { t } = useTranslation();
  const setSelected = useFavoritesStore((s) => s.setSelected);
  const openCount = useOrdersStore((s) => s.openOrders.filter((o) => o.symbol === row.symbol).length);
  const [openPct, setOpenPct] = useState<number | null>(null);
  const [anchor, setAnchor] = useState<Anchor | null>(null);
  const [closing, setClosing] = useState<number | null>(null);
  const buttonsRef = useRef<HTMLDivElement>(null);
  const buttons = closeButtons(row, info);
  const latest = useRef({ row, info });
  latest.current = { row, info };

  const close = async (pct: number) => {
    setOpenPct(null);
    setAnchor(null);
    const check = closeButtons(latest.current.row, latest.current.info).find((b) => b.pct === pct);
    if (!check || !check.valid) return;
    setClosing(pct);
    const qtyText = check.quantityText;
    try {
      const order = await sellAtMarket(row.symbol, qtyText, { symbolInfo: latest.current.info ?? null });
      if (!paperNotice(`${qtyText} ${row.asset}${fillPriceText(order)}`)) {
        toast.success(t('positions.toasts.closed', { count: 1 }), { description: `${qtyText} ${row.asset} · #${order.orderId}` });
      }
    } catch (reason) {
      toast.error(t('positions.toasts.error'), { description: errorText(reason) });
    } finally {
      setClosing(null);
    }
  };

  const onButton = (b: CloseButton, el: HTMLElement) => {
    if (!b.valid || closing !== null) return;
    const next = clickClose(openPct, b.pct);
    if (next.action === 'close') void close(b.pct);
    else {
      setOpenPct(b.pct);
      setAnchor(anchorOf(el));
    }
  };

  const onKey = (e: KeyboardEvent) => {
    if (e.target !== e.currentTarget) return;
    if (e.key === 'Enter' || e.key === ' ') {
      e.preventDefault();
      setSelected(row.symbol);
    }
  };
  const pnlTone = row.unrealizedPnl > 0 ? 'pos-up' : row.unrealizedPnl < 0 ? 'pos-down' : '';
  const edge = row.hasCost ? (row.unrealizedPnl > 0 ? 'var(--up)' : row.unrealizedPnl < 0 ? 'var(--down)' : 'var(--line)') : 'var(--line)';
  const showPnl = row.hasCost && row.hasPrice;
  return (
    <div
      className="pos-card"
      role="button"
      tabIndex={0}
      style={{ boxShadow: `inset 2px 0 0 ${edge}` }}
      onClick={(e) => {
        if (buttonsRef.current?.contains(e.target as Node)) return;
        setSelected(row.symbol);
      }}
      onKeyDown={onKey}
      data-asset={row.asset}
    >
      <div className="pos-card-top">
        <b>{row.asset}</b>
        {openCount > 0 && (
          <span className="pos-open" title={t('positions.openOrders', { count: openCount })}>
            {openCount}
          </span>
        )}
        <span className={`pos-pct ${pnlTone}`} title={t('positions.card.pnlPct')}>
          {showPnl ? formatSignedPct(row.unrealizedPnlPct) : '—'}
        </span>
      </div>
      <div className="pos-figs">
        <span>
          <i>{t('positions.card.entry')}</i> {row.hasCost ? `@ ${formatEntryPrice(row.balance.avgEntryPrice)}` : '—'}
        </span>
        <span>
          <i>{t('positions.card.qty')}</i> {decimalText(row.balance.free, baseDecimals(info))} {row.asset}
        </span>
        <span>
          <i>{t('positions.card.value')}</i> {row.hasPrice ? `${formatUsdt(row.valueUsdt)} USDT` : '—'}
        </span>
        <span className={pnlTone}>
          <i>{t('positions.card.pnl')}</i> {showPnl ? `${formatSignedUsdt(row.unrealizedPnl)} USDT` : '—'}
        </span>
      </div>
      {costCoversPart(row) && (
        <div className="pos-cost-part" data-testid="position-cost-part">
          {t('positions.card.costPart', {
            qty: decimalText(row.costQty, baseDecimals(info)),
            total: decimalText(heldAmount(row.balance), baseDecimals(info)),
            asset: row.asset,
          })}
        </div>
      )}
      <div className="pos-buttons" ref={buttonsRef}>
        {buttons.map((b) => (
          <button
            key={b.pct}
            type="button"
            className={`pos-btn${b.pct === 100 ? ' pos-btn-wide' : ''}${openPct === b.pct ? ' pos-btn-armed' : ''}`}
            disabled={!b.valid || closing !== null}
            title={b.valid ? (b.title ?? undefined) : t(b.titleKey ?? 'positions.tooltips.belowMin')}
            onClick={(e) => onButton(b, e.currentTarget)}
            data-pct={b.pct}
          >
            {closing === b.pct ? <Loader2 size={11} className="pos-spin" aria-hidden /> : `${b.pct}%`}
          </button>
        ))}
      </div>
      <ConfirmPopover
        anchor={anchor}
        width={208}
        title={t('positions.confirm', { pct: openPct ?? 0 })}
        confirmText={t('positions.confirmYes')}
        cancelText={t('positions.confirmCancel')}
        onConfirm={() => openPct !== null && void close(openPct)}
        onCancel={() => {
          setOpenPct(null);
          setAnchor(null);
        }}
        ignore={() => [buttonsRef.current]}
        testId="positions-confirm"
      />
    </div>
  );
}

export default PositionsPanel;
