import { beforeEach, describe, expect, it, vi } from 'vitest';
import { placeTooltip } from '../components/Tooltip';
import { installFakeBridge, storeHandlers } from '../test/fakeBridge';
import { resetPersistForTests } from '../persist/persist';
import { uiStateSaves, useUiStore } from './uiStore';

describe('uiStore', () => {
  beforeEach(() => {
    resetPersistForTests();
    uiStateSaves.cancel();
    useUiStore.setState({ settingsOpen: false, settingsSection: 'apiKeys', activeLeftTab: 'orders', activeRightTab: 'positions', hydrated: false });
  });

  it('opens settings at a known section, else where it was; an unknown section shows apiKeys', () => {
    const s = useUiStore.getState();
    s.openSettings('paper');
    s.closeSettings();
    useUiStore.getState().openSettings('nope');
    expect(useUiStore.getState()).toMatchObject({ settingsOpen: true, settingsSection: 'paper' });
    useUiStore.getState().setSettingsSection('nope');
    expect(useUiStore.getState().settingsSection).toBe('apiKeys');
  });

  it('loads ui_state with defaults for unknown values and saves the last tab change after 500 ms', async () => {
    const store = storeHandlers({ 'settings.json': { ui_state: { activeLeftTab: 'add', activeRightTab: 'x' } } });
    installFakeBridge(store.handlers);
    await useUiStore.getState().hydrate();
    expect(useUiStore.getState()).toMatchObject({ activeLeftTab: 'add', activeRightTab: 'positions', hydrated: true });
    vi.useFakeTimers();
    useUiStore.getState().setActiveLeftTab('scheduled');
    useUiStore.getState().setActiveRightTab('scheduled');
    await vi.advanceTimersByTimeAsync(499);
    expect(store.saved['settings.json']).toBeUndefined();
    await vi.advanceTimersByTimeAsync(1);
    vi.useRealTimers();
    await vi.waitFor(() => expect(store.saved['settings.json']?.ui_state).toEqual({ activeLeftTab: 'scheduled', activeRightTab: 'scheduled' }));
  });
});

describe('tooltip placement', () => {
  it.each([
    [{ left: 600, top: 300, width: 40, bottom: 320 }, { left: 620, top: 294, above: true }],
    [{ left: 0, top: 300, width: 20, bottom: 320 }, { left: 138, top: 294, above: true }],
    [{ left: 1420, top: 300, width: 20, bottom: 320 }, { left: 1440 - 138, top: 294, above: true }],
    [{ left: 600, top: 40, width: 40, bottom: 60 }, { left: 620, top: 66, above: false }],
  ])('%j', (rect, expected) => {
    expect(placeTooltip(rect, 1440)).toEqual(expected);
  });
});
