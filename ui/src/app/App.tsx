// The application root: title bar, favourites bar, the three columns with the
// log panel at the right, the settings dialog and the toasts.
import { useEffect, useState, type CSSProperties } from 'react';
import { I18nextProvider } from 'react-i18next';
import { Toaster } from 'sonner';
import { CrossingBanner } from '../panels/chart/CrossingBanner';
import { FavoritesBar } from '../panels/favorites/FavoritesBar';
import { installHotkeyListener } from './hotkeys/hotkeyListener';
import { i18n } from '../core/i18n';
import { LogPanel } from '../panels/logs/LogPanel';
import { SettingsDialog } from '../panels/settings/SettingsDialog';
import { MainLayout } from './MainLayout';
import { startInterface } from './startup';
import { TitleBar } from './TitleBar';
import { usePreferencesStore } from '../core/prefs/preferencesStore';
import { themeById } from '../core/theme/themes';

/**
 * Toasts at the bottom right of the order-book column, as wide as it (at
 * least 260 px): in the window's corner they covered the order form's
 * balance and fee lines. They take the theme's colours.
 */
function ToastArea() {
  const light = usePreferencesStore((s) => themeById(s.theme).mode === 'light');
  const [place, setPlace] = useState<{ right: number; width: number } | null>(null);
  useEffect(() => {
    const column = document.querySelector('[data-testid=col-book]');
    if (!column) return;
    const measure = () => {
      const r = column.getBoundingClientRect();
      setPlace({ right: Math.round(window.innerWidth - r.right + 6), width: Math.round(Math.max(260, r.width - 12)) });
    };
    measure();
    // The column can move without changing its size (the log panel opening
    // while it is at its floor): every column of the row is watched.
    const ro = typeof ResizeObserver !== 'undefined' ? new ResizeObserver(measure) : null;
    for (const c of column.parentElement?.children ?? []) ro?.observe(c);
    window.addEventListener('resize', measure);
    return () => {
      ro?.disconnect();
      window.removeEventListener('resize', measure);
    };
  }, []);
  return (
    <Toaster
      position="bottom-right"
      theme={light ? 'light' : 'dark'}
      offset={place ? { right: place.right, bottom: 12 } : undefined}
      style={place ? ({ '--width': `${place.width}px` } as CSSProperties) : undefined}
      toastOptions={{ className: 'toast' }}
    />
  );
}

export default function App() {
  useEffect(() => {
    let live = true;
    void startInterface([{ name: 'hotkeys', run: installHotkeyListener }]).finally(() => {
      // Automated checks wait for this before reading the page.
      if (live) document.body.dataset.ready = '1';
    });
    return () => {
      live = false;
    };
  }, []);

  return (
    <I18nextProvider i18n={i18n}>
      <div className="app-root">
        <TitleBar />
        <FavoritesBar />
        <div className="main-area">
          <MainLayout />
          <LogPanel />
          <CrossingBanner />
        </div>
        <SettingsDialog />
        <ToastArea />
      </div>
    </I18nextProvider>
  );
}
