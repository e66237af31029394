// Installed into the page before any page script (page.addInitScript), under
// the same global the shell uses. `config`:
//   answers: { command: rule | [rule, ...] }   a list is used in turn, the last one repeats
//     rule: { value } | { error: 'texto' } | plus { delay: ms }
//   store:   { 'settings.json': { key: value } }   in-memory files of the store plug-in
//   failStoreGet: ['key', ...]                     reads of these keys reject
//   storeDelay: { key: ms }                        reads of these keys answer late
// Commands without a rule reject like the backend: "Command X not found".
// Everything the page invokes is recorded in window.__harness.calls.
export function installFakeBridge(config) {
  const answers = config.answers ?? {};
  const files = structuredClone(config.store ?? {});
  const saved = {};
  const failGet = new Set(config.failStoreGet ?? []);
  const storeDelay = config.storeDelay ?? {};
  const used = new Map();
  const listeners = new Map();
  const calls = [];

  const clone = (v) => (v === undefined ? null : JSON.parse(JSON.stringify(v)));
  const file = (path) => (files[path] ??= {});

  const store = {
    load: (a) => (file(a.path), a.path),
    get: (a) => {
      if (failGet.has(a.key)) throw 'no se pudo leer el archivo de store';
      return clone(file(a.path)[a.key]);
    },
    set: (a) => ((file(a.path)[a.key] = clone(a.value)), null),
    delete: (a) => {
      const had = a.key in file(a.path);
      delete file(a.path)[a.key];
      return had;
    },
    has: (a) => a.key in file(a.path),
    save: (a) => ((saved[a.path] = clone(file(a.path))), null),
  };

  function rule(cmd) {
    const r = answers[cmd];
    if (!Array.isArray(r)) return r;
    const n = used.get(cmd) ?? 0;
    used.set(cmd, n + 1);
    return r[Math.min(n, r.length - 1)];
  }

  const sleep = (ms) => new Promise((ok) => setTimeout(ok, ms));

  async function invoke(cmd, args) {
    const a = args === undefined ? {} : clone(args);
    const call = { cmd: String(cmd), args: a, at: performance.now(), doneAt: null };
    calls.push(call);
    try {
      const r = rule(cmd);
      if (r) {
        if (r.delay) await sleep(r.delay);
        if ('error' in r) throw String(r.error);
        return clone(r.value);
      }
      const m = /^plugin:store\|(\w+)$/.exec(cmd);
      if (m && store[m[1]]) {
        if (m[1] === 'get' && storeDelay[a.key]) await sleep(storeDelay[a.key]);
        return store[m[1]](a);
      }
      throw `Command ${cmd} not found`;
    } finally {
      call.doneAt = performance.now();
    }
  }

  const api = {
    invoke: (cmd, args) => invoke(cmd, args),
    listen(name, cb) {
      const key = String(name);
      let set = listeners.get(key);
      if (!set) listeners.set(key, (set = new Set()));
      const entry = (p) => cb(p);
      set.add(entry);
      return () => set.delete(entry);
    },
  };
  Object.defineProperty(window, '__HALVORIX__', { value: Object.freeze(api), writable: false, configurable: false });
  window.__harness = {
    calls,
    files,
    saved,
    emit(event, payload) {
      for (const cb of [...(listeners.get(event) ?? [])]) cb(clone(payload));
    },
    listenerCount: (event) => listeners.get(event)?.size ?? 0,
  };
}
