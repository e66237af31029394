// Short two-note cues made with the webview's audio interface.
import { usePreferencesStore } from '../../core/prefs/preferencesStore';

export type CueCategory = 'fills' | 'scheduled' | 'alerts';

export const CUES: Record<CueCategory, [number, number]> = {
  fills: [660, 990],
  scheduled: [523, 784],
  alerts: [880, 1320],
};

const NOTE_S = 0.09;

type AudioCtor = typeof AudioContext;

function audioContextClass(): AudioCtor | undefined {
  if (typeof window === 'undefined') return undefined;
  const w = window as unknown as { AudioContext?: AudioCtor; webkitAudioContext?: AudioCtor };
  return w.AudioContext ?? w.webkitAudioContext;
}

/** Plays sine notes one after another; false without audio or on any failure. */
export function playTones(notes: number[] = [880, 1320], volume = 0.5): boolean {
  const Ctx = audioContextClass();
  if (!Ctx) return false;
  try {
    const ctx = new Ctx();
    const gain = ctx.createGain();
    gain.gain.value = 0.3 * Math.min(1, Math.max(0, Number.isFinite(volume) ? volume : 0));
    gain.connect(ctx.destination);
    notes.forEach((freq, i) => {
      const osc = ctx.createOscillator();
      osc.type = 'sine';
      osc.frequency.value = freq;
      osc.connect(gain);
      const start = ctx.currentTime + i * NOTE_S;
      osc.start(start);
      osc.stop(start + NOTE_S);
    });
    setTimeout(() => void ctx.close().catch(() => {}), (notes.length * NOTE_S + 0.1) * 1000);
    return true;
  } catch {
    console.warn('[alerts] no se pudo reproducir el sonido de alerta');
    return false;
  }
}

const SWITCH = { fills: 'soundFills', scheduled: 'soundScheduled', alerts: 'soundAlerts' } as const;
const VOLUME = { fills: 'volumeFills', scheduled: 'volumeScheduled', alerts: 'volumeAlerts' } as const;

/** Plays a category's cue when sounds and that category are switched on. */
export function playCue(category: CueCategory): boolean {
  const p = usePreferencesStore.getState();
  if (!p.soundEnabled || !p[SWITCH[category]]) return false;
  return playTones(CUES[category], Math.min(1, Math.max(0, p[VOLUME[category]] / 100)));
}
