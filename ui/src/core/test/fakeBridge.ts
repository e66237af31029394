// An in-memory stand-in for the shell's window.__HALVORIX__, for tests.
import type { HalvorixBridge } from '../bridge/ipc';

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

export type StoreFiles = Record<string, Record<string, unknown>>;

/**
 * Handlers of the store plug-in's commands over in-memory files. `saved`
 * holds what each "save" wrote (a deep copy per file). `failGet` lists keys
 * whose read rejects.
 */
export function storeHandlers(files: StoreFiles = {}, opts: { failGet?: string[] } = {}) {
  const saved: StoreFiles = {};
  const file = (args?: object) => {
    const path = (args as { path: string }).path;
    return (files[path] ??= {});
  };
  const handlers: Record<string, Handler> = {
    'plugin:store|load': (args) => {
      file(args);
      return (args as { path: string }).path;
    },
    'plugin:store|get': (args) => {
      const { key } = args as { key: string };
      if (opts.failGet?.includes(key)) throw `no se pudo leer el archivo de store`;
      const v = file(args)[key];
      return v === undefined ? null : structuredClone(v);
    },
    'plugin:store|set': (args) => {
      const { key, value } = args as { key: string; value: unknown };
      file(args)[key] = structuredClone(value);
      return null;
    },
    'plugin:store|delete': (args) => {
      const f = file(args);
      const { key } = args as { key: string };
      const had = key in f;
      delete f[key];
      return had;
    },
    'plugin:store|save': (args) => {
      const path = (args as { path: string }).path;
      saved[path] = structuredClone(file(args));
      return null;
    },
  };
  return { handlers, files, saved };
}
