// Placeholder until the order entry lands; its owner replaces this file. It fills the
// body of its tab in the frame's tabbed section.
export function OrderEntry() {
  return <div className="placeholder-body" data-testid="order-entry" />;
}

export default OrderEntry;
