// Writes for figures that follow a stream outside React's render: a price
// that changes many times a second is written straight to its element by a
// store subscription, and only when the element shows something else. The
// element's current text and class are compared, not a remembered value, so
// a write React made in between is never mistaken for ours.

/** Sets the element's text, reusing its text node; nothing when unchanged. */
export function writeText(el: HTMLElement, text: string): void {
  const node = el.firstChild;
  if (node && node.nodeType === 3 && node === el.lastChild) {
    if ((node as Text).data !== text) (node as Text).data = text;
  } else if (el.textContent !== text) {
    el.textContent = text;
  }
}

/** Sets the element's whole class attribute; nothing when unchanged. */
export function writeClass(el: Element, className: string): void {
  if (el.className !== className) el.className = className;
}

/**
 * Runs each key's call once its time has come (on the performance clock),
 * every call that is due in one task. A flash held by a class ends through
 * it: a CSS animation, even a stepped one, is serviced by WebKit on every
 * frame while it runs, and under a full stream most shown book rows and
 * cards are always flashing. Calls are made up to `batchMs` late, never
 * early, so the ends of flashes that started a few milliseconds apart share
 * one task and one frame.
 */
export class DueCalls {
  private due = new Map<object, { at: number; run: () => void }>();
  private timer: ReturnType<typeof setTimeout> | null = null;
  private armedAt = Number.POSITIVE_INFINITY;

  constructor(
    private readonly batchMs = 16,
    private readonly now: () => number = () => performance.now(),
  ) {}

  /** Calls `run` at `at` or a little after; replaces the key's earlier call. */
  set(key: object, at: number, run: () => void): void {
    const d = this.due.get(key);
    if (d) {
      d.at = at;
      d.run = run;
    } else {
      this.due.set(key, { at, run });
    }
    if (at + this.batchMs < this.armedAt) this.arm(at + this.batchMs);
  }

  /** Calls waiting, for tests. */
  get size(): number {
    return this.due.size;
  }

  private arm(at: number): void {
    if (this.timer !== null) clearTimeout(this.timer);
    this.armedAt = at;
    this.timer = setTimeout(() => this.fire(), Math.max(0, at - this.now()));
  }

  private fire(): void {
    this.timer = null;
    this.armedAt = Number.POSITIVE_INFINITY;
    const t = this.now();
    let next = Number.POSITIVE_INFINITY;
    for (const [key, d] of this.due) {
      if (d.at <= t) {
        this.due.delete(key);
        d.run();
      } else if (d.at < next) {
        next = d.at;
      }
    }
    if (next !== Number.POSITIVE_INFINITY && next + this.batchMs < this.armedAt) this.arm(next + this.batchMs);
  }
}
