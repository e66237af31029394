// The window's own title bar: drag regions, double-click to maximise, stream
// status, badges, alerts, settings and the three window buttons.
import { Minus, Settings, Square, Copy, X, KeyRound, TriangleAlert } from 'lucide-react';
import { useEffect, useState, type MouseEvent } from 'react';
import { useTranslation } from 'react-i18next';
import { AlertsBell } from '../panels/alerts/AlertsBell';
import { useLogStore } from '../domain/logs/logStore';
import { usePreferencesStore } from '../core/prefs/preferencesStore';
import { Tooltip } from '../core/components/Tooltip';
import { useStatusSources } from '../core/window/statusSources';
import { useUiStore } from '../core/window/uiStore';
import { windowApi } from '../core/window/windowApi';

const KNOWN_STATUS = ['connected', 'reconnecting', 'disconnected', 'invalid_credentials', 'no_credentials'];

export function statusKey(status: string): string {
  return KNOWN_STATUS.includes(status) ? status : 'unknown';
}

const capitalise = (s: string) => (s ? s[0]!.toUpperCase() + s.slice(1) : s);

function StreamStatus() {
  const { t } = useTranslation();
  const status = statusKey(useStatusSources((s) => s.publicStatus));
  const text = capitalise(t(`toolbar.ws.status.${status}`));
  const label = `${t('toolbar.ws.tooltip')}: ${text}`;
  return (
    <Tooltip content={label}>
      <span className="ws-status" data-status={status} aria-label={label} data-testid="ws-status">
        <span className="ws-dot" aria-hidden />
        <span>{text}</span>
      </span>
    </Tooltip>
  );
}

function ApiKeyAlert() {
  const { t } = useTranslation();
  const invalid = useStatusSources((s) => s.privateStatus === 'invalid_credentials');
  const openSettings = useUiStore((s) => s.openSettings);
  if (!invalid) return null;
  return (
    <Tooltip content={t('apiKeyAlert.tooltip')}>
      <button type="button" className="badge badge-down" onClick={() => openSettings('apiKeys')}>
        <KeyRound className="titlebar-icon-sm" aria-hidden />
        {t('apiKeyAlert.badge')}
      </button>
    </Tooltip>
  );
}

function DelistedBadge() {
  const { t } = useTranslation();
  const count = useStatusSources((s) => s.delistedRecent);
  const acknowledge = useStatusSources((s) => s.acknowledgeDelisted);
  if (count <= 0) return null;
  const onClick = () => {
    useLogStore.getState().focusOn('warn', 'system');
    useUiStore.getState().openLog();
    acknowledge();
  };
  return (
    <Tooltip content={t('delisted.badge.tooltip', { count })}>
      <button type="button" className="badge badge-warn" onClick={onClick} data-testid="delisted-badge">
        <TriangleAlert className="titlebar-icon-sm" aria-hidden />
        <span className="tabular">{count}</span>
      </button>
    </Tooltip>
  );
}

function WindowButtons() {
  const { t } = useTranslation();
  const [maximized, setMaximized] = useState(false);
  useEffect(() => {
    let live = true;
    const read = () => void windowApi.isMaximized().then((m) => live && setMaximized(m));
    read();
    const off = windowApi.onResized(read);
    return () => {
      live = false;
      off();
    };
  }, []);
  const maxLabel = t(maximized ? 'toolbar.window.restore' : 'toolbar.window.maximize');
  return (
    <div className="window-buttons" onDoubleClick={(e) => e.stopPropagation()}>
      <button type="button" className="window-button" aria-label={t('toolbar.window.minimize')} title={t('toolbar.window.minimize')} onClick={() => void windowApi.minimize()}>
        <Minus aria-hidden />
      </button>
      <button type="button" className="window-button" aria-label={maxLabel} title={maxLabel} onClick={() => void windowApi.toggleMaximize()}>
        {maximized ? <Copy aria-hidden /> : <Square aria-hidden />}
      </button>
      <button type="button" className="window-button window-close" aria-label={t('toolbar.window.close')} title={t('toolbar.window.close')} onClick={() => void windowApi.close()}>
        <X aria-hidden />
      </button>
    </div>
  );
}

const INTERACTIVE = 'button, a, input, select, textarea, [role="button"], [data-no-drag]';

export function TitleBar() {
  const { t } = useTranslation();
  const paper = usePreferencesStore((s) => s.paperTrading);
  const openSettings = useUiStore((s) => s.openSettings);

  // Pressing on an empty area moves the window; a double click anywhere
  // toggles maximise.
  const onMouseDown = (e: MouseEvent) => {
    if (e.button !== 0 || e.detail > 1) return;
    if ((e.target as Element).closest(INTERACTIVE)) return;
    void windowApi.startDragging();
  };

  return (
    <header className="titlebar" data-drag-region onMouseDown={onMouseDown} onDoubleClick={() => void windowApi.toggleMaximize()} data-testid="titlebar">
      <div className="titlebar-left" data-drag-region>
        <span className="logo-mark" aria-hidden>
          H
        </span>
        <span className="logo-text">{t('app.title')}</span>
        {paper && (
          <Tooltip content={t('order.warnings.paperMode')}>
            <span className="badge badge-warn paper-badge" aria-label={`${t('toolbar.paperTitle')}: ${t('order.warnings.paperMode')}`} data-testid="paper-badge">
              {t('toolbar.paper')}
            </span>
          </Tooltip>
        )}
      </div>
      <div className="titlebar-space" data-drag-region />
      <div className="titlebar-right">
        <StreamStatus />
        <ApiKeyAlert />
        <span className="titlebar-divider" aria-hidden />
        <DelistedBadge />
        <AlertsBell />
        <Tooltip content={t('toolbar.settings.tooltip')}>
          <button type="button" className="titlebar-button" aria-label={t('toolbar.settings.tooltip')} onClick={() => openSettings()} data-testid="settings-button">
            <Settings className="titlebar-icon" strokeWidth={1.75} aria-hidden />
          </button>
        </Tooltip>
        <span className="titlebar-divider" aria-hidden />
        <WindowButtons />
      </div>
    </header>
  );
}
