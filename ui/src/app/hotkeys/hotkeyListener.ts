// The window-wide key handler: finds the action bound to a press and runs it.
import { usePreferencesStore } from '../../core/prefs/preferencesStore';
import { useUiStore } from '../../core/window/uiStore';
import { HOTKEY_HANDLERS } from './hotkeyActions';
import './hotkeyWiring';
import { actsWhileTyping, comboFromEvent, isTypingTarget } from '../../core/prefs/hotkeys';

export function handleHotkey(e: KeyboardEvent): void {
  if (e.repeat) return;
  if (useUiStore.getState().settingsOpen) return;
  const combo = comboFromEvent(e);
  if (!combo) return;
  const bindings = usePreferencesStore.getState().hotkeys;
  const id = Object.keys(bindings).find((k) => bindings[k] === combo);
  if (!id) return;
  const handler = HOTKEY_HANDLERS[id];
  if (!handler) return;
  if (isTypingTarget(e.target) && !actsWhileTyping(combo)) return;
  e.preventDefault();
  handler();
}

/** Installs the handler on the window; answers its removal. */
export function installHotkeyListener(): () => void {
  window.addEventListener('keydown', handleHotkey);
  return () => window.removeEventListener('keydown', handleHotkey);
}
