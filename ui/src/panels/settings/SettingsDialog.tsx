// The modal settings dialog: navigation, the open section and a footer with
// Save and Cancel. Preference sections edit a working copy taken when the
// dialog opens; only Save writes it onto the preferences. A previewed look
// lies over the stored one until the dialog closes in any way.
import { useCallback, useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { useShallow } from 'zustand/react/shallow';
import { toast } from 'sonner';
import { X } from 'lucide-react';
import { SETTINGS_SECTIONS, useUiStore, type SettingsSection } from '../../core/window/uiStore';
import { preferencesOf, usePreferencesStore } from '../../core/prefs/preferencesStore';
import { setLookPreview } from '../../core/theme/applyPreferences';
import { t as tNow } from '../../core/i18n';
import type { Preferences } from '../../core/prefs/preferences';
import { RESETTABLE_SECTIONS, isDirty, resetSection, settingsPatch, takeWorkingCopy } from '../../domain/settings/settingsLogic';
import { Button } from './controls';
import { TradingSection } from './sections/TradingSection';
import { AppearanceSection } from './sections/AppearanceSection';
import { SoundsSection } from './sections/SoundsSection';
import { HotkeysSection } from './sections/HotkeysSection';
import { AboutSection } from './sections/AboutSection';
import { ApiKeysSection } from './sections/ApiKeysSection';
import { PaperSection } from './sections/PaperSection';
import { DataSection } from './sections/DataSection';
import type { SectionProps } from './sections/sectionProps';

function SectionBody({ section, ...props }: SectionProps & { section: SettingsSection }) {
  switch (section) {
    case 'apiKeys':
      return <ApiKeysSection />;
    case 'trading':
      return <TradingSection {...props} />;
    case 'appearance':
      return <AppearanceSection {...props} />;
    case 'sounds':
      return <SoundsSection {...props} />;
    case 'paper':
      return <PaperSection {...props} />;
    case 'hotkeys':
      return <HotkeysSection {...props} />;
    case 'data':
      return <DataSection {...props} />;
    case 'about':
      return <AboutSection />;
  }
}

function OpenDialog() {
  const { t } = useTranslation();
  const section = useUiStore((s) => s.settingsSection);
  const setSection = useUiStore((s) => s.setSettingsSection);
  const closeSettings = useUiStore((s) => s.closeSettings);
  const prefs = usePreferencesStore(useShallow((s) => preferencesOf(s)));
  const [working, setWorking] = useState<Preferences>(() => takeWorkingCopy(preferencesOf(usePreferencesStore.getState())));
  // Bumped by "reset section": the section's fields are drawn anew from the
  // working copy, so none keeps showing what was typed before the reset.
  const [resets, setResets] = useState(0);
  const dirty = isDirty(working, prefs);
  const dirtyRef = useRef(dirty);
  dirtyRef.current = dirty;

  const update = useCallback((patch: Partial<Preferences>) => setWorking((w) => ({ ...w, ...patch })), []);

  // The closing toasts are written once the saved preferences are back on the
  // document, in the language they hold (a save may have just switched it;
  // the view's own lookup still answers in the language of its last render).
  const close = useCallback(() => {
    const discarded = dirtyRef.current;
    closeSettings();
    setLookPreview(null);
    if (discarded) toast(tNow('settings.toasts.discarded'));
  }, [closeSettings]);

  const save = () => {
    usePreferencesStore.getState().applySettings(settingsPatch(working));
    closeSettings();
    setLookPreview(null);
    toast.success(tNow('settings.toasts.saved'));
  };

  // However the dialog goes away, its preview goes with it.
  useEffect(() => () => setLookPreview(null), []);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape' && !e.defaultPrevented) {
        e.preventDefault();
        close();
      }
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [close]);

  return (
    <div className="modal-scrim" onMouseDown={(e) => e.target === e.currentTarget && close()} data-testid="settings-dialog">
      <div
        role="dialog"
        aria-modal="true"
        aria-label={t('settings.title')}
        className="flex h-[min(640px,88vh)] w-[min(900px,94vw)] flex-col overflow-hidden rounded-lg border border-line bg-panel shadow-[var(--shadow-float)]"
      >
        <header className="flex items-center justify-between border-b border-line px-4 py-2.5">
          <div>
            <h2 className="modal-title font-semibold text-ink">{t('settings.title')}</h2>
            <p className="text-[11px] text-muted">{t('settings.subtitle')}</p>
          </div>
          <button
            type="button"
            className="icon-button"
            aria-label={t('settings.close')}
            title={t('settings.close')}
            onClick={close}
            data-testid="settings-close"
          >
            <X />
          </button>
        </header>
        <div className="flex min-h-0 flex-1">
          <nav className="w-[172px] shrink-0 border-r border-line bg-panel-alt p-2" aria-label={t('settings.title')}>
            {SETTINGS_SECTIONS.map((id) => (
              <button
                key={id}
                type="button"
                data-testid={`settings-nav-${id}`}
                aria-current={id === section ? 'page' : undefined}
                onClick={() => setSection(id)}
                className={`mb-0.5 block h-[28px] w-full rounded px-2.5 text-left text-[12px] transition-colors ${
                  id === section ? 'bg-panel-hover font-medium text-ink shadow-[inset_2px_0_0_var(--accent)]' : 'text-muted hover:bg-panel-hover hover:text-ink'
                }`}
              >
                {t(`settings.sections.${id}`)}
              </button>
            ))}
          </nav>
          <div className="min-w-0 flex-1 overflow-y-auto px-5 py-4" data-testid={`settings-section-${section}`}>
            <SectionBody key={resets} section={section} working={working} update={update} />
            {RESETTABLE_SECTIONS.includes(section) && (
              <div className="mt-5 border-t border-line pt-3">
                <Button
                  testId="settings-reset-section"
                  onClick={() => {
                    setWorking((w) => resetSection(w, section));
                    setResets((n) => n + 1);
                  }}
                >
                  {t('settings.actions.resetSection')}
                </Button>
              </div>
            )}
          </div>
        </div>
        <footer className="flex items-center justify-between border-t border-line px-4 py-2.5">
          <span className={`text-[11px] ${dirty ? 'text-accent' : 'text-muted'}`} data-testid="settings-footer-text">
            {dirty ? t('settings.unsaved') : t('settings.subtitle')}
          </span>
          <div className="flex gap-2">
            <Button onClick={close} testId="settings-cancel">
              {t('settings.actions.cancel')}
            </Button>
            <Button tone="primary" disabled={!dirty} onClick={save} testId="settings-save">
              {t('settings.actions.save')}
            </Button>
          </div>
        </footer>
      </div>
    </div>
  );
}

export function SettingsDialog() {
  const open = useUiStore((s) => s.settingsOpen);
  // Mounting anew on every opening takes a fresh working copy.
  return open ? <OpenDialog /> : null;
}

export default SettingsDialog;
