// A panel whose header is a row of tabs. The tab labels turn short when the
// panel is narrower than `compactBelow` × uiScale(window width).
import { useEffect, useRef, useState, type ReactNode } from 'react';
import { useTranslation } from 'react-i18next';
import { PanelFrame } from './PanelFrame';
import { uiScale } from '../theme/themes';

export interface TabSectionProps<T extends string> {
  tabs: readonly T[];
  active: T;
  onSelect: (tab: T) => void;
  render: (tab: T) => ReactNode;
  compactBelow: number;
  label: string;
  testId?: string;
  /** A count shown on a tab when above 0. */
  badge?: (tab: T) => number;
  /** Shown at the right end of the tab row. */
  trailing?: ReactNode;
}

export function TabSection<T extends string>({ tabs, active, onSelect, render, compactBelow, label, testId, badge, trailing }: TabSectionProps<T>) {
  const { t } = useTranslation();
  const ref = useRef<HTMLDivElement>(null);
  const [compact, setCompact] = useState(false);

  useEffect(() => {
    const el = ref.current;
    if (!el) return;
    const check = () => setCompact(el.clientWidth < compactBelow * uiScale(window.innerWidth));
    check();
    const ro = typeof ResizeObserver !== 'undefined' ? new ResizeObserver(check) : null;
    ro?.observe(el);
    window.addEventListener('resize', check);
    return () => {
      ro?.disconnect();
      window.removeEventListener('resize', check);
    };
  }, [compactBelow]);

  const header = (
    <div role="tablist" aria-label={label} className="tab-row">
      {tabs.map((tab) => (
        <button
          key={tab}
          type="button"
          role="tab"
          aria-selected={tab === active}
          className="tab"
          data-active={tab === active ? '1' : undefined}
          data-testid={`tab-${tab}`}
          onClick={() => onSelect(tab)}
          title={t(`sections.tabs.full.${tab}`)}
        >
          {t(compact ? `sections.tabs.short.${tab}` : `sections.tabs.full.${tab}`)}
          {badge && badge(tab) > 0 ? <span className="tab-badge"> {badge(tab)}</span> : null}
        </button>
      ))}
      {trailing ? <span className="tab-trailing" data-testid="tab-trailing">{trailing}</span> : null}
    </div>
  );

  return (
    <div ref={ref} className="h-full min-h-0 min-w-0">
      <PanelFrame header={header} label={label} testId={testId} className="h-full">
        <div role="tabpanel" className="h-full min-h-0">
          {render(active)}
        </div>
      </PanelFrame>
    </div>
  );
}
