// How a store that loads changes while its load runs. A change (a user's
// edit or an event) is an operation over the state: it shows at once, and
// while a load runs (or before a stored key could be read) it is also kept,
// so that the load's answer becomes the base and the kept operations are
// applied over it again, in their order. A late load therefore never undoes
// what happened before it finished.
//
// Two kinds of store use it:
// - a store kept under a key of a store file (`keyLifecycle`): nothing is
//   saved before its read completed; a failed read keeps every change and is
//   tried again at the next change, and once it succeeds the stored value is
//   the base and the session's changes are applied and saved over it;
// - a store filled by a list request (`listLifecycle`): the events that
//   arrive during a load are applied over its answer.
import { onPersistReset, readKey, type StoreFileName } from './persist';

/** A change: the part of the state it sets, computed from the state it finds (nothing: no change). */
export type Change<S> = (state: S) => Partial<S> | null | undefined | void;

export interface LifecycleHost<S> {
  get(): S;
  set(patch: Partial<S>): void;
}

/**
 * Changes kept while a stored key cannot be read, at most. Past this the
 * oldest are dropped: the stored value wins for them once it can be read.
 */
export const MAX_KEPT_CHANGES = 2000;

function run<S>(host: LifecycleHost<S>, op: Change<S>): boolean {
  const patch = op(host.get());
  if (!patch) return false;
  host.set(patch);
  return true;
}

export interface ListLifecycle<S> {
  /** Applies a change now, and again over the answer of every load running. */
  change(op: Change<S>): void;
  /**
   * Runs one load: `fetch` answers the base (null: nothing usable, the state
   * stays). The changes made meanwhile are applied over it. Answers whether a
   * base was taken; a thrown failure propagates.
   */
  load(fetch: () => Promise<Partial<S> | null>): Promise<boolean>;
  /** Whether a load runs. */
  loading(): boolean;
}

export interface ListLifecycleOptions<S> {
  /** How a change is applied at once (a store also kept under a key routes it through that key's lifecycle). */
  apply?(op: Change<S>): void;
}

export function listLifecycle<S>(host: LifecycleHost<S>, opts: ListLifecycleOptions<S> = {}): ListLifecycle<S> {
  const running = new Set<Change<S>[]>();
  onPersistReset(() => running.clear());
  const apply = opts.apply ?? ((op: Change<S>) => void run(host, op));
  return {
    change(op) {
      for (const kept of running) kept.push(op);
      apply(op);
    },
    async load(fetch) {
      const kept: Change<S>[] = [];
      running.add(kept);
      try {
        const base = await fetch();
        if (!base) return false;
        host.set(base);
        for (const op of kept) run(host, op);
        return true;
      } finally {
        running.delete(kept);
      }
    },
    loading: () => running.size > 0,
  };
}

export interface KeyLifecycleOptions<S> {
  file: StoreFileName;
  key: string;
  /** The base taken from the stored value (undefined when the key is absent). */
  parse(value: unknown): Partial<S>;
  /** Saves the store's state; only called while the key is readable and no load runs. */
  save(): void;
}

export type KeyLoad = 'value' | 'absent' | 'failed';

export interface KeyLifecycle<S> {
  /** Applies a change now; saves it once the key was read, else keeps it for the read's answer. */
  change(op: Change<S>): void;
  /** Reads the key and takes it as the base (again on later calls, e.g. after an import). */
  load(): Promise<KeyLoad>;
  /** Saves when saving is allowed (the key was read and no read runs). */
  save(): void;
  /** Whether the key's last read succeeded and none runs: saves go through. */
  canSave(): boolean;
}

export function keyLifecycle<S>(host: LifecycleHost<S>, opts: KeyLifecycleOptions<S>): KeyLifecycle<S> {
  // 'unread' before the first read, 'failed' after a failed one.
  let status: 'unread' | 'read' | 'failed' = 'unread';
  let reading: Promise<KeyLoad> | null = null;
  let kept: Change<S>[] = [];
  onPersistReset(() => {
    status = 'unread';
    reading = null;
    kept = [];
  });

  const canSave = () => status === 'read' && reading === null;

  const keep = (op: Change<S>) => {
    kept.push(op);
    if (kept.length > MAX_KEPT_CHANGES) kept.splice(0, kept.length - MAX_KEPT_CHANGES);
  };

  async function read(): Promise<KeyLoad> {
    try {
      const answer = await readKey(opts.file, opts.key);
      if (answer.kind === 'failed') {
        status = 'failed';
        return 'failed';
      }
      host.set(opts.parse(answer.kind === 'value' ? answer.value : undefined));
      const replay = kept;
      kept = [];
      let changed = false;
      for (const op of replay) changed = run(host, op) || changed;
      status = 'read';
      reading = null;
      // The state now differs from what is stored: save it.
      if (changed) opts.save();
      return answer.kind;
    } finally {
      reading = null;
    }
  }

  function load(): Promise<KeyLoad> {
    reading ??= read();
    return reading;
  }

  return {
    change(op) {
      const saving = canSave();
      if (!saving) keep(op);
      const changed = run(host, op);
      if (saving) {
        if (changed) opts.save();
      } else if (status === 'failed' && !reading) {
        void load().catch(() => undefined);
      }
    },
    load,
    save() {
      if (canSave()) opts.save();
    },
    canSave,
  };
}
