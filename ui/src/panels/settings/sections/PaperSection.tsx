// Paper trading: the mode switch (through the working copy), the simulated
// balance figures, the initial balance, reset and top-up (at once).
import { useEffect, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { toast } from 'sonner';
import type { SectionProps } from './sectionProps';
import { usePreferencesStore } from '../../../core/prefs/preferencesStore';
import { Button, Row, SectionHeader, Switch, inputClass } from '../controls';
import {
  formatPaperAmount,
  initialBalanceFromField,
  initialChangeNeedsConfirm,
  openPaperPositions,
} from '../../../domain/settings/settingsLogic';
import { addPaperTopUp, changePaperInitialBalance, resetPaperAccount, PAPER_TOP_UP } from '../../../domain/settings/settingsActions';
import { errorText } from '../../../core/bridge/ipc';

type Pending = null | 'initial' | 'reset';

export function PaperSection({ working, update }: SectionProps) {
  const { t } = useTranslation();
  const savedMode = usePreferencesStore((s) => s.paperTrading);
  const initial = usePreferencesStore((s) => s.paperInitialBalance);
  const balances = usePreferencesStore((s) => s.paperBalances);
  const [field, setField] = useState(String(initial));
  const [confirm, setConfirm] = useState<Pending>(null);
  const [running, setRunning] = useState(false);

  useEffect(() => setField(String(initial)), [initial]);

  const value = initialBalanceFromField(field);
  const differs = value !== initial;
  const needsConfirm = initialChangeNeedsConfirm(balances);

  const run = async (action: () => Promise<void>) => {
    setRunning(true);
    try {
      await action();
    } catch (e) {
      toast.error(errorText(e));
    } finally {
      setConfirm(null);
      setRunning(false);
    }
  };

  const changeInitial = () =>
    run(async () => {
      const amount = await changePaperInitialBalance(Number(field.trim() === '' ? 10 : field.replace(',', '.')));
      toast.success(t('settings.paper.toasts.resetDone', { amount: formatPaperAmount(amount) }));
    });
  const reset = () =>
    run(async () => {
      await resetPaperAccount();
      toast.success(
        t('settings.paper.toasts.resetDone', { amount: formatPaperAmount(usePreferencesStore.getState().paperInitialBalance) }),
      );
    });
  const add = () =>
    run(async () => {
      await addPaperTopUp();
      toast.success(t('settings.paper.toasts.balanceAdded', { amount: formatPaperAmount(PAPER_TOP_UP) }));
    });

  return (
    <div>
      <SectionHeader title={t('settings.sections.paper')} />
      <div className="mb-3 rounded border border-line bg-panel-alt p-3">
        <div className="flex items-center justify-between">
          <div className="flex items-center gap-2">
            <span className="text-[13px] font-semibold text-ink">{t('settings.paper.title')}</span>
            <span className={`badge ${savedMode ? 'badge-warn' : ''}`} data-testid="paper-badge">
              {savedMode ? t('settings.paper.active') : t('settings.paper.inactive')}
            </span>
          </div>
          <Switch
            testId="paper-switch"
            label={t('settings.paper.title')}
            checked={working.paperTrading}
            onChange={(v) => update({ paperTrading: v })}
          />
        </div>
        <p className="mt-1 text-[11px] text-muted">{t('settings.paper.description')}</p>
        {working.paperTrading !== savedMode && (
          <p className="mt-1 text-[11px] text-accent" data-testid="paper-pending">
            {t('settings.paper.pendingSave')}
          </p>
        )}
        <p className="mt-2 text-[11px] text-warn">
          {t('settings.paper.badge')} · {t('settings.paper.warning')}
        </p>
      </div>

      <Row label={t('settings.paper.currentBalance')}>
        <span className="num text-[12px] text-ink" data-testid="paper-balance">
          {formatPaperAmount(balances.USDT?.free ?? 0)} USDT
        </span>
      </Row>
      <Row label={t('settings.paper.openPositions')}>
        <span className="num text-[12px] text-ink">{openPaperPositions(balances)}</span>
      </Row>

      <div className="py-2">
        <label className="mb-1 block text-[12px] text-ink" htmlFor="paper-initial">
          {t('settings.paper.initialBalance.label')}
        </label>
        <div className="flex items-center gap-2">
          <input
            id="paper-initial"
            data-testid="paper-initial"
            className={`${inputClass} w-[140px] text-right`}
            type="number"
            min={10}
            max={1000000}
            step={100}
            value={field}
            onChange={(e) => setField(e.currentTarget.value)}
          />
          {confirm === 'initial' ? (
            <>
              <Button tone="primary" disabled={running} onClick={() => void changeInitial()} testId="paper-initial-confirm">
                {t('settings.actions.confirm')}
              </Button>
              <Button onClick={() => setConfirm(null)}>{t('settings.actions.cancel2')}</Button>
            </>
          ) : (
            <Button
              testId="paper-initial-save"
              disabled={!differs || running}
              onClick={() => (needsConfirm ? setConfirm('initial') : void changeInitial())}
            >
              {t('settings.actions.save')}
            </Button>
          )}
        </div>
        <p className={`mt-1 text-[11px] ${differs && needsConfirm ? 'text-warn' : 'text-dim'}`} data-testid="paper-initial-help">
          {differs && needsConfirm ? t('settings.paper.confirmChangeWithOps') : t('settings.paper.initialBalance.help')}
        </p>
      </div>

      <Row label={t('settings.paper.resetBalance')} hint={t('settings.paper.resetHint')}>
        {confirm === 'reset' ? (
          <>
            <span className="max-w-[220px] text-[11px] text-warn">{t('settings.paper.confirmReset')}</span>
            <Button tone="danger" disabled={running} onClick={() => void reset()} testId="paper-reset-confirm">
              {t('settings.actions.confirm')}
            </Button>
            <Button onClick={() => setConfirm(null)}>{t('settings.actions.cancel2')}</Button>
          </>
        ) : (
          <Button disabled={running} onClick={() => setConfirm('reset')} testId="paper-reset">
            {t('settings.actions.reset')}
          </Button>
        )}
      </Row>
      <Row label={t('settings.paper.addBalance')} hint={t('settings.paper.addHint')}>
        <Button disabled={running} onClick={() => void add()} testId="paper-add">
          +{formatPaperAmount(PAPER_TOP_UP)}
        </Button>
      </Row>
    </div>
  );
}
