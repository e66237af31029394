// Trailing debounce: each call records the value as pending and restarts the
// timer; when the timer fires the pending value is handed to `fn`.

export interface Debounced<T> {
  (value: T): void;
  /** Calls `fn` at once with the pending value, if any, and stops the timer. */
  flush(): void;
  /** Stops the timer and drops the pending value. */
  cancel(): void;
  pending(): boolean;
}

export function debounce<T>(delay: number, fn: (value: T) => void): Debounced<T> {
  let timer: ReturnType<typeof setTimeout> | null = null;
  let waiting: { value: T } | null = null;

  const fire = () => {
    timer = null;
    const w = waiting;
    waiting = null;
    if (w) fn(w.value);
  };

  const call = ((value: T) => {
    waiting = { value };
    if (timer !== null) clearTimeout(timer);
    timer = setTimeout(fire, delay);
  }) as Debounced<T>;

  call.flush = () => {
    if (timer !== null) clearTimeout(timer);
    fire();
  };
  call.cancel = () => {
    if (timer !== null) clearTimeout(timer);
    timer = null;
    waiting = null;
  };
  call.pending = () => waiting !== null;
  return call;
}

// Throttle that keeps the newest value: the first call goes through at once,
// later calls within `interval` ms of the last one handed over are merged
// into one trailing call with the newest value. Nothing is lost but the
// values a newer one replaced.
export interface Throttled<T> {
  (value: T): void;
  /** Stops the timer and drops the pending value. */
  cancel(): void;
}

export function throttleLatest<T>(interval: number, fn: (value: T) => void, now: () => number = () => performance.now()): Throttled<T> {
  let timer: ReturnType<typeof setTimeout> | null = null;
  let waiting: { value: T } | null = null;
  let last = Number.NEGATIVE_INFINITY;

  const fire = () => {
    timer = null;
    const w = waiting;
    waiting = null;
    if (!w) return;
    last = now();
    fn(w.value);
  };

  const call = ((value: T) => {
    waiting = { value };
    if (timer !== null) return;
    const wait = last + interval - now();
    if (wait <= 0) fire();
    else timer = setTimeout(fire, wait);
  }) as Throttled<T>;

  call.cancel = () => {
    if (timer !== null) clearTimeout(timer);
    timer = null;
    waiting = null;
  };
  return call;
}
