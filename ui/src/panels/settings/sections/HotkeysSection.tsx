// Hotkeys: one row per action, grouped; Change listens for the next
// combination, which is checked before the working copy takes it.
import { useEffect, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { toast } from 'sonner';
import type { SectionProps } from './sectionProps';
import { Button, SectionHeader } from '../controls';
import { DEFAULT_HOTKEYS, comboFromEvent, displayCombo, hotkeysByGroup, type HotkeyGroup } from '../../../core/prefs/hotkeys';
import { captureKey } from '../../../domain/settings/settingsLogic';

const GROUPS: readonly HotkeyGroup[] = ['favorites', 'orders', 'chart', 'app'];

export function actionLabel(t: (k: string, o?: Record<string, unknown>) => string, id: string): string {
  const m = /^favorite(\d+)$/.exec(id);
  return m ? t('settings.hotkeys.favorites', { index: Number(m[1]) }) : t(`settings.hotkeys.${id}`);
}

export function HotkeysSection({ working, update }: SectionProps) {
  const { t } = useTranslation();
  const [listening, setListening] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const bindings = working.hotkeys;

  useEffect(() => {
    if (!listening) return;
    // Capture phase on the window: the press reaches nothing else, so Escape
    // ends the capture instead of closing the dialog.
    const onKey = (e: KeyboardEvent) => {
      e.preventDefault();
      e.stopImmediatePropagation();
      const outcome = captureKey(bindings, listening, comboFromEvent(e));
      switch (outcome.kind) {
        case 'listen':
          return;
        case 'cancel':
          setListening(null);
          return;
        case 'invalid':
          setError(t('settings.hotkeys.invalid'));
          return;
        case 'duplicate':
          setError(t('settings.hotkeys.duplicate', { action: actionLabel(t, outcome.actionId) }));
          return;
        case 'accept':
          update({ hotkeys: { ...bindings, [listening]: outcome.combo } });
          setListening(null);
          setError(null);
      }
    };
    window.addEventListener('keydown', onKey, true);
    return () => window.removeEventListener('keydown', onKey, true);
  }, [listening, bindings, update, t]);

  return (
    <div>
      <SectionHeader
        title={t('settings.sections.hotkeys')}
        hint={t('settings.hotkeys.hint')}
        actions={
          <Button
            onClick={() => {
              setListening(null);
              update({ hotkeys: { ...DEFAULT_HOTKEYS } });
              toast.success(t('settings.hotkeys.restored'));
            }}
          >
            {t('settings.actions.restore')}
          </Button>
        }
      />
      {error && (
        <p role="alert" className="mb-2 rounded border border-warn/40 bg-warn/10 px-2 py-1 text-[11px] text-warn" data-testid="hotkey-error">
          {error}
        </p>
      )}
      {GROUPS.map((g) => (
        <section key={g} className="mb-3">
          <h4 className="mb-1 text-[10px] font-semibold uppercase tracking-wide text-dim">{t(`settings.hotkeys.groups.${g}`)}</h4>
          {hotkeysByGroup(g).map((h) => {
            const combo = bindings[h.id] ?? '';
            const isListening = listening === h.id;
            return (
              <div key={h.id} className="list-row flex items-center gap-3 border-b border-line/60" data-testid={`hotkey-row-${h.id}`}>
                <span className="flex-1 text-[12px] text-ink">{actionLabel(t, h.id)}</span>
                <kbd
                  className={`num min-w-[96px] rounded border px-2 py-0.5 text-center text-[11px] ${
                    isListening ? 'border-accent text-accent' : combo ? 'border-line text-ink' : 'border-line text-dim'
                  }`}
                >
                  {isListening ? t('settings.hotkeys.listening') : combo ? displayCombo(combo) : t('settings.hotkeys.unassigned')}
                </kbd>
                <Button
                  testId={`hotkey-change-${h.id}`}
                  onClick={() => {
                    setError(null);
                    setListening(isListening ? null : h.id);
                  }}
                >
                  {isListening ? t('settings.actions.cancelCapture') : t('settings.actions.change')}
                </Button>
                <Button
                  disabled={!combo}
                  onClick={() => {
                    update({ hotkeys: { ...bindings, [h.id]: '' } });
                    if (isListening) setListening(null);
                  }}
                >
                  {t('settings.actions.clear')}
                </Button>
              </div>
            );
          })}
        </section>
      ))}
    </div>
  );
}
