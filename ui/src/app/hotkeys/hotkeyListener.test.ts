import { beforeEach, describe, expect, it } from 'vitest';
import '../../core/i18n';
import { usePreferencesStore } from '../../core/prefs/preferencesStore';
import { useUiStore } from '../../core/window/uiStore';
import { installStoreFake } from '../../core/test/storeFake';
import { handleHotkey } from './hotkeyListener';

beforeEach(() => {
  installStoreFake();
  useUiStore.setState({ logOpen: false, settingsOpen: false });
});

// A bound action runs from a text field only when held with Ctrl, Alt or
// Meta: a capital letter typed into a field is text, not an order.
describe('hotkeys in a text field', () => {
  it.each([
    ['Shift+L', { key: 'L', shiftKey: true }, false],
    ['Ctrl+Alt+K', { key: 'k', ctrlKey: true, altKey: true }, true],
  ])('%s', (combo, press, runs) => {
    usePreferencesStore.setState({ hotkeys: { ...usePreferencesStore.getState().hotkeys, logPanel: combo } });
    const field = document.body.appendChild(document.createElement('input'));
    const ev = new KeyboardEvent('keydown', { ...press, bubbles: true, cancelable: true });
    Object.defineProperty(ev, 'target', { value: field });
    handleHotkey(ev);
    expect(useUiStore.getState().logOpen).toBe(runs);
    expect(ev.defaultPrevented).toBe(runs);
    field.remove();
  });
});
