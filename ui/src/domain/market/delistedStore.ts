// Register of pairs the exchange no longer trades, with what was done about
// each. Stored whole under `delisted_symbols_state` on every change.
import { create } from 'zustand';
import { writeKey } from '../../core/persist/persist';
import { keyLifecycle } from '../../core/persist/storeLifecycle';
import { normalizePair } from './types';

export const DELISTED_REASONS = ['bootstrap', 'periodic', 'live'] as const;
export const DELISTED_ACTIONS = [
  'positionAlert',
  'orderCancelled',
  'scheduleCancelled',
  'alertDeactivated',
  'favoriteRemoved',
] as const;
export type DelistedAction = (typeof DELISTED_ACTIONS)[number];

export interface DelistedEntry {
  detectedAt: number;
  reason: string;
  action: DelistedAction;
  notified: boolean;
}

export const DELISTED_MAX_AGE_MS = 7 * 86_400_000;
export const DELISTED_RECHECK_MS = 86_400_000;

export const delistedClock = { now: () => Date.now() };

/** Cleans a stored register; entries older than seven days are dropped. */
export function normalizeRegister(raw: unknown, now: number): Record<string, DelistedEntry> {
  const out: Record<string, DelistedEntry> = {};
  if (typeof raw !== 'object' || raw === null || Array.isArray(raw)) return out;
  for (const [k, v] of Object.entries(raw as Record<string, unknown>)) {
    const pair = normalizePair(k);
    if (!pair || typeof v !== 'object' || v === null || Array.isArray(v)) continue;
    const e = v as Record<string, unknown>;
    const at = e.detectedAt;
    if (typeof at !== 'number' || !Number.isFinite(at) || at <= 0 || at < now - DELISTED_MAX_AGE_MS) continue;
    out[pair] = {
      detectedAt: at,
      reason: typeof e.reason === 'string' && e.reason !== '' ? e.reason : 'bootstrap',
      action: DELISTED_ACTIONS.includes(e.action as DelistedAction) ? (e.action as DelistedAction) : 'positionAlert',
      notified: e.notified === true,
    };
  }
  return out;
}

/** Whether the delisted-pairs check should (re)process a pair. */
export function isDueForCheck(entry: DelistedEntry | undefined, now: number): boolean {
  return !entry || now - entry.detectedAt >= DELISTED_RECHECK_MS;
}

export interface DelistedState {
  delisted: Record<string, DelistedEntry>;
  hydrated: boolean;
  acknowledgedAt: number;
  hydrate(): Promise<void>;
  markDelisted(pair: string, reason: string, action: DelistedAction): void;
  markNotified(pair: string): void;
  clearSymbol(pair: string): void;
  clearOld(now: number): number;
  acknowledge(now: number): void;
  /** What the delisted-pairs check remembers between catalogue loads, kept as given. */
  sightings: unknown;
  setSightings(value: unknown): void;
}

/** Pairs a 24-hour ticker request named as untraded; never stored. */
export const suspectedDelisted = new Set<string>();

export const useDelistedStore = create<DelistedState>()((set, get) => {
  const life = keyLifecycle<DelistedState>(
    { get, set },
    {
      file: 'settings.json',
      key: 'delisted_symbols_state',
      parse: (value) => {
        const v = typeof value === 'object' && value !== null ? (value as Record<string, unknown>) : {};
        const ack = typeof v.acknowledgedAt === 'number' && v.acknowledgedAt > 0 ? v.acknowledgedAt : 0;
        return { delisted: normalizeRegister(v.delisted, delistedClock.now()), acknowledgedAt: ack, sightings: v.sightings ?? null };
      },
      save: () => {
        const { delisted, acknowledgedAt, sightings } = get();
        const value = sightings === null || sightings === undefined ? { delisted, acknowledgedAt } : { delisted, acknowledgedAt, sightings };
        void writeKey('settings.json', 'delisted_symbols_state', value).then((ok) => {
          if (!ok) console.warn('[delisted]', 'no se pudo guardar el registro de símbolos deslistados');
        });
      },
    },
  );
  return {
    delisted: {},
    hydrated: false,
    acknowledgedAt: 0,
    sightings: null,

    async hydrate() {
      if ((await life.load()) === 'failed') console.warn('[delisted]', 'no se pudo cargar el registro de símbolos deslistados');
      set({ hydrated: true });
    },

    markDelisted(pair, reason, action) {
      const p = normalizePair(pair);
      if (!p || get().delisted[p]) return;
      const detectedAt = delistedClock.now();
      life.change((s) => (s.delisted[p] ? null : { delisted: { ...s.delisted, [p]: { detectedAt, reason, action, notified: false } } }));
    },
    markNotified(pair) {
      const p = normalizePair(pair);
      life.change((s) => {
        const e = s.delisted[p];
        if (!e || e.notified) return null;
        return { delisted: { ...s.delisted, [p]: { ...e, notified: true } } };
      });
    },
    clearSymbol(pair) {
      const p = normalizePair(pair);
      life.change((s) => {
        if (!s.delisted[p]) return null;
        const next = { ...s.delisted };
        delete next[p];
        return { delisted: next };
      });
    },
    clearOld(now) {
      const before = get().delisted;
      const dropped = Object.keys(before).length - Object.keys(normalizeRegister(before, now)).length;
      if (dropped > 0) {
        life.change((s) => {
          const next = normalizeRegister(s.delisted, now);
          return Object.keys(next).length < Object.keys(s.delisted).length ? { delisted: next } : null;
        });
      }
      return dropped;
    },
    acknowledge(now) {
      if (get().acknowledgedAt >= now) return;
      life.change((s) => (s.acknowledgedAt >= now ? null : { acknowledgedAt: now }));
    },
    setSightings(value) {
      life.change(() => ({ sightings: value }));
    },
  };
});

export function isDelisted(pair: string): boolean {
  return Object.prototype.hasOwnProperty.call(useDelistedStore.getState().delisted, normalizePair(pair));
}
