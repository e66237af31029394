// Appearance: theme cards with a live preview, language, density, chart
// style, market colours and the monospaced font. Theme, colours, density and
// chart style are previewed on the document over the stored look until the
// dialog closes; closing without saving shows the saved preferences again.
import { useEffect } from 'react';
import { useTranslation } from 'react-i18next';
import { Check } from 'lucide-react';
import type { SectionProps } from './sectionProps';
import { Choice, Row, SectionHeader, Switch } from '../controls';
import { BEAR_COLORS, BULL_COLORS, THEMES, type Theme } from '../../../core/theme/themes';
import { setLookPreview } from '../../../core/theme/applyPreferences';
import type { Preferences } from '../../../core/prefs/preferences';

function ThemeCard({ theme, chosen, onPick }: { theme: Theme; chosen: boolean; onPick: () => void }) {
  return (
    <button
      type="button"
      onClick={onPick}
      aria-pressed={chosen}
      data-testid={`theme-${theme.id}`}
      className={`rounded-md border p-1.5 text-left transition-colors ${chosen ? 'border-accent' : 'border-line hover:border-muted'}`}
    >
      <div className="flex h-[52px] gap-1 rounded p-1.5" style={{ background: theme.app }}>
        <div className="flex flex-1 flex-col justify-end gap-1 rounded p-1.5" style={{ background: theme.panel }}>
          <div className="h-[4px] w-[70%] rounded-sm" style={{ background: theme.up }} />
          <div className="h-[4px] w-[45%] rounded-sm" style={{ background: theme.down }} />
          <div className="h-[4px] w-[85%] rounded-sm" style={{ background: theme.accent }} />
        </div>
        <div className="flex w-[14px] flex-col gap-1">
          <div className="flex-1 rounded-sm" style={{ background: theme.card }} />
          <div className="h-[6px] rounded-sm" style={{ background: theme.muted }} />
          <div className="h-[6px] rounded-sm" style={{ background: theme.dim }} />
        </div>
      </div>
      <div className="mt-1.5 flex items-center justify-between">
        <span className="text-[12px] font-medium text-ink">{theme.name}</span>
        {chosen && <Check className="h-3 w-3 text-accent" />}
      </div>
      <div className="text-[10px] text-dim">{theme.concept}</div>
    </button>
  );
}

function Swatches<K extends string>({
  colors,
  value,
  prefix,
  onPick,
}: {
  colors: Record<K, string>;
  value: string;
  prefix: string;
  onPick: (k: K) => void;
}) {
  const { t } = useTranslation();
  return (
    <div className="flex gap-1.5">
      {(Object.keys(colors) as K[]).map((k) => (
        <button
          key={k}
          type="button"
          aria-pressed={value === k}
          title={t(`${prefix}${k}`)}
          aria-label={t(`${prefix}${k}`)}
          onClick={() => onPick(k)}
          className={`h-[22px] w-[22px] rounded-full border-2 ${value === k ? 'border-ink' : 'border-transparent'}`}
          style={{ background: colors[k] }}
        />
      ))}
    </div>
  );
}

export function AppearanceSection({ working, update }: SectionProps) {
  const { t } = useTranslation();
  const { theme, bullColor, bearColor, density, chartStyle } = working;

  // Live preview of what this section changes, over the stored look until
  // the dialog closes.
  useEffect(() => {
    setLookPreview({ theme, bullColor, bearColor, density, chartStyle });
  }, [theme, bullColor, bearColor, density, chartStyle]);

  return (
    <div>
      <SectionHeader title={t('settings.appearance.theme')} hint={t('settings.appearance.themeHint')} />
      <div className="grid grid-cols-4 gap-2">
        {THEMES.map((th) => (
          <ThemeCard key={th.id} theme={th} chosen={th.id === theme} onPick={() => update({ theme: th.id })} />
        ))}
      </div>
      <div className="mt-3">
        <Row label={t('settings.appearance.language')}>
          <Choice<Preferences['language']>
            label={t('settings.appearance.language')}
            testId="language-choice"
            value={working.language}
            onChange={(v) => update({ language: v })}
            options={[
              { value: 'es', label: t('settings.appearance.languageEs') },
              { value: 'en', label: t('settings.appearance.languageEn') },
            ]}
          />
        </Row>
        <Row label={t('settings.appearance.density')} hint={t('settings.appearance.densityHint')}>
          <Choice<Preferences['density']>
            label={t('settings.appearance.density')}
            value={density}
            onChange={(v) => update({ density: v })}
            options={(['compact', 'comfortable', 'spacious'] as const).map((d) => ({
              value: d,
              label: t(`settings.appearance.density_${d}`),
            }))}
          />
        </Row>
        <Row label={t('settings.appearance.chartStyle')} hint={t('settings.appearance.chartStyleHint')}>
          <Choice<Preferences['chartStyle']>
            label={t('settings.appearance.chartStyle')}
            value={chartStyle}
            onChange={(v) => update({ chartStyle: v })}
            options={(['classic', 'minimal', 'clean', 'contrast'] as const).map((c) => ({
              value: c,
              label: t(`settings.appearance.chart_${c}`),
            }))}
          />
        </Row>
        <Row label={t('settings.appearance.bullColor')} hint={t('settings.appearance.marketColorsHint')}>
          <Swatches
            colors={BULL_COLORS}
            value={bullColor}
            prefix="settings.appearance.bull_"
            onPick={(k) => update({ bullColor: k })}
          />
        </Row>
        <Row label={t('settings.appearance.bearColor')}>
          <Swatches
            colors={BEAR_COLORS}
            value={bearColor}
            prefix="settings.appearance.bear_"
            onPick={(k) => update({ bearColor: k })}
          />
        </Row>
        <Row
          label={t('settings.appearance.monoFont')}
          hint={`${t('settings.appearance.monoJetbrains')} · ${t('settings.appearance.monoSystem')}`}
        >
          <Switch
            label={t('settings.appearance.monoFont')}
            checked={working.monoFont === 'system'}
            onChange={(v) => update({ monoFont: v ? 'system' : 'jetbrains' })}
          />
        </Row>
      </div>
    </div>
  );
}
