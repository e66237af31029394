// Native notifications with a per-kind throttle: within 2 s of the last one
// shown, a notification is dropped and only counted; the next one shown says
// how many were dropped.
import { invoke } from '../../core/bridge/ipc';
import { usePreferencesStore } from '../../core/prefs/preferencesStore';

export type NotifyKind = 'fill' | 'scheduled' | 'alert' | 'system';

export const NOTIFY_THROTTLE_MS = 2000;

/** Clock seam for tests. */
export const notifyClock = { now: () => Date.now() };

const throttle: Record<NotifyKind, { last: number; dropped: number }> = {
  fill: { last: 0, dropped: 0 },
  scheduled: { last: 0, dropped: 0 },
  alert: { last: 0, dropped: 0 },
  system: { last: 0, dropped: 0 },
};

export function resetNotifyThrottleForTests(): void {
  for (const k of Object.keys(throttle) as NotifyKind[]) throttle[k] = { last: 0, dropped: 0 };
}

function allowed(kind: NotifyKind): boolean {
  const p = usePreferencesStore.getState();
  if (!p.nativeNotifications) return false;
  switch (kind) {
    case 'fill':
      return p.notifyFills;
    case 'scheduled':
      return p.notifyScheduled;
    case 'alert':
      return p.notifyAlerts;
    default:
      return true;
  }
}

/** Answers whether a notification was sent. */
export async function notifyNative(kind: NotifyKind, title: string, body: string): Promise<boolean> {
  if (!allowed(kind)) return false;
  const rec = throttle[kind];
  const now = notifyClock.now();
  if (rec.last !== 0 && now - rec.last < NOTIFY_THROTTLE_MS) {
    rec.dropped += 1;
    return false;
  }
  const text = rec.dropped > 0 ? `${body} (+${rec.dropped} más)` : body;
  throttle[kind] = { last: now, dropped: 0 };
  try {
    await invoke('send_notification', { title, body: text });
    return true;
  } catch {
    console.warn('[notifications] no se pudo mostrar la notificación nativa');
    usePreferencesStore.getState().applySettings({ nativeNotifications: false });
    return false;
  }
}
