// Latest-value save queue: at most one save runs at a time, and while one
// runs only the newest value handed in waits for the next turn. So the newest
// value is always the last one written, and bursts of changes cost at most
// two writes.

export interface PersistQueue<T> {
  /** Hands a value to save; replaces any value still waiting. */
  push(value: T): void;
  /** Resolves once nothing runs and nothing waits (tests, orderly shutdown). */
  idle(): Promise<void>;
}

export function persistQueue<T>(save: (value: T) => Promise<unknown>, tag = '[persistQueue]'): PersistQueue<T> {
  let pending: { value: T } | null = null;
  let draining: Promise<void> | null = null;

  async function drain(): Promise<void> {
    while (pending) {
      const { value } = pending;
      pending = null;
      try {
        await save(value);
      } catch (reason) {
        console.warn(tag, 'no se pudo guardar', reason);
      }
    }
  }

  return {
    push(value) {
      pending = { value };
      if (!draining) {
        draining = drain().finally(() => {
          draining = null;
        });
      }
    },
    async idle() {
      while (draining) await draining;
    },
  };
}
