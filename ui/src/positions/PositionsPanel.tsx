// Placeholder until the positions panel lands; its owner replaces this file. It fills the
// body of its tab in the frame's tabbed section.
export function PositionsPanel() {
  return <div className="placeholder-body" data-testid="positions-panel" />;
}

export default PositionsPanel;
