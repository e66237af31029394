// Alert lines drawn on the chart, per pair, stored under `drawings_state`.
import { create } from 'zustand';
import { writeKey } from '../../core/persist/persist';
import { keyLifecycle } from '../../core/persist/storeLifecycle';
import { normalizePair } from '../market/types';

export interface AlertLine {
  id: string;
  price: number;
}

let counter = 0;
export const drawingsClock = { now: () => Date.now() };

export function newLineId(): string {
  counter += 1;
  return `line-${drawingsClock.now().toString(36)}-${counter}`;
}

/** Stored lines with a valid price get fresh ids; the rest is dropped. */
export function normalizeLines(raw: unknown): Record<string, AlertLine[]> {
  const out: Record<string, AlertLine[]> = {};
  if (typeof raw !== 'object' || raw === null || Array.isArray(raw)) return out;
  for (const [k, list] of Object.entries(raw as Record<string, unknown>)) {
    const pair = normalizePair(k);
    if (!pair || !Array.isArray(list)) continue;
    const lines: AlertLine[] = [];
    for (const l of list) {
      const price = (l as { price?: unknown } | null)?.price;
      if (typeof price === 'number' && Number.isFinite(price) && price > 0) lines.push({ id: newLineId(), price });
    }
    if (lines.length > 0) out[pair] = [...(out[pair] ?? []), ...lines];
  }
  return out;
}

export interface DrawingsState {
  lines: Record<string, AlertLine[]>;
  hydrated: boolean;
  hydrate(): Promise<void>;
  addLine(pair: string, price: number): AlertLine | undefined;
  moveLine(pair: string, id: string, price: number): void;
  removeLine(pair: string, id: string): void;
  clearLines(pair: string): void;
}

export const useDrawingsStore = create<DrawingsState>()((set, get) => {
  const life = keyLifecycle<DrawingsState>(
    { get, set },
    {
      file: 'settings.json',
      key: 'drawings_state',
      parse: (value) => ({ lines: normalizeLines(value ?? {}) }),
      save: () => {
        void writeKey('settings.json', 'drawings_state', get().lines).then((ok) => {
          if (!ok) console.warn('[drawings]', 'no se pudieron guardar las líneas');
        });
      },
    },
  );
  const update = (pair: string, fn: (list: AlertLine[]) => AlertLine[]) => {
    const p = normalizePair(pair);
    life.change((s) => {
      const current = s.lines[p];
      if (!current) return null;
      const next = fn(current);
      const lines = { ...s.lines };
      if (next.length > 0) lines[p] = next;
      else delete lines[p];
      return { lines };
    });
  };
  return {
    lines: {},
    hydrated: false,
    async hydrate() {
      if ((await life.load()) === 'failed') console.warn('[drawings]', 'no se pudieron cargar las líneas');
      set({ hydrated: true });
    },
    addLine(pair, price) {
      const p = normalizePair(pair);
      if (!p || !Number.isFinite(price) || price <= 0) return undefined;
      const line = { id: newLineId(), price };
      life.change((s) => ({ lines: { ...s.lines, [p]: [...(s.lines[p] ?? []), line] } }));
      return line;
    },
    moveLine(pair, id, price) {
      if (!Number.isFinite(price) || price <= 0) return;
      update(pair, (list) => list.map((l) => (l.id === id ? { ...l, price } : l)));
    },
    removeLine(pair, id) {
      update(pair, (list) => list.filter((l) => l.id !== id));
    },
    clearLines(pair) {
      update(pair, () => []);
    },
  };
});
