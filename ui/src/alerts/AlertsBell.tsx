// Placeholder until the price alerts popover lands; its owner replaces this file.
import { Bell } from 'lucide-react';

export function AlertsBell() {
  return (
    <button type="button" className="titlebar-button" aria-label="Alertas" data-testid="alerts-bell">
      <Bell className="titlebar-icon" strokeWidth={1.75} aria-hidden />
    </button>
  );
}

export default AlertsBell;
