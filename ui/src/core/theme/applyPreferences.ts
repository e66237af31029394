import { setLanguage } from '../i18n';
import type { Preferences } from '../prefs/preferences';
import { applyChartStyle, applyDensity, applyMarketColors, applyMonoFont, applyTheme } from './themes';

/** The look a settings dialog previews before it is saved. */
export type LookPreview = Partial<Pick<Preferences, 'theme' | 'bullColor' | 'bearColor' | 'density' | 'chartStyle'>>;

// The stored look last written, and the preview shown over it. A preview is
// a layer: re-applying the stored preferences (any other preference change)
// keeps it, and only clearing it brings the stored look back.
let shown: { p: Preferences; root: HTMLElement } | null = null;
let preview: LookPreview | null = null;

function write(p: Preferences, root: HTMLElement): void {
  const look = preview ? { ...p, ...preview } : p;
  applyTheme(look.theme, root);
  applyMarketColors(look.bullColor, look.bearColor, root);
  applyDensity(look.density, root);
  applyChartStyle(look.chartStyle, root);
  applyMonoFont(p.monoFont, root);
  setLanguage(p.language);
}

/** Writes a preferences record onto the document root (under any preview) and switches the language. */
export function applyPreferencesToDocument(p: Preferences, root: HTMLElement = document.documentElement): void {
  shown = { p, root };
  write(p, root);
}

/** Shows `layer` over the stored look until it is cleared (null). */
export function setLookPreview(layer: LookPreview | null): void {
  preview = layer;
  if (shown) write(shown.p, shown.root);
  else if (layer) {
    if (layer.theme !== undefined) applyTheme(layer.theme);
    if (layer.bullColor !== undefined && layer.bearColor !== undefined) applyMarketColors(layer.bullColor, layer.bearColor);
    if (layer.density !== undefined) applyDensity(layer.density);
    if (layer.chartStyle !== undefined) applyChartStyle(layer.chartStyle);
  }
}
