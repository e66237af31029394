// Data: three cache sizes (through the working copy) and the clear and reset
// actions, which act at once and then reload the stores whose keys went.
import { useState } from 'react';
import { useTranslation } from 'react-i18next';
import { toast } from 'sonner';
import type { SectionProps } from './sectionProps';
import { Button, Choice, Row, SectionHeader } from '../controls';
import { clearMarkers, clearOrders, clearSymbols, resetEverything } from '../../../domain/settings/settingsActions';
import { preferencesOf, usePreferencesStore } from '../../../core/prefs/preferencesStore';
import { takeWorkingCopy } from '../../../domain/settings/settingsLogic';
import { errorText } from '../../../core/bridge/ipc';

export function DataSection({ working, update }: SectionProps) {
  const { t } = useTranslation();
  const [running, setRunning] = useState(false);
  const [confirmReset, setConfirmReset] = useState(false);

  const run = async (action: () => Promise<void>, doneKey: string) => {
    if (running) return;
    setRunning(true);
    try {
      await action();
      toast.success(t(doneKey));
    } catch (e) {
      toast.error(errorText(e));
    } finally {
      setConfirmReset(false);
      setRunning(false);
    }
  };

  return (
    <div>
      <SectionHeader title={t('settings.sections.data')} hint={t('settings.data.resetAllHint')} />
      <Row label={t('settings.data.klines')}>
        <Choice
          label={t('settings.data.klines')}
          value={working.klinesCacheSize}
          onChange={(v) => update({ klinesCacheSize: v })}
          options={[250, 500, 1000].map((n) => ({ value: n, label: t('settings.data.klinesOption', { count: n }) }))}
        />
      </Row>
      <Row label={t('settings.data.log')}>
        <Choice
          label={t('settings.data.log')}
          value={working.logSize}
          onChange={(v) => update({ logSize: v })}
          options={[200, 500, 1000].map((n) => ({ value: n, label: t('settings.data.logOption', { count: n }) }))}
        />
      </Row>
      <Row label={t('settings.data.fills')}>
        <Choice
          label={t('settings.data.fills')}
          value={working.fillsHistorySize}
          onChange={(v) => update({ fillsHistorySize: v })}
          options={[1000, 2000, 5000].map((n) => ({ value: n, label: t('settings.data.fillsOption', { count: n }) }))}
        />
      </Row>

      <div className="mt-3 border-t border-line pt-2">
        <Row label={t('settings.data.clearSymbols')} hint={t('settings.data.clearSymbolsHint')}>
          <Button disabled={running} testId="data-clear-symbols" onClick={() => void run(clearSymbols, 'settings.data.symbolsCleared')}>
            {t('settings.actions.clear')}
          </Button>
        </Row>
        <Row label={t('settings.data.clearOrders')} hint={t('settings.data.clearOrdersHint')}>
          <Button disabled={running} testId="data-clear-orders" onClick={() => void run(clearOrders, 'settings.data.ordersCleared')}>
            {t('settings.actions.clear')}
          </Button>
        </Row>
        <Row label={t('settings.data.clearMarkers')} hint={t('settings.data.clearMarkersHint')}>
          <Button disabled={running} testId="data-clear-markers" onClick={() => void run(clearMarkers, 'settings.data.markersCleared')}>
            {t('settings.actions.clear')}
          </Button>
        </Row>
      </div>

      <div className="mt-4 rounded border border-down/50 bg-down/10 p-3" data-testid="reset-all-box">
        <div className="text-[12px] font-semibold text-down">{t('settings.data.resetAll')}</div>
        <p className="mt-1 text-[11px] text-ink">{t('settings.data.resetAllHint')}</p>
        <div className="mt-2 flex items-center gap-2">
          {confirmReset ? (
            <>
              <span className="text-[11px] text-down">{t('settings.data.resetAllConfirm')}</span>
              <Button
                tone="danger"
                disabled={running}
                testId="data-reset-confirm"
                onClick={() =>
                  void run(async () => {
                    await resetEverything();
                    // The open dialog edits the fresh preferences from here on:
                    // its old copy would bring the reset settings back on Save.
                    update(takeWorkingCopy(preferencesOf(usePreferencesStore.getState())));
                  }, 'settings.data.resetDone')
                }
              >
                {t('settings.actions.confirm')}
              </Button>
              <Button disabled={running} onClick={() => setConfirmReset(false)}>
                {t('settings.actions.cancel2')}
              </Button>
            </>
          ) : (
            <Button tone="danger" disabled={running} testId="data-reset-all" onClick={() => setConfirmReset(true)}>
              {t('settings.data.resetAll')}
            </Button>
          )}
        </div>
      </div>
    </div>
  );
}
