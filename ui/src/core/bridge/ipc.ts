// Typed access to the bridge the window shell injects as window.__HALVORIX__
// before any page script runs. The bridge is looked up on every call rather
// than captured at import time, so tests (and a plain browser) can install or
// remove it at any point.

export interface HalvorixBridge {
  /** Resolves with the parsed JSON answer; rejects with one text. */
  invoke(command: string, args?: object): Promise<unknown>;
  /** Returns the function that removes this listener. */
  listen(event: string, cb: (payload: unknown) => void): () => void;
}

declare global {
  interface Window {
    __HALVORIX__?: HalvorixBridge;
  }
}

export const BRIDGE_UNAVAILABLE = 'bridge unavailable';

/** A rejected invoke. `message` is the backend's text, unchanged. */
export class IpcError extends Error {
  readonly command: string;

  constructor(command: string, message: string) {
    super(message);
    this.name = 'IpcError';
    this.command = command;
  }
}

export type Unlisten = () => void;

export function bridge(): HalvorixBridge | undefined {
  return typeof window === 'undefined' ? undefined : window.__HALVORIX__;
}

/** Text of anything an invoke may reject with, for display. */
export function errorText(reason: unknown): string {
  if (typeof reason === 'string') return reason;
  if (reason instanceof Error) return reason.message;
  try {
    return JSON.stringify(reason) ?? String(reason);
  } catch {
    return String(reason);
  }
}

/**
 * Calls a backend command. The answer is not validated: `T` is what the
 * caller expects the command to return.
 */
export async function invoke<T = unknown>(command: string, args?: object): Promise<T> {
  const b = bridge();
  if (!b) throw new IpcError(command, BRIDGE_UNAVAILABLE);
  try {
    return (await b.invoke(command, args)) as T;
  } catch (reason) {
    throw new IpcError(command, errorText(reason));
  }
}

/**
 * Events the backend holds back until the page says it listens (the shell's
 * "plugin:event|listen"). The page loads after the backend has started, so
 * without this the start-up log lines would reach no listener.
 */
export const HELD_EVENTS: ReadonlySet<string> = new Set(['log:entry']);

/**
 * Subscribes to a backend event. Without a bridge this is a no-op. The
 * returned function is safe to call more than once (React strict mode and
 * hurried cleanup code both do). For a held event the backend is told, once
 * the listener is in place, to deliver what it kept.
 */
export function listen<T = unknown>(event: string, cb: (payload: T) => void): Unlisten {
  const b = bridge();
  if (!b) return () => {};
  let off: Unlisten | undefined = b.listen(event, (payload) => cb(payload as T));
  if (HELD_EVENTS.has(event)) {
    // Failing to say so only costs the early lines; never the listener.
    Promise.resolve()
      .then(() => b.invoke('plugin:event|listen', { event }))
      .catch(() => {});
  }
  return () => {
    const f = off;
    off = undefined;
    f?.();
  };
}
