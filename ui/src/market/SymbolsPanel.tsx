// Placeholder until the coin explorer lands; its owner replaces this file.
import { PanelFrame } from '../shared/PanelFrame';

export function SymbolsPanel() {
  return (
    <PanelFrame header="Monedas" testId="symbols-panel" className="h-full">
      <div className="placeholder-body" />
    </PanelFrame>
  );
}

export default SymbolsPanel;
