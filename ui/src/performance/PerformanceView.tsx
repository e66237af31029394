// Placeholder until the performance view lands; its owner replaces this file. It fills the
// body of its tab in the frame's tabbed section.
export function PerformanceView() {
  return <div className="placeholder-body" data-testid="performance-view" />;
}

export default PerformanceView;
