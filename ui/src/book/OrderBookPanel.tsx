// Placeholder until the order book and trades tape land; its owner replaces this file.
import { PanelFrame } from '../shared/PanelFrame';

export function OrderBookPanel() {
  return (
    <PanelFrame header="Libro de órdenes" testId="orderbook-panel" className="h-full">
      <div className="placeholder-body" />
    </PanelFrame>
  );
}

export default OrderBookPanel;
