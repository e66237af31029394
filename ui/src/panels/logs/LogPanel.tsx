// The log panel at the right edge of the main area.
import { ArrowDownToLine, Copy, Trash2, X } from 'lucide-react';
import { type Dispatch, type SetStateAction, useLayoutEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { toast } from 'sonner';
import { useUiStore } from '../../core/window/uiStore';
import { LOG_SOURCES, passesFilters, rowText, useLogStore, type LogEntry } from '../../domain/logs/logStore';

const FOLLOW_SLACK_PX = 24;
const SHOWN_LEVELS = ['info', 'warn', 'error'] as const;

const two = (n: number) => String(n).padStart(2, '0');
export function timeOfDay(ts: number): string {
  const d = new Date(ts);
  return `${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}`;
}

function Row({ entry, expanded, onToggle }: { entry: LogEntry; expanded: boolean; onToggle: () => void }) {
  const { t } = useTranslation();
  return (
    <li className="log-row" data-level={entry.level} data-expanded={expanded ? '1' : undefined} onClick={onToggle} data-testid="log-row">
      <div className="log-row-line">
        <span className="log-time tabular">{timeOfDay(entry.timestamp)}</span>
        <span className="log-badge" data-level={entry.level}>
          {t(`logs.levels.${entry.level}`)}
        </span>
        <span className="log-source">{t(`logs.sources.${entry.source}`)}</span>
        <span className="log-message" title={expanded ? undefined : entry.message}>{expanded ? entry.message : rowText(entry.message)}</span>
      </div>
      {expanded && entry.metadata && <pre className="log-meta">{JSON.stringify(entry.metadata, null, 2)}</pre>}
    </li>
  );
}

// While the panel is closed only its frame is mounted, so a log line (an
// offline window logs two at every attempt to reconnect) renders nothing.
export function LogPanel() {
  const open = useUiStore((s) => s.logOpen);
  // Rows opened stay open across closing and reopening the panel.
  const [expanded, setExpanded] = useState<Set<string>>(() => new Set());
  return (
    <aside className="log-panel" data-open={open ? '1' : undefined} aria-hidden={!open} data-testid="log-panel">
      {open && <LogBody expanded={expanded} setExpanded={setExpanded} />}
    </aside>
  );
}

function LogBody({ expanded, setExpanded }: { expanded: Set<string>; setExpanded: Dispatch<SetStateAction<Set<string>>> }) {
  const { t } = useTranslation();
  const closeLog = useUiStore((s) => s.closeLog);
  const entries = useLogStore((s) => s.entries);
  const levels = useLogStore((s) => s.levels);
  const sources = useLogStore((s) => s.sources);
  const { toggleLevel, toggleSource, clear, exportToClipboard } = useLogStore.getState();
  // Opening the panel follows the newest entry.
  const [following, setFollowing] = useState(true);
  const list = useRef<HTMLDivElement>(null);

  const shown = entries.filter((e) => passesFilters(e, { levels, sources }));

  const toEnd = () => {
    const el = list.current;
    if (el) el.scrollTop = el.scrollHeight;
  };

  useLayoutEffect(() => {
    if (following) toEnd();
  }, [following, entries]);

  const onScroll = () => {
    const el = list.current;
    if (!el) return;
    setFollowing(el.scrollHeight - el.scrollTop - el.clientHeight <= FOLLOW_SLACK_PX);
  };

  const toggleRow = (id: string) =>
    setExpanded((prev) => {
      const next = new Set(prev);
      if (next.has(id)) next.delete(id);
      else next.add(id);
      return next;
    });

  const onExport = async () => {
    if (await exportToClipboard()) toast.success(t('logs.actions.exported'));
    else toast.error(t('logs.actions.exportError'));
  };

  return (
    <div className="log-inner">
      <header className="log-header">
        <span className="log-title">{t('logs.title')}</span>
        <span className="log-total tabular" data-testid="log-total">
          {entries.length}
        </span>
        <span className="flex-1" />
        <button type="button" className="icon-button" title={t('logs.actions.clear')} aria-label={t('logs.actions.clear')} onClick={() => void clear()}>
          <Trash2 aria-hidden />
        </button>
        <button type="button" className="icon-button" title={t('logs.actions.export')} aria-label={t('logs.actions.export')} onClick={() => void onExport()}>
          <Copy aria-hidden />
        </button>
        <button type="button" className="icon-button" title={t('logs.actions.close')} aria-label={t('logs.actions.close')} onClick={closeLog}>
          <X aria-hidden />
        </button>
      </header>
      <div className="log-filters">
        <span className="log-filter-label">{t('logs.filters.level')}</span>
        {SHOWN_LEVELS.map((l) => (
          <button key={l} type="button" className="chip" data-on={levels[l] ? '1' : undefined} aria-pressed={levels[l]} onClick={() => toggleLevel(l)} data-testid={`log-level-${l}`}>
            <span className="chip-dot" data-level={l} aria-hidden />
            {t(`logs.levels.${l}`)}
          </button>
        ))}
        <span className="log-filter-label">{t('logs.filters.source')}</span>
        {LOG_SOURCES.map((s) => (
          <button key={s} type="button" className="chip" data-on={sources[s] ? '1' : undefined} aria-pressed={sources[s]} onClick={() => toggleSource(s)} data-testid={`log-source-${s}`}>
            {t(`logs.sources.${s}`)}
          </button>
        ))}
      </div>
      <div ref={list} className="log-list" onScroll={onScroll} data-testid="log-list">
        {shown.length === 0 ? (
          <p className="log-empty">{t('logs.empty')}</p>
        ) : (
          <ul>
            {shown.map((e) => (
              <Row key={e.id} entry={e} expanded={expanded.has(e.id)} onToggle={() => toggleRow(e.id)} />
            ))}
          </ul>
        )}
      </div>
      <footer className="log-footer">
        <span className="tabular" data-testid="log-counter">
          {t('logs.counter', { shown: shown.length, total: entries.length })}
        </span>
        {!following && (
          <button type="button" className="link-button" onClick={() => { toEnd(); setFollowing(true); }} data-testid="log-to-end">
            <ArrowDownToLine aria-hidden />
            {t('logs.actions.toEnd')}
          </button>
        )}
      </footer>
    </div>
  );
}
