// The main row: chart column (with the coin explorer at its left while open),
// order-book column and the positions column (positions above, order panel
// below), separated by two drag handles.
import { useRef, useState, type PointerEvent as ReactPointerEvent } from 'react';
import { OrderBookPanel } from '../panels/book/OrderBookPanel';
import { ChartPanel } from '../panels/chart/ChartPanel';
import { SymbolsPanel } from '../panels/market/SymbolsPanel';
import { OrderEntry } from '../panels/orders/OrderEntry';
import { PositionsPanel } from '../panels/positions/PositionsPanel';
import { ScheduleForm } from '../panels/scheduled/ScheduleForm';
import { useScheduledStore } from '../domain/scheduled/scheduledStore';
import { splitQuotedPair } from '../domain/holdings/holdingsMath';
import { useFavoritesStore } from '../domain/market/favoritesStore';
import { usePreferencesStore } from '../core/prefs/preferencesStore';
import { DEFAULT_COLUMNS, dragColumns, type ColumnHandle, type ColumnWidths } from './columns';
import { TabSection } from '../core/components/TabSection';
import { useUiStore } from '../core/window/uiStore';

const ORDER_TABS = ['operate', 'schedule'] as const;

const HANDLE_LABELS: Record<ColumnHandle, string> = {
  'chart-book': 'Ajustar el ancho del libro de órdenes',
  'book-positions': 'Ajustar el ancho de posiciones y operaciones',
};


export function MainLayout() {
  const [widths, setWidths] = useState<ColumnWidths>(DEFAULT_COLUMNS);
  const row = useRef<HTMLDivElement>(null);
  const symbolsOpen = useUiStore((s) => s.symbolsPanelOpen);
  const ordersTab = usePreferencesStore((s) => s.ordersTab);
  const pendingScheduled = useScheduledStore((s) => s.orders.filter((o) => o.status === 'pending').length);
  const selectedPair = useFavoritesStore((s) => s.selectedSymbol);
  const orderPair = selectedPair ? `${splitQuotedPair(selectedPair).assetBase}/${splitQuotedPair(selectedPair).assetQuote}` : null;
  const setOrdersTab = usePreferencesStore((s) => s.setOrdersTab);

  const startDrag = (handle: ColumnHandle) => (e: ReactPointerEvent<HTMLDivElement>) => {
    const width = row.current?.getBoundingClientRect().width ?? 0;
    if (!(width > 0)) return;
    e.preventDefault();
    const startX = e.clientX;
    const start = widths;
    const el = e.currentTarget;
    el.setPointerCapture?.(e.pointerId);
    document.documentElement.classList.add('col-resizing');
    const move = (ev: PointerEvent) => setWidths(dragColumns(start, handle, ((ev.clientX - startX) / width) * 100));
    const up = () => {
      document.documentElement.classList.remove('col-resizing');
      el.removeEventListener('pointermove', move);
      el.removeEventListener('pointerup', up);
      el.removeEventListener('pointercancel', up);
    };
    el.addEventListener('pointermove', move);
    el.addEventListener('pointerup', up);
    el.addEventListener('pointercancel', up);
  };

  const handle = (h: ColumnHandle) => (
    <div
      role="separator"
      aria-orientation="vertical"
      aria-label={HANDLE_LABELS[h]}
      className="col-handle"
      data-handle={h}
      onPointerDown={startDrag(h)}
      onDoubleClick={() => setWidths(DEFAULT_COLUMNS)}
    />
  );

  return (
    <div ref={row} className="main-row" data-testid="main-row">
      <div className="column chart-column" style={{ flex: `${widths.chart} 1 0px` }} data-testid="col-chart">
        {symbolsOpen && (
          <div className="symbols-slot">
            <SymbolsPanel />
          </div>
        )}
        <div className="min-w-0 flex-1">
          <ChartPanel />
        </div>
      </div>
      {handle('chart-book')}
      <div className="column book-column" style={{ flex: `${widths.book} 1 0px` }} data-testid="col-book">
        <OrderBookPanel />
      </div>
      {handle('book-positions')}
      <div className="column positions-column" style={{ flex: `${widths.positions} 1 0px` }} data-testid="col-positions">
        <div className="half">
          <PositionsPanel />
        </div>
        <div className="half order-half">
          <TabSection
            tabs={ORDER_TABS}
            active={ordersTab}
            onSelect={setOrdersTab}
            render={(tab) => (tab === 'schedule' ? <ScheduleForm /> : <OrderEntry />)}
            compactBelow={172}
            badge={(tab) => (tab === 'schedule' ? pendingScheduled : 0)}
            trailing={orderPair}
            label="order"
            testId="order-section"
          />
        </div>
      </div>
    </div>
  );
}
