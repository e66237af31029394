// The current window's operations through the shell's window plug-in.
// Outside the shell (no bridge) every call does nothing; errors are ignored.
import { bridge, invoke, listen } from '../bridge/ipc';

export const WINDOW_RESIZED_EVENT = 'window:resized';

async function call(command: string): Promise<unknown> {
  if (!bridge()) return undefined;
  try {
    return await invoke(`plugin:window|${command}`);
  } catch {
    return undefined;
  }
}

export const windowApi = {
  minimize: () => call('minimize'),
  toggleMaximize: () => call('toggle_maximize'),
  close: () => call('close'),
  startDragging: () => call('start_dragging'),
  async isMaximized(): Promise<boolean> {
    return (await call('is_maximized')) === true;
  },
  /** Called on every resize of the native window. */
  onResized(cb: () => void): () => void {
    return listen(WINDOW_RESIZED_EVENT, () => cb());
  },
};
