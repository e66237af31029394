// Sounds and native notifications: master switches, one row per category with
// volume, switch and a test that plays the category at the slider's value.
import { useTranslation } from 'react-i18next';
import type { SectionProps } from './sectionProps';
import { Button, Row, SectionHeader, Switch } from '../controls';
import { CUES, playTones, type CueCategory } from '../../../domain/notify/sounds';
import type { Preferences } from '../../../core/prefs/preferences';

const CATEGORIES: ReadonlyArray<{ id: CueCategory; on: keyof Preferences; volume: keyof Preferences; notify: keyof Preferences }> = [
  { id: 'fills', on: 'soundFills', volume: 'volumeFills', notify: 'notifyFills' },
  { id: 'scheduled', on: 'soundScheduled', volume: 'volumeScheduled', notify: 'notifyScheduled' },
  { id: 'alerts', on: 'soundAlerts', volume: 'volumeAlerts', notify: 'notifyAlerts' },
];

export function SoundsSection({ working, update }: SectionProps) {
  const { t } = useTranslation();
  const master = working.soundEnabled;
  return (
    <div>
      <SectionHeader
        title={t('settings.sections.sounds')}
        hint={master ? t('settings.sounds.enabledHint') : t('settings.sounds.enabled')}
        actions={
          <Switch label={t('settings.sounds.enabled')} checked={master} onChange={(v) => update({ soundEnabled: v })} />
        }
      />
      {CATEGORIES.map((c) => {
        const on = working[c.on] as boolean;
        const volume = working[c.volume] as number;
        return (
          <Row key={c.id} label={t(`settings.sounds.${c.id}`)} disabled={!master}>
            <input
              type="range"
              min={0}
              max={100}
              step={5}
              value={volume}
              disabled={!master || !on}
              aria-label={`${t(`settings.sounds.${c.id}`)} · ${t('settings.sounds.volume')}`}
              onChange={(e) => update({ [c.volume]: Number(e.currentTarget.value) } as Partial<Preferences>)}
              className="w-[120px] accent-[var(--accent)]"
            />
            <span className="num w-[28px] text-right text-[11px] text-muted">{volume}</span>
            <Switch
              label={t(`settings.sounds.${c.id}`)}
              checked={on}
              disabled={!master}
              onChange={(v) => update({ [c.on]: v } as Partial<Preferences>)}
            />
            <Button disabled={!master || !on} onClick={() => playTones([...CUES[c.id]], volume / 100)}>
              {t('settings.actions.test')}
            </Button>
          </Row>
        );
      })}
      <div className="mt-4">
        <SectionHeader
          title={t('settings.sounds.notifications')}
          hint={t('settings.sounds.notificationsHint')}
          actions={
            <Switch
              label={t('notifications.native.toggle')}
              checked={working.nativeNotifications}
              onChange={(v) => update({ nativeNotifications: v })}
            />
          }
        />
        {CATEGORIES.map((c) => (
          <Row key={c.id} label={t(`notifications.${c.id}`)} disabled={!working.nativeNotifications}>
            <Switch
              label={t(`notifications.${c.id}`)}
              checked={working[c.notify] as boolean}
              disabled={!working.nativeNotifications}
              onChange={(v) => update({ [c.notify]: v } as Partial<Preferences>)}
            />
          </Row>
        ))}
      </div>
    </div>
  );
}
