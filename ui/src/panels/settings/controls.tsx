// Small controls shared by the settings sections: rows, switches, button
// groups. Styling comes from the theme's colour utilities only.
import type { ReactNode } from 'react';

export function SectionHeader({ title, hint, actions }: { title: ReactNode; hint?: ReactNode; actions?: ReactNode }) {
  return (
    <div className="mb-3 flex items-start justify-between gap-3 border-b border-line pb-2">
      <div>
        <h3 className="text-[13px] font-semibold text-ink">{title}</h3>
        {hint && <p className="mt-0.5 text-[11px] text-muted">{hint}</p>}
      </div>
      {actions && <div className="flex shrink-0 gap-1.5">{actions}</div>}
    </div>
  );
}

export function Row({ label, hint, children, disabled }: { label: ReactNode; hint?: ReactNode; children: ReactNode; disabled?: boolean }) {
  return (
    <div className={`flex items-center justify-between gap-4 py-2 ${disabled ? 'opacity-45' : ''}`}>
      <div className="min-w-0">
        <div className="text-[12px] text-ink">{label}</div>
        {hint && <div className="mt-0.5 text-[11px] text-dim">{hint}</div>}
      </div>
      <div className="flex shrink-0 items-center gap-2">{children}</div>
    </div>
  );
}

export function Switch({
  checked,
  onChange,
  disabled,
  label,
  testId,
}: {
  checked: boolean;
  onChange: (v: boolean) => void;
  disabled?: boolean;
  label: string;
  testId?: string;
}) {
  return (
    <button
      type="button"
      role="switch"
      aria-checked={checked}
      aria-label={label}
      disabled={disabled}
      data-testid={testId}
      onClick={() => onChange(!checked)}
      className={`relative h-[18px] w-[32px] rounded-full border transition-colors disabled:opacity-45 ${
        checked ? 'border-accent bg-accent' : 'border-line bg-panel-alt'
      }`}
    >
      <span
        className={`absolute top-[2px] h-[12px] w-[12px] rounded-full transition-[left] ${
          checked ? 'left-[16px] bg-on-accent' : 'left-[2px] bg-muted'
        }`}
      />
    </button>
  );
}

export function Choice<T extends string | number>({
  options,
  value,
  onChange,
  label,
  disabled,
  testId,
}: {
  options: ReadonlyArray<{ value: T; label: ReactNode }>;
  value: T;
  onChange: (v: T) => void;
  label: string;
  disabled?: boolean;
  testId?: string;
}) {
  return (
    <div role="radiogroup" aria-label={label} data-testid={testId} className="flex overflow-hidden rounded border border-line">
      {options.map((o) => (
        <button
          key={String(o.value)}
          type="button"
          role="radio"
          aria-checked={o.value === value}
          disabled={disabled}
          onClick={() => onChange(o.value)}
          className={`tabular-nums h-[24px] min-w-[44px] px-2 text-[11px] transition-colors disabled:opacity-45 ${
            o.value === value ? 'bg-accent text-on-accent' : 'bg-panel-alt text-muted hover:bg-panel-hover hover:text-ink'
          }`}
        >
          {o.label}
        </button>
      ))}
    </div>
  );
}

type ButtonTone = 'default' | 'primary' | 'danger';

export function Button({
  children,
  onClick,
  disabled,
  tone = 'default',
  title,
  testId,
}: {
  children: ReactNode;
  onClick?: () => void;
  disabled?: boolean;
  tone?: ButtonTone;
  title?: string;
  testId?: string;
}) {
  const tones: Record<ButtonTone, string> = {
    default: 'border-line bg-panel-alt text-ink hover:bg-panel-hover',
    primary: 'border-accent bg-accent text-on-accent hover:brightness-110',
    danger: 'border-down bg-down text-on-down hover:brightness-110',
  };
  return (
    <button
      type="button"
      title={title}
      disabled={disabled}
      data-testid={testId}
      onClick={onClick}
      className={`h-[26px] rounded border px-3 text-[12px] font-medium transition disabled:cursor-not-allowed disabled:opacity-45 ${tones[tone]}`}
    >
      {children}
    </button>
  );
}

export const inputClass =
  'num h-[26px] rounded border border-line bg-panel-alt px-2 text-[12px] text-ink outline-none focus:border-accent disabled:opacity-45';
