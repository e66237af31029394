// The orders panel: open orders and the history, with the pair filter, the
// history ranges, cancellation with confirmation and the history export.
import { useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { Download, Filter, Loader2, RefreshCw, X } from 'lucide-react';
import { toast } from 'sonner';
import { errorText } from '../../core/bridge/ipc';
import { formatPrice, splitSymbol } from '../../domain/market/format';
import { ConfirmPopover, useConfirmBubble } from './ConfirmPopover';
import { decimalText } from '../../domain/orders/orderMath';
import {
  averageFillPrice,
  countByPair,
  filledPct,
  historyTsv,
  isOpenStatus,
  RANGE_ORDER,
  rowTime,
  STATUS_KEYS,
  timeText,
  type OrderRow,
} from '../../domain/orders/ordersLogic';
import { ordersClock, useOrdersStore } from '../../domain/orders/ordersStore';
import { pairFilter } from '../../domain/orders/tradingWiring';

export const HISTORY_STALE_MS = 300000;

// The orders sit in a narrow panel (about 280 px at the default window, 240 px
// at the minimum): seven or eight columns side by side would need some 460 px
// and cut figures at the panel's edge. So both tables have columns of two
// lines, the values in their usual order top to bottom. Open orders: pair,
// then side and type; price, then quantity; the filled part, then the status;
// the cancel button. History: pair, then side and type; average fill price,
// then executed quantity; time, then status.
// Text wraps when its column is narrow; a figure never wraps, and one that
// still does not fit ends in an ellipsis with the whole figure as hover text.
const OPEN_HEADS = [[['pair'], ['side', 'type']], [['price'], ['qty']], [['executed'], ['status']], []] as const;
const OPEN_COLUMN_WIDTHS = [undefined, '34%', '64px', '14px'];
const HISTORY_HEADS = [[['pair'], ['side', 'type']], [['price'], ['qty']], [['date'], ['status']]] as const;
const HISTORY_COLUMN_WIDTHS = [undefined, '34%', '72px'];
const OPEN_CELL = 'px-px py-0.5 align-top [overflow-wrap:anywhere]';
// A little room between the figures and the bar.
const OPEN_CELL_GAP = 'pl-[3px]';
const WRAP_LINE = 'flex flex-wrap gap-x-1';

function Figure({ text }: { text: string }) {
  return (
    <span className="block truncate text-right tabular" title={text}>
      {text}
    </span>
  );
}

// The 60 px bar of the filled part, with the percentage written on it.
function FilledBar({ pct }: { pct: number }) {
  return (
    <span className="relative block h-3 w-[60px] overflow-hidden rounded bg-panel-alt">
      <span className="absolute inset-y-0 left-0 bg-accent/40" style={{ width: `${pct}%` }} />
      <span className="relative block text-center text-[10px] leading-3 tabular">{pct.toFixed(0)}%</span>
    </span>
  );
}

function statusClass(status: OrderRow['status']): string {
  if (isOpenStatus(status)) return 'text-accent';
  if (status === 'FILLED') return 'text-up';
  if (status === 'REJECTED') return 'text-down';
  return 'text-muted';
}

function Pair({ symbol }: { symbol: string }) {
  const { base, quote } = splitSymbol(symbol);
  return (
    <span>
      <b>{base}</b>/<wbr />
      {quote}
    </span>
  );
}

export function OrdersPanel() {
  const { t } = useTranslation();
  const s = useOrdersStore();
  const [tab, setTab] = useState<'open' | 'history'>('open');
  // The pair filter lives in the store and outlasts this view (a tab switch
  // unmounts it): a view that opens on a filter shows it in its input, so
  // nothing filters the list unseen.
  const [filterShown, setFilterShown] = useState(() => s.filterSymbol !== null);
  const [filterText, setFilterText] = useState(() => s.filterSymbol ?? '');
  const [focusFilter, setFocusFilter] = useState(false);
  const [cancelling, setCancelling] = useState<string | null>(null);
  const [hover, setHover] = useState<string | null>(null);
  const bubble = useConfirmBubble<string>();
  const filterRef = useRef<HTMLInputElement>(null);

  useEffect(() => {
    if (s.hydrated && tab === 'history' && ordersClock.now() - s.lastHistoryFetch > HISTORY_STALE_MS) void s.loadHistory();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [tab, s.hydrated, s.lastHistoryFetch]);
  useEffect(() => {
    if (filterShown && focusFilter) filterRef.current?.focus();
  }, [filterShown, focusFilter]);

  const visible = (r: OrderRow) =>
    !pairFilter.isDelistedOrAbsent(r.symbol) && (!s.filterSymbol || r.symbol === s.filterSymbol);
  const open = s.openOrders.filter(visible);
  const history = s.historyOrders.filter(visible);
  const rows = tab === 'open' ? open : history;
  const loading = tab === 'open' ? s.loadingOpen : s.loadingHistory;
  const now = ordersClock.now();

  const doCancel = async (row: OrderRow) => {
    setCancelling(row.orderId);
    try {
      await s.cancelOrder(row.symbol, row.orderId);
      toast.success(t('orders.toasts.canceled'), { description: `${row.symbol} · ${t('orders.status.canceled')}` });
    } catch (reason) {
      toast.error(t('orders.toasts.error'), { description: errorText(reason) });
    } finally {
      setCancelling(null);
    }
  };

  const exportHistory = async () => {
    try {
      await navigator.clipboard.writeText(historyTsv(history, now, (k) => t(k)));
      toast.success(t('orders.toasts.exported'), { description: String(history.length) });
    } catch (reason) {
      toast.error(t('performance.exportError'), { description: errorText(reason) });
    }
  };

  const bubbleRow = bubble.open ? s.openOrders.find((o) => o.orderId === bubble.open!.key) : undefined;
  const summaryByPair = countByPair(open)
    .map((p) => t('orders.summaryByPair', { count: p.count, symbol: p.symbol }))
    .join(' · ');

  return (
    <div className="flex h-full min-h-0 flex-col text-xs" data-testid="orders-panel">
      <div className="flex items-center gap-1 border-b border-line px-1.5 py-0.5">
        {(['open', 'history'] as const).map((k) => (
          <button
            key={k}
            type="button"
            role="tab"
            aria-selected={tab === k}
            className={`whitespace-nowrap rounded px-2 py-0.5 ${tab === k ? 'bg-panel-alt text-ink' : 'text-muted'}`}
            onClick={() => setTab(k)}
          >
            {t(`orders.tabs.${k}`)}
            {k === 'open' && s.openOrders.length > 0 ? ` ${s.openOrders.length}` : ''}
          </button>
        ))}
        <span className="flex-1" />
        {filterShown ? (
          <input
            ref={filterRef}
            className="w-24 min-w-14 shrink rounded border border-line bg-panel-alt px-1 py-0.5 font-mono"
            placeholder="BTCUSDT"
            aria-label={t('orders.filterPlaceholder')}
            value={filterText}
            onChange={(e) => {
              setFilterText(e.target.value);
              s.setFilterSymbol(e.target.value.trim() || null);
            }}
            onBlur={() => {
              setFocusFilter(false);
              if (filterText.trim() === '') setFilterShown(false);
            }}
          />
        ) : null}
        <button
          type="button"
          title={t('orders.tooltips.filter')}
          aria-label={t('orders.tooltips.filter')}
          onClick={() => {
            if (filterShown) {
              setFilterText('');
              s.setFilterSymbol(null);
            }
            setFocusFilter(!filterShown);
            setFilterShown(!filterShown);
          }}
        >
          <Filter className="h-3.5 w-3.5" aria-hidden />
        </button>
        <button
          type="button"
          title={t('orders.tooltips.refresh')}
          aria-label={t('orders.tooltips.refresh')}
          onClick={() => void (tab === 'open' ? s.loadOpenOrders() : s.loadHistory())}
        >
          <RefreshCw className="h-3.5 w-3.5" aria-hidden />
        </button>
      </div>
      {tab === 'history' ? (
        <div className="flex gap-1 px-1.5 py-0.5">
          {RANGE_ORDER.map((r) => (
            <button
              key={r}
              type="button"
              aria-pressed={s.historyRange === r}
              className={`whitespace-nowrap rounded px-2 py-0.5 ${s.historyRange === r ? 'bg-accent text-on-accent' : 'bg-panel-alt text-muted'}`}
              onClick={() => {
                s.setHistoryRange(r);
                void useOrdersStore.getState().loadHistory();
              }}
            >
              {t(`orders.filters.range${r}`)}
            </button>
          ))}
        </div>
      ) : null}
      <div className="min-h-0 flex-1 overflow-auto">
        <table className="w-full table-fixed text-[11px]" data-testid={`orders-table-${tab}`}>
          <colgroup>
            {(tab === 'open' ? OPEN_COLUMN_WIDTHS : HISTORY_COLUMN_WIDTHS).map((w, i) => (
              <col key={i} style={w ? { width: w } : undefined} />
            ))}
          </colgroup>
          <thead className="text-[10px] leading-tight text-muted">
            <tr>
              {(tab === 'open' ? OPEN_HEADS : HISTORY_HEADS).map((lines, i) => (
                <th key={i} className={`${OPEN_CELL} ${i === 2 ? OPEN_CELL_GAP : ''} font-normal ${i === 1 ? 'text-right' : 'text-left'}`}>
                  {lines.map((heads) => (
                    <div key={heads[0]} className={`${WRAP_LINE} ${i === 1 ? 'justify-end' : ''}`}>
                      {heads.map((c) => (
                        <span key={c}>{t(`orders.columns.${c}`)}</span>
                      ))}
                    </div>
                  ))}
                </th>
              ))}
            </tr>
          </thead>
          <tbody>
            {loading && rows.length === 0
              ? Array.from({ length: 5 }, (_, i) => (
                  <tr key={i} aria-label={t('orders.loading')}>
                    <td colSpan={tab === 'open' ? OPEN_HEADS.length : HISTORY_HEADS.length} className="h-5 animate-pulse bg-panel-alt" />
                  </tr>
                ))
              : rows.map((r) =>
                  tab === 'open' ? (
                    <tr
                      key={r.orderId}
                      className="list-row"
                      data-testid="open-order-row"
                      onMouseEnter={() => setHover(r.orderId)}
                      onMouseLeave={() => setHover(null)}
                    >
                      <td className={OPEN_CELL}>
                        <div>
                          <Pair symbol={r.symbol} />
                        </div>
                        <div className={WRAP_LINE}>
                          <span className={r.side === 'SELL' ? 'text-down' : 'text-up'}>{t(r.side === 'SELL' ? 'orders.side.sell' : 'orders.side.buy')}</span>
                          <span>{r.type || '—'}</span>
                        </div>
                      </td>
                      <td className={OPEN_CELL}>
                        <Figure text={formatPrice(r.price)} />
                        <Figure text={decimalText(r.origQty, 8)} />
                      </td>
                      <td className={`${OPEN_CELL} ${OPEN_CELL_GAP}`}>
                        <FilledBar pct={filledPct(r)} />
                        <div className={statusClass(r.status)}>{t(`orders.status.${STATUS_KEYS[r.status]}`)}</div>
                      </td>
                      <td className={OPEN_CELL}>
                        {hover === r.orderId || bubble.open?.key === r.orderId || cancelling === r.orderId ? (
                          <button
                            type="button"
                            data-confirm-anchor="1"
                            data-testid="cancel-order"
                            aria-label={bubble.open?.key === r.orderId ? t('orders.actions.confirmCancel') : `${t('orders.actions.cancel')} ${r.orderId}`}
                            title={bubble.open?.key === r.orderId ? t('orders.actions.confirmCancel') : `${t('orders.actions.cancel')} ${r.orderId}`}
                            disabled={cancelling === r.orderId}
                            onClick={(e) => {
                              if (bubble.arm(r.orderId, e.currentTarget)) void doCancel(r);
                            }}
                          >
                            {cancelling === r.orderId ? <Loader2 className="h-3 w-3 animate-spin" aria-hidden /> : <X className="h-3 w-3" aria-hidden />}
                          </button>
                        ) : null}
                      </td>
                    </tr>
                  ) : (
                    <tr key={r.orderId} data-testid="history-row">
                      <td className={OPEN_CELL}>
                        <div>
                          <Pair symbol={r.symbol} />
                        </div>
                        <div className={WRAP_LINE}>
                          <span className={r.side === 'SELL' ? 'text-down' : 'text-up'}>{t(r.side === 'SELL' ? 'orders.side.sell' : 'orders.side.buy')}</span>
                          <span>{r.type || '—'}</span>
                        </div>
                      </td>
                      <td className={OPEN_CELL}>
                        <Figure text={formatPrice(averageFillPrice(r))} />
                        <Figure text={decimalText(r.executedQty, 8)} />
                      </td>
                      <td className={`${OPEN_CELL} ${OPEN_CELL_GAP}`}>
                        <span className="block truncate tabular" title={timeText(rowTime(r), now)}>
                          {timeText(rowTime(r), now)}
                        </span>
                        <div className={statusClass(r.status)}>{t(`orders.status.${STATUS_KEYS[r.status]}`)}</div>
                      </td>
                    </tr>
                  ),
                )}
          </tbody>
        </table>
        {!loading && rows.length === 0 ? (
          <div className="p-4 text-center text-muted" data-testid="orders-empty">{t(tab === 'open' ? 'orders.emptyOpen' : 'orders.emptyHistory')}</div>
        ) : null}
      </div>
      <div className="flex items-center gap-2 whitespace-nowrap border-t border-line px-2 py-0.5 text-muted">
        <span className="shrink-0">{t('orders.summary', { count: open.length })}</span>
        <span className="min-w-0 flex-1 truncate" title={summaryByPair}>
          {summaryByPair}
        </span>
        {tab === 'history' && history.length > 0 ? (
          <button type="button" className="flex shrink-0 items-center gap-1" onClick={() => void exportHistory()}>
            <Download className="h-3 w-3" aria-hidden />
            {t('orders.actions.export')}
          </button>
        ) : null}
      </div>
      <ConfirmPopover
        anchor={bubble.open?.anchor ?? null}
        title={t('orders.actions.confirmCancel')}
        detail={bubbleRow?.symbol}
        confirmText={t('orders.actions.confirmYes')}
        cancelText={t('orders.actions.cancel')}
        onConfirm={() => {
          bubble.close();
          if (bubbleRow) void doCancel(bubbleRow);
        }}
        onCancel={bubble.close}
        ignore={() => Array.from(document.querySelectorAll('[data-confirm-anchor]'))}
      />
    </div>
  );
}

export default OrdersPanel;
