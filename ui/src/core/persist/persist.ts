// The page's access to its keys in the store files, through the shell's store
// plug-in ("plugin:store|…"). The plug-in never saves on its own: a write sets
// the key and then saves the file explicitly.
//
// A read that fails is not an empty key. `readKey` answers one of three kinds,
// and after a failed read of a key `writeKey` refuses to save that key until a
// later read of it succeeds: otherwise one transient error at start-up would
// make a store fall back to its defaults and then save them over the user's
// data at the first change.
import { errorText, invoke } from '../bridge/ipc';

export type StoreFileName = 'settings.json' | 'history.json';

export type KeyRead<T = unknown> =
  | { kind: 'absent' }
  | { kind: 'value'; value: T }
  | { kind: 'failed'; error: string };

type Reporter = (level: 'warn' | 'error', message: string) => void;

let reporter: Reporter = () => {};

/** The log store installs itself here so persistence problems reach the log panel. */
export function setPersistReporter(fn: Reporter): void {
  reporter = fn;
}

const failedReads = new Map<string, string>();
// Keys whose refused write was already reported since their failed read.
const refusalReported = new Set<string>();
const slot = (file: StoreFileName, key: string) => `${file}\u0000${key}`;

const opened = new Map<StoreFileName, Promise<unknown>>();

function open(file: StoreFileName): Promise<unknown> {
  let p = opened.get(file);
  if (!p) {
    p = invoke('plugin:store|load', { path: file });
    opened.set(file, p);
    // A failed open is tried again by the next access.
    p.catch(() => opened.delete(file));
  }
  return p;
}

/** Reads one key. Never throws; a stored null counts as absent. */
export async function readKey<T = unknown>(file: StoreFileName, key: string): Promise<KeyRead<T>> {
  try {
    await open(file);
    const value = await invoke<T | null>('plugin:store|get', { path: file, key });
    failedReads.delete(slot(file, key));
    refusalReported.delete(slot(file, key));
    return value === null || value === undefined ? { kind: 'absent' } : { kind: 'value', value };
  } catch (reason) {
    const error = errorText(reason);
    // A key read again after a failure (at each change of its store) is
    // reported once in the log panel, at its first failure.
    const again = failedReads.has(slot(file, key));
    failedReads.set(slot(file, key), error);
    console.warn(`[store] no se pudo leer ${key} de ${file}: ${error}`);
    if (!again) reporter('error', `no se pudo leer ${key} de ${file}: ${error}; no se guardará encima hasta que se pueda leer`);
    return { kind: 'failed', error };
  }
}

/** Whether the last read of the key failed (so writes are being refused). */
export function readFailed(file: StoreFileName, key: string): boolean {
  return failedReads.has(slot(file, key));
}

/**
 * Sets the key to `value` and saves the file. Answers whether it was saved.
 * Refused (false, logged) while the key's last read failed.
 */
export async function writeKey(file: StoreFileName, key: string, value: unknown): Promise<boolean> {
  const failed = failedReads.get(slot(file, key));
  if (failed !== undefined) {
    console.warn(`[store] ${key} no se guarda: su lectura falló (${failed})`);
    // Once in the log panel, not at every change.
    if (!refusalReported.has(slot(file, key))) {
      refusalReported.add(slot(file, key));
      reporter('warn', `${key} no se guarda: no se pudo leer al cargar (${failed})`);
    }
    return false;
  }
  try {
    await open(file);
    await invoke('plugin:store|set', { path: file, key, value });
    await invoke('plugin:store|save', { path: file });
    return true;
  } catch (reason) {
    console.warn(`[store] no se pudo guardar ${key} en ${file}: ${errorText(reason)}`);
    return false;
  }
}

const resetHooks = new Set<() => void>();

/** Test seam: `fn` runs at each `resetPersistForTests` (the stores' load state). */
export function onPersistReset(fn: () => void): void {
  resetHooks.add(fn);
}

/** Test seam: forgets opened files and failed reads. */
export function resetPersistForTests(): void {
  for (const fn of resetHooks) fn();
  failedReads.clear();
  refusalReported.clear();
  opened.clear();
}
