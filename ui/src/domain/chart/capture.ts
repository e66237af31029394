// PNG capture of the chart: the chart's canvases with the visible trade
// markers on top, saved where the user chooses through the shell.
import { invoke } from '../../core/bridge/ipc';

export interface CaptureMarker {
  x: number;
  y: number;
  kind: 'buy' | 'sell';
}

export interface CaptureInput {
  source: HTMLCanvasElement;
  width: number;
  height: number;
  background: string;
  up: string;
  down: string;
  mono: string;
  markers: readonly CaptureMarker[];
}

/** Draws the capture and answers it as a PNG data URI. */
export function renderCapture(input: CaptureInput, ratio = window.devicePixelRatio || 1): string {
  const canvas = document.createElement('canvas');
  canvas.width = Math.max(1, Math.round(input.width * ratio));
  canvas.height = Math.max(1, Math.round(input.height * ratio));
  const ctx = canvas.getContext('2d');
  if (!ctx) throw new Error('el lienzo no admite contexto 2D');
  ctx.fillStyle = input.background;
  ctx.fillRect(0, 0, canvas.width, canvas.height);
  ctx.drawImage(input.source, 0, 0, canvas.width, canvas.height);
  ctx.scale(ratio, ratio);
  for (const m of input.markers) {
    ctx.beginPath();
    ctx.arc(m.x, m.y, 8, 0, Math.PI * 2);
    ctx.fillStyle = m.kind === 'buy' ? input.up : input.down;
    ctx.fill();
    ctx.lineWidth = 1;
    ctx.strokeStyle = 'rgba(0, 0, 0, 0.5)';
    ctx.stroke();
    ctx.fillStyle = '#ffffff';
    ctx.font = `bold 10px ${input.mono}`;
    ctx.textAlign = 'center';
    ctx.textBaseline = 'middle';
    ctx.fillText(m.kind === 'buy' ? 'B' : 'S', m.x, m.y + 0.5);
  }
  return canvas.toDataURL('image/png');
}

/**
 * Asks for a path and saves the image. Answers the path, or null when the
 * user cancelled the dialog.
 */
export async function saveCapture(data: string, title: string, fileName: string): Promise<string | null> {
  const path = await invoke<string | null>('plugin:dialog|save', {
    title,
    defaultPath: fileName,
    filters: [{ name: 'PNG', extensions: ['png'] }],
  });
  if (typeof path !== 'string' || path === '') return null;
  await invoke('save_chart_image', { path, data });
  return path;
}
