// Placeholder until the chart panel lands; its owner replaces this file.
import { PanelFrame } from '../shared/PanelFrame';

export function ChartPanel() {
  return (
    <PanelFrame header="Gráfico" testId="chart-panel" className="h-full">
      <div className="placeholder-body" />
    </PanelFrame>
  );
}

export default ChartPanel;
