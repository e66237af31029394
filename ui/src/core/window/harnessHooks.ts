// Stores reachable from the page harness. Only a build made with
// `vite build --mode harness` exposes them (window.__stores); in the release
// build the check is false at build time and this code is dropped.
export function exposeForHarness(name: string, store: unknown): void {
  if (import.meta.env.MODE !== 'harness') return;
  const w = window as unknown as { __stores?: Record<string, unknown> };
  (w.__stores ??= {})[name] = store;
}
