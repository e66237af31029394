// The log panel's store: backend records and the interface's own entries,
// with the newest 200 kept under `logs_state` of "settings.json".
import { create } from 'zustand';
import { invoke } from '../../core/bridge/ipc';
import { debounce } from '../../core/persist/debounce';
import { setPersistReporter, writeKey } from '../../core/persist/persist';
import { keyLifecycle } from '../../core/persist/storeLifecycle';
import { usePreferencesStore } from '../../core/prefs/preferencesStore';
import { redactLogText } from './redact';

export const LOG_LEVELS = ['info', 'warn', 'error', 'debug', 'trace'] as const;
export const LOG_SOURCES = ['ws', 'rest', 'scheduler', 'ui', 'system'] as const;
export type LogLevel = (typeof LOG_LEVELS)[number];
export type LogSource = (typeof LOG_SOURCES)[number];

export interface LogEntry {
  id: string;
  timestamp: number;
  level: LogLevel;
  source: LogSource;
  message: string;
  metadata?: Record<string, unknown>;
}

export const STORED_LOG_ENTRIES = 200;
const MAX_CAPACITY = 5000;

let counter = 0;
/** Clock seam for tests. */
export const logClock = { now: () => Date.now() };

export function newLogId(now = logClock.now()): string {
  counter += 1;
  return `log-${now.toString(36)}-${counter}`;
}

export function logCapacity(logSize: unknown): number {
  const n = typeof logSize === 'number' && Number.isFinite(logSize) && logSize > 0 ? logSize : 500;
  return Math.min(MAX_CAPACITY, Math.floor(n));
}

const isObject = (v: unknown): v is Record<string, unknown> =>
  typeof v === 'object' && v !== null && !Array.isArray(v);

/** An entry of any value, or null when it has no message. */
export function normalizeLogEntry(v: unknown): LogEntry | null {
  if (!isObject(v) || typeof v.message !== 'string' || v.message === '') return null;
  const level: LogLevel = v.level === 'warn' || v.level === 'error' ? v.level : 'info';
  const source: LogSource = LOG_SOURCES.includes(v.source as LogSource) ? (v.source as LogSource) : 'system';
  const timestamp = typeof v.timestamp === 'number' && Number.isFinite(v.timestamp) ? v.timestamp : logClock.now();
  const entry: LogEntry = {
    id: typeof v.id === 'string' && v.id ? v.id : newLogId(),
    timestamp,
    level,
    source,
    message: v.message,
  };
  if (isObject(v.metadata)) entry.metadata = v.metadata;
  return entry;
}

export interface LogState {
  entries: LogEntry[];
  hydrated: boolean;
  levels: Record<LogLevel, boolean>;
  sources: Record<LogSource, boolean>;
  lastEntryAt: number;
  hydrate(): Promise<void>;
  addEntry(level: LogLevel, source: LogSource, message: string, metadata?: Record<string, unknown>, timestamp?: number): LogEntry;
  clear(): Promise<void>;
  toggleLevel(level: LogLevel): void;
  toggleSource(source: LogSource): void;
  focusOn(level: LogLevel, source: LogSource): void;
  exportToJson(): string;
  exportToClipboard(): Promise<boolean>;
}

const allOn = <K extends string>(keys: readonly K[]) =>
  Object.fromEntries(keys.map((k) => [k, true])) as Record<K, boolean>;

const capacity = () => logCapacity(usePreferencesStore.getState().logSize);

// Every entry in the store was built with exactly the stored fields (by
// addEntry or normalizeLogEntry), so the newest ones are saved as they are.
function stored(entries: LogEntry[]): LogEntry[] {
  return entries.slice(-STORED_LOG_ENTRIES);
}

const saveLogs = debounce<LogEntry[]>(500, (entries) => {
  void writeKey('settings.json', 'logs_state', stored(entries)).then((ok) => {
    if (!ok) console.warn('[log] no se pudo guardar la caché del log');
  });
});

export const logSaves = saveLogs;

