// Outside addresses the settings show, and the one way to open them: the
// shell's opener, which hands http(s) addresses to the system browser. There
// is no in-page fallback: the window never opens other pages itself.
import { invoke } from '../../core/bridge/ipc';

export const LINKS = {
  /** The exchange's API documentation. */
  docs: 'https://www.quon.com/api-docs/spot',
  /** The exchange's page where API keys are created and revoked. */
  apiManagement: 'https://www.quon.com/user/openapi',
  /** The project's repository and its issue tracker. */
  github: 'https://github.com/halvorix/halvorix',
  bug: 'https://github.com/halvorix/halvorix/issues',
} as const;

/** Opens an http or https address in the system browser; anything else is ignored. */
export async function openExternal(url: string): Promise<void> {
  let parsed: URL;
  try {
    parsed = new URL(url);
  } catch {
    return;
  }
  if (parsed.protocol !== 'http:' && parsed.protocol !== 'https:') return;
  try {
    await invoke('plugin:opener|open_url', { url: parsed.href });
  } catch (e) {
    console.warn('[settings] no se pudo abrir el enlace', e);
  }
}
