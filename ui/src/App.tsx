// The application root: title bar, favourites bar, the three columns with the
// log panel at the right, the settings dialog and the toasts.
import { useEffect } from 'react';
import { I18nextProvider } from 'react-i18next';
import { Toaster } from 'sonner';
import { CrossingBanner } from './chart/CrossingBanner';
import { FavoritesBar } from './favorites/FavoritesBar';
import { installHotkeyListener } from './hotkeys/hotkeyListener';
import { i18n } from './i18n';
import { LogPanel } from './logs/LogPanel';
import { SettingsDialog } from './settings/SettingsDialog';
import { MainLayout } from './shell/MainLayout';
import { startInterface } from './shell/startup';
import { TitleBar } from './shell/TitleBar';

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
        <Toaster position="bottom-right" theme="dark" toastOptions={{ className: 'toast' }} />
      </div>
    </I18nextProvider>
  );
}
