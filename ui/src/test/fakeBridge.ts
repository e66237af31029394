// An in-memory stand-in for the shell's window.__HALVORIX__, for tests.
import type { HalvorixBridge } from '../lib/ipc';

type Handler = (args?: object) => unknown;

export interface FakeBridge extends HalvorixBridge {
  /** Delivers an event to its current listeners, as the shell would. */
  emit(event: string, payload: unknown): void;
  listenerCount(event?: string): number;
  calls: Array<{ command: string; args?: object }>;
}

/**
 * Installs a fake bridge on window. A handler's return value (or awaited
 * promise) is the answer; whatever it throws becomes the rejection. Unknown
 * commands reject the way the backend does.
 */
export function installFakeBridge(handlers: Record<string, Handler> = {}): FakeBridge {
  const listeners = new Map<string, Set<(payload: unknown) => void>>();
  const calls: FakeBridge['calls'] = [];

  const fake: FakeBridge = {
    calls,
    async invoke(command, args) {
      calls.push({ command, args });
      const handler = handlers[command];
      if (!handler) throw `unknown command: ${command}`;
      return handler(args);
    },
    listen(event, cb) {
      let set = listeners.get(event);
      if (!set) listeners.set(event, (set = new Set()));
      // Wrap so the same callback registered twice counts twice, as in the shell.
      const entry = (payload: unknown) => cb(payload);
      set.add(entry);
      return () => {
        set.delete(entry);
      };
    },
    emit(event, payload) {
      for (const cb of [...(listeners.get(event) ?? [])]) cb(payload);
    },
    listenerCount(event) {
      if (event) return listeners.get(event)?.size ?? 0;
      let n = 0;
      for (const set of listeners.values()) n += set.size;
      return n;
    },
  };

  window.__HALVORIX__ = fake;
  return fake;
}
