import { beforeEach, describe, expect, it } from 'vitest';
import { installFakeBridge } from '../../core/test/fakeBridge';
import { defaultPreferences } from '../../core/prefs/preferences';
import { usePreferencesStore } from '../../core/prefs/preferencesStore';
import { notifyClock, notifyNative, resetNotifyThrottleForTests } from './notifyNative';

let now = 0;

describe('notifyNative', () => {
  beforeEach(() => {
    resetNotifyThrottleForTests();
    usePreferencesStore.setState({ ...defaultPreferences(), hydrated: false });
    now = 1_000_000;
    notifyClock.now = () => now;
  });

  it('drops notifications within 2 s and counts them in the next one', async () => {
    const fake = installFakeBridge({ send_notification: () => null });
    const shown: boolean[] = [];
    for (const at of [0, 500, 1000]) {
      now = 1_000_000 + at;
      shown.push(await notifyNative('fill', 'Orden ejecutada', 'cuerpo'));
    }
    now = 1_000_000 + 2100;
    shown.push(await notifyNative('fill', 'Orden ejecutada', 'cuerpo'));
    expect(shown).toEqual([true, false, false, true]);
    expect(fake.calls.map((c) => (c.args as { body: string }).body)).toEqual(['cuerpo', 'cuerpo (+2 más)']);
    // Kinds are throttled apart.
    expect(await notifyNative('alert', 't', 'b')).toBe(true);
  });

  it('obeys the switches; system ignores the category switches only', async () => {
    installFakeBridge({ send_notification: () => null });
    usePreferencesStore.setState({ notifyFills: false, notifyScheduled: false, notifyAlerts: false });
    expect(await notifyNative('fill', 't', 'b')).toBe(false);
    expect(await notifyNative('system', 't', 'b')).toBe(true);
    usePreferencesStore.setState({ nativeNotifications: false });
    now += 5000;
    expect(await notifyNative('system', 't', 'b')).toBe(false);
  });

  it('a failed notification switches native notifications off', async () => {
    installFakeBridge({
      send_notification: () => {
        throw 'no hay servicio de notificaciones';
      },
    });
    expect(await notifyNative('alert', 't', 'b')).toBe(false);
    expect(usePreferencesStore.getState().nativeNotifications).toBe(false);
  });
});
