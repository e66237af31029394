// Placeholder until the orders panel lands; its owner replaces this file. It fills the
// body of its tab in the frame's tabbed section.
export function OrdersPanel() {
  return <div className="placeholder-body" data-testid="orders-panel" />;
}

export default OrdersPanel;
