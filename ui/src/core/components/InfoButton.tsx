// A small round button that shows its text in a tooltip. The "info" tone is
// quiet; the "accion" tone is larger and brightens on hover.
import { Info } from 'lucide-react';
import type { ReactNode } from 'react';
import { Tooltip } from './Tooltip';

export interface InfoButtonProps {
  text: ReactNode;
  tone?: 'info' | 'accion';
  active?: boolean;
  label?: string;
  onClick?: () => void;
}

export function InfoButton({ text, tone = 'info', active = false, label, onClick }: InfoButtonProps) {
  const size = tone === 'accion' ? 'var(--ui-icon)' : 'var(--ui-icon-sm)';
  return (
    <Tooltip content={text}>
      <button
        type="button"
        aria-label={label ?? (typeof text === 'string' ? text : undefined)}
        aria-pressed={onClick ? active : undefined}
        onClick={onClick}
        data-tone={tone}
        data-active={active ? '1' : undefined}
        className="info-button"
      >
        <Info style={{ width: size, height: size }} strokeWidth={2} aria-hidden />
      </button>
    </Tooltip>
  );
}
