// Placeholder until the settings dialog lands; its owner replaces this file.
// The root renders it always; it shows itself while `settingsOpen` is true.
import { useUiStore } from '../shell/uiStore';

export function SettingsDialog() {
  const open = useUiStore((s) => s.settingsOpen);
  const close = useUiStore((s) => s.closeSettings);
  if (!open) return null;
  return (
    <div className="modal-scrim" onClick={close} data-testid="settings-dialog">
      <div className="modal-card" role="dialog" aria-modal="true" onClick={(e) => e.stopPropagation()} />
    </div>
  );
}

export default SettingsDialog;
