import { setLanguage } from '../i18n';
import type { Preferences } from '../settings/preferences';
import { applyChartStyle, applyDensity, applyMarketColors, applyMonoFont, applyTheme } from './themes';

/** Writes a preferences record onto the document root and switches the language. */
export function applyPreferencesToDocument(p: Preferences, root: HTMLElement = document.documentElement): void {
  applyTheme(p.theme, root);
  applyMarketColors(p.bullColor, p.bearColor, root);
  applyDensity(p.density, root);
  applyChartStyle(p.chartStyle, root);
  applyMonoFont(p.monoFont, root);
  setLanguage(p.language);
}
