// About: product name, version and build time from the backend, identifier
// and links opened in the system browser.
import { useEffect, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { ExternalLink } from 'lucide-react';
import { invoke } from '../../../core/bridge/ipc';
import { Button } from '../controls';
import { LINKS, openExternal } from '../../../domain/settings/links';

interface AppVersionInfo {
  version: string;
  buildTime: number | null;
}

export function AboutSection() {
  const { t } = useTranslation();
  const [info, setInfo] = useState<AppVersionInfo | null>(null);
  useEffect(() => {
    let live = true;
    invoke<AppVersionInfo>('get_app_version').then(
      (v) => live && setInfo(v),
      () => live && setInfo(null),
    );
    return () => {
      live = false;
    };
  }, []);
  const build =
    info && typeof info.buildTime === 'number' && Number.isFinite(info.buildTime)
      ? new Date(info.buildTime).toLocaleString()
      : '—';
  const rows: Array<[string, string]> = [
    [t('settings.about.version'), info?.version || '—'],
    [t('settings.about.build'), build],
    [t('settings.about.identifier'), 'com.halvorix.app'],
  ];
  return (
    <div>
      <div className="mb-4 flex items-center gap-3">
        <div className="grid h-[44px] w-[44px] place-items-center rounded-lg bg-accent text-[20px] font-bold text-on-accent">H</div>
        <div>
          <div className="text-[16px] font-semibold text-ink">Halvorix</div>
          <div className="text-[11px] text-muted">{t('settings.about.subtitle')}</div>
        </div>
      </div>
      <dl className="mb-4 divide-y divide-line rounded border border-line" data-testid="about-rows">
        {rows.map(([k, v]) => (
          <div key={k} className="flex justify-between px-3 py-2 text-[12px]">
            <dt className="text-muted">{k}</dt>
            <dd className="num text-ink">{v}</dd>
          </div>
        ))}
      </dl>
      <div className="mb-4 flex gap-2">
        {(['docs', 'github', 'bug'] as const).map((k) => (
          <Button key={k} onClick={() => void openExternal(LINKS[k])}>
            <span className="inline-flex items-center gap-1.5">
              <ExternalLink className="h-3 w-3" />
              {t(`settings.about.${k}`)}
            </span>
          </Button>
        ))}
      </div>
      <p className="text-[11px] text-dim">{t('settings.about.legal')}</p>
    </div>
  );
}
