// The scheduled-order list (tab "scheduled" of the positions panel).
import { useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { ArrowDown, ArrowUp, Clock, Loader2, X } from 'lucide-react';
import { pairFilter } from '../../domain/orders/tradingWiring';
import { usePreferencesStore } from '../../core/prefs/preferencesStore';
import {
  clockText,
  countdownText,
  historyOf,
  summaryText,
  triggerText,
  type ScheduledOrder,
} from '../../domain/scheduled/scheduledLogic';
import { useScheduledStore } from '../../domain/scheduled/scheduledStore';

export const ARM_MS = 2000;
const BORDER: Record<string, string> = {
  pending: '#f0b90b',
  executing: '#26a69a',
  executed: '#26a69a',
  failed: '#ef5350',
  cancelled: '#848e9c',
};

function Countdown({ target }: { target: number }) {
  const { t } = useTranslation();
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    const id = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(id);
  }, []);
  return <>{t('scheduled.trigger.timeIn', { time: countdownText(target, now, t as never) })}</>;
}

function Card({ o }: { o: ScheduledOrder }) {
  const { t } = useTranslation();
  const tt = t as never;
  const [armed, setArmed] = useState(false);
  const [busy, setBusy] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => () => {
    if (timer.current) clearTimeout(timer.current);
  }, []);
  const pair = o.symbol.toUpperCase();
  const base = pair.endsWith('USDT') ? pair.slice(0, -4) : pair;
  const quote = pair.endsWith('USDT') ? 'USDT' : '';
  const time = o.triggerType === 'TIME';
  const onCancel = async () => {
    if (!armed) {
      setArmed(true);
      timer.current = setTimeout(() => setArmed(false), ARM_MS);
      return;
    }
    if (timer.current) clearTimeout(timer.current);
    setArmed(false);
    setBusy(true);
    try {
      await useScheduledStore.getState().cancel(o.id);
    } finally {
      setBusy(false);
    }
  };
  return (
    <div
      className="rounded border border-line bg-panel-alt px-2 py-1"
      style={{ borderLeft: `3px solid ${BORDER[o.status] ?? '#848e9c'}` }}
      title={o.error ?? undefined}
      data-testid="scheduled-card"
      data-status={o.status}
    >
      <div className="flex items-center gap-2">
        <span>
          <b>{base}</b>
          {quote ? `/${quote}` : ''}
        </span>
        <span className={o.side === 'SELL' ? 'text-down' : 'text-up'}>{t(o.side === 'SELL' ? 'scheduled.side.sell' : 'scheduled.side.buy')}</span>
        <span className="flex-1" />
        {o.status === 'pending' ? (
          <button type="button" data-testid="scheduled-cancel" onClick={() => void onCancel()} disabled={busy} className="text-muted hover:text-ink">
            {busy ? <Loader2 className="h-3 w-3 animate-spin" aria-hidden /> : armed ? t('scheduled.confirm.cancel') : <X className="h-3 w-3" aria-label={t('scheduled.confirm.cancel')} />}
          </button>
        ) : null}
      </div>
      <div className="flex flex-wrap items-center gap-x-2 text-muted">
        <span className="min-w-0 flex-1">{summaryText(o, tt)}</span>
        {time ? (
          <span className="flex items-center gap-1">
            <Clock className="h-3 w-3" aria-hidden />
            {clockText(o.executeAt)}
          </span>
        ) : (
          <span className="flex items-center gap-1">
            {o.triggerCondition === 'BELOW' ? <ArrowDown className="h-3 w-3" aria-hidden /> : <ArrowUp className="h-3 w-3" aria-hidden />}
            {triggerText(o, tt)}
          </span>
        )}
      </div>
      <div className="flex items-center gap-2 text-muted">
        <span className="flex-1">
          {time
            ? o.status === 'pending' && o.executeAt != null
              ? <Countdown target={o.executeAt} />
              : clockText(o.executedAt)
            : `${o.triggerCondition === 'BELOW' ? '<' : '>'} ${o.triggerPrice ?? '—'}`}
        </span>
        <span>{t(`scheduled.status.${o.status}`)}</span>
      </div>
    </div>
  );
}

export function ScheduledList() {
  const { t } = useTranslation();
  const { orders, loading, refresh, clearHistory } = useScheduledStore();
  const [tab, setTab] = useState<'pending' | 'history'>('pending');
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    const id = setInterval(() => setNow(Date.now()), 30000);
    return () => clearInterval(id);
  }, []);
  const hidden = pairFilter.isDelistedOrAbsent;
  const pending = orders.filter((o) => o.status === 'pending' && !hidden(o.symbol));
  const history = historyOf(orders, now, hidden);
  const list = tab === 'pending' ? pending : history;

  return (
    <div className="flex h-full min-h-0 flex-col text-xs" data-testid="scheduled-list">
      {/* The actions go on a second line when the panel is too narrow for one. */}
      <div className="flex flex-wrap items-center gap-1 whitespace-nowrap border-b border-line px-2 py-0.5">
        <span className="rounded bg-panel-alt px-1" data-testid="scheduled-count">{pending.length}</span>
        {(['pending', 'history'] as const).map((k) => (
          <button key={k} type="button" role="tab" aria-selected={tab === k} data-testid={`scheduled-tab-${k}`} className={`rounded px-2 py-0.5 ${tab === k ? 'bg-panel-alt text-ink' : 'text-muted'}`} onClick={() => setTab(k)}>
            {t(`scheduled.tabs.${k}`)}
          </button>
        ))}
        <span className="ml-auto flex flex-wrap justify-end gap-x-2">
          {history.length > 0 ? (
            <button type="button" onClick={() => void clearHistory()}>
              {t('scheduled.buttons.cleanHistory')}
            </button>
          ) : null}
          <button type="button" onClick={() => void refresh()}>
            {t('scheduled.buttons.refresh')}
          </button>
          <button type="button" onClick={() => usePreferencesStore.getState().setOrdersTab('schedule')}>
            {t('scheduled.buttons.new')}
          </button>
        </span>
      </div>
      <div className="flex min-h-0 flex-1 flex-col gap-1 overflow-auto p-2">
        {loading && list.length === 0
          ? Array.from({ length: 3 }, (_, i) => <div key={i} aria-label={t('scheduled.loading')} className="h-12 animate-pulse rounded bg-panel-alt" />)
          : list.length === 0
            ? <div className="p-4 text-center text-muted" data-testid="scheduled-empty">{t('scheduled.empty')}</div>
            : list.map((o) => <Card key={o.id} o={o} />)}
      </div>
    </div>
  );
}

export default ScheduledList;
