// Trading preferences: buy presets, book depth, default interval, trades kept
// per pair and the buy block without balance.
import { useTranslation } from 'react-i18next';
import { INTERVALS } from '../../../domain/market/intervals';
import type { SectionProps } from './sectionProps';
import { Choice, Row, SectionHeader, Switch, inputClass } from '../controls';
import { presetFromInput } from '../../../domain/settings/settingsLogic';

export function TradingSection({ working, update }: SectionProps) {
  const { t } = useTranslation();
  const invalid = working.buyPresets.some((p) => !(p > 0));
  return (
    <div>
      <SectionHeader title={t('settings.sections.trading')} />
      <Row
        label={t('settings.trading.presets')}
        hint={
          <span className={invalid ? 'text-warn' : undefined} data-testid="presets-hint">
            {invalid ? t('settings.trading.invalidPresets') : t('settings.trading.presetsHint')}
          </span>
        }
      >
        <div className="flex gap-1.5">
          {working.buyPresets.map((p, i) => (
            <input
              key={i}
              type="number"
              min={1}
              inputMode="decimal"
              aria-label={t('settings.trading.presetLabel', { index: i + 1 })}
              data-testid={`preset-${i}`}
              className={`${inputClass} w-[64px] text-right`}
              defaultValue={p > 0 ? String(p) : ''}
              onChange={(e) => {
                const next = [...working.buyPresets];
                next[i] = presetFromInput(e.currentTarget.value);
                update({ buyPresets: next });
              }}
            />
          ))}
        </div>
      </Row>
      <Row label={t('settings.trading.orderbookLevels')} hint={t('settings.trading.levelsHint')}>
        <Choice
          label={t('settings.trading.orderbookLevels')}
          value={working.orderbookLevels}
          onChange={(v) => update({ orderbookLevels: v })}
          options={[15, 20, 30, 50, 100].map((n) => ({ value: n, label: t('settings.trading.levelsOption', { count: n }) }))}
        />
      </Row>
      <Row label={t('settings.trading.defaultInterval')}>
        <select
          className={`${inputClass} w-[90px]`}
          aria-label={t('settings.trading.defaultInterval')}
          value={working.defaultInterval}
          onChange={(e) => update({ defaultInterval: e.currentTarget.value })}
        >
          {INTERVALS.map((i) => (
            <option key={i.ws} value={i.ws}>
              {i.label}
            </option>
          ))}
        </select>
      </Row>
      <Row label={t('settings.trading.tradesHistory')}>
        <Choice
          label={t('settings.trading.tradesHistory')}
          value={working.tradesHistorySize}
          onChange={(v) => update({ tradesHistorySize: v })}
          options={[50, 100, 500].map((n) => ({ value: n, label: t('settings.trading.tradesOption', { count: n }) }))}
        />
      </Row>
      <Row label={t('settings.trading.blockBuy')} hint={t('settings.trading.blockBuyHint')}>
        <Switch
          label={t('settings.trading.blockBuy')}
          checked={working.blockBuyWithoutBalance}
          onChange={(v) => update({ blockBuyWithoutBalance: v })}
        />
      </Row>
    </div>
  );
}