/** Whether an entry passes the level and source filters. */
// The backend's lines begin with "[date][time][target][LEVEL] "; a collapsed
// row already shows the time, level and source, so it shows the text alone.
const BACKEND_PREFIX = /^\[\d{4}-\d{2}-\d{2}\]\[\d{2}:\d{2}:\d{2}\]\[[^\]\s]*\]\[[A-Z]+\] /;
export function rowText(message: string): string {
  const short = message.replace(BACKEND_PREFIX, '');
  return short === '' ? message : short;
}

export function passesFilters(e: LogEntry, s: Pick<LogState, 'levels' | 'sources'>): boolean {
  return s.levels[e.level] !== false && s.sources[e.source] !== false;
}

export const useLogStore = create<LogState>()((set, get) => {
  // The cached entries of the last session are the base; a line logged
  // before they are read is added after them, and nothing is saved until then.
  const life = keyLifecycle<LogState>(
    { get, set },
    {
      file: 'settings.json',
      key: 'logs_state',
      parse: (value) => {
        if (!Array.isArray(value)) return { entries: [], lastEntryAt: 0 };
        const loaded = value.map(normalizeLogEntry).filter((e): e is LogEntry => e !== null);
        const entries = loaded.slice(-capacity());
        return { entries, lastEntryAt: entries.length ? entries[entries.length - 1]!.timestamp : 0 };
      },
      save: () => saveLogs(get().entries),
    },
  );
  return {
    entries: [],
    hydrated: false,
    levels: allOn(LOG_LEVELS),
    sources: allOn(LOG_SOURCES),
    lastEntryAt: 0,

    async hydrate() {
      if ((await life.load()) === 'failed') console.warn('[log] no se pudo cargar la caché del log');
      set({ hydrated: true });
    },

    addEntry(level, source, message, metadata, timestamp) {
      const now = timestamp ?? logClock.now();
      const entry: LogEntry = { id: newLogId(), timestamp: now, level, source, message };
      if (metadata) entry.metadata = metadata;
      life.change((s) => ({ entries: [...s.entries, entry].slice(-capacity()), lastEntryAt: now }));
      return entry;
    },

    async clear() {
      life.change(() => ({ entries: [], lastEntryAt: 0 }));
      if (life.canSave()) {
        saveLogs.cancel();
        if (!(await writeKey('settings.json', 'logs_state', []))) console.warn('[log] no se pudo guardar la caché del log');
      }
      try {
        await invoke('clear_logs');
      } catch {
        console.warn('[log] no se pudieron vaciar los ficheros de log');
      }
    },

    toggleLevel: (level) => set({ levels: { ...get().levels, [level]: !get().levels[level] } }),
    toggleSource: (source) => set({ sources: { ...get().sources, [source]: !get().sources[source] } }),
    focusOn: (level, source) =>
      set({
        levels: Object.fromEntries(LOG_LEVELS.map((l) => [l, l === level])) as Record<LogLevel, boolean>,
        sources: Object.fromEntries(LOG_SOURCES.map((s) => [s, s === source])) as Record<LogSource, boolean>,
      }),

    exportToJson() {
      const s = get();
      return JSON.stringify(s.entries.filter((e) => passesFilters(e, s)), null, 2);
    },

    async exportToClipboard() {
      const text = get().exportToJson();
      try {
        await navigator.clipboard.writeText(text);
        return true;
      } catch {
        console.warn('[log] no se pudo copiar al portapapeles');
      }
      try {
        const area = document.createElement('textarea');
        area.value = text;
        area.readOnly = true;
        area.style.position = 'fixed';
        area.style.opacity = '0';
        document.body.appendChild(area);
        area.select();
        const ok = document.execCommand('copy');
        area.remove();
        return ok;
      } catch {
        return false;
      }
    },
  };
});

/** An interface entry (level info, source ui); the message is redacted. */
export function logUi(message: string, metadata?: Record<string, unknown>): LogEntry {
  return useLogStore.getState().addEntry('info', 'ui', redactLogText(message), metadata);
}

/** A system entry of the given level; the message is redacted. */
export function logSystem(level: LogLevel, message: string, metadata?: Record<string, unknown>): LogEntry {
  return useLogStore.getState().addEntry(level, 'system', redactLogText(message), metadata);
}

// Persistence problems (a failed read, a refused write) reach the log panel.
setPersistReporter((level, message) => {
  logSystem(level, message);
});
