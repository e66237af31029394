// A bordered panel: a header row of the density's header height and a body
// that takes the remaining height and clips its content.
import type { ReactNode } from 'react';

export interface PanelFrameProps {
  /** Header content: a title text or any element (tabs, buttons). */
  header: ReactNode;
  /** Content at the right end of the header. */
  actions?: ReactNode;
  children: ReactNode;
  className?: string;
  bodyClassName?: string;
  /** Accessible name of the region. */
  label?: string;
  testId?: string;
}

export function PanelFrame({ header, actions, children, className, bodyClassName, label, testId }: PanelFrameProps) {
  return (
    <section className={`panel-frame ${className ?? ''}`} aria-label={label} data-testid={testId}>
      <header className="panel-frame-header">
        <div className="panel-frame-title">{header}</div>
        {actions && <div className="panel-frame-actions">{actions}</div>}
      </header>
      <div className={`panel-frame-body ${bodyClassName ?? ''}`}>{children}</div>
    </section>
  );
}
