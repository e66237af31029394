// Colour arithmetic for readable text and market colours (WCAG 2 contrast).

type Rgb = [number, number, number];

/** #rrggbb (either case) or rgb()/rgba() with comma-separated channels; else black. */
export function parseColor(text: string): Rgb {
  const s = String(text ?? '').trim();
  const hex = /^#([0-9a-f]{6})$/i.exec(s);
  if (hex) {
    const n = parseInt(hex[1]!, 16);
    return [(n >> 16) & 255, (n >> 8) & 255, n & 255];
  }
  const fn = /^rgba?\(\s*([^)]*)\)$/i.exec(s);
  if (fn) {
    const parts = fn[1]!.split(',').map((p) => Number(p.trim()));
    if (parts.length >= 3 && parts.slice(0, 3).every((c) => Number.isFinite(c))) {
      return [parts[0]!, parts[1]!, parts[2]!].map((c) => Math.min(255, Math.max(0, c))) as Rgb;
    }
  }
  return [0, 0, 0];
}

/** "r g b" of a six-digit hex colour, "0 0 0" for any other form. */
export function channelTriple(text: string): string {
  if (!/^#[0-9a-f]{6}$/i.test(String(text ?? '').trim())) return '0 0 0';
  return parseColor(text).join(' ');
}

export function luminance(text: string): number {
  const [r, g, b] = parseColor(text).map((c) => {
    const v = c / 255;
    return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4;
  }) as Rgb;
  return 0.2126 * r + 0.7152 * g + 0.0722 * b;
}

export function contrastRatio(a: string, b: string): number {
  const la = luminance(a);
  const lb = luminance(b);
  return (Math.max(la, lb) + 0.05) / (Math.min(la, lb) + 0.05);
}

export function readableOn(color: string): '#ffffff' | '#000000' {
  return contrastRatio(color, '#ffffff') >= contrastRatio(color, '#000000') ? '#ffffff' : '#000000';
}

function toHex(c: Rgb): string {
  return '#' + c.map((v) => Math.min(255, Math.max(0, Math.round(v))).toString(16).padStart(2, '0')).join('');
}

/** The colour, or the first tenth-step mix toward white/black that reaches the target. */
export function ensureContrast(color: string, background: string, target: number): string {
  if (contrastRatio(color, background) >= target) return color;
  const partnerHex = luminance(background) < 0.5 ? '#ffffff' : '#000000';
  const from = parseColor(color);
  const to = parseColor(partnerHex);
  for (let k = 1; k <= 10; k++) {
    const mix = toHex(from.map((c, i) => c + ((to[i]! - c) * k) / 10) as Rgb);
    if (contrastRatio(mix, background) >= target) return mix;
  }
  return partnerHex;
}
