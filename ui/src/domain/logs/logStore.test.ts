import { beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeBridge, storeHandlers } from '../../core/test/fakeBridge';
import { resetPersistForTests } from '../../core/persist/persist';
import { defaultPreferences } from '../../core/prefs/preferences';
import { usePreferencesStore } from '../../core/prefs/preferencesStore';
import { logSaves, logSystem, logUi, normalizeLogEntry, rowText, useLogStore } from './logStore';
import { redactLogText } from './redact';

const hex40 = 'a3f9'.repeat(10);

describe('redactLogText', () => {
  it.each([
    [`key ${hex40} usada`, 'key [REDACTED] usada'],
    [`key ${'b'.repeat(31)} corta`, `key ${'b'.repeat(31)} corta`],
    [`a\t${'Z9'.repeat(16)}\n b`, 'a\t[REDACTED]\n b'],
    ['GET /api/v3/userDataStream?listenKey=pqR7sT9uV1 ok', 'GET /api/v3/userDataStream?listenKey=[REDACTED] ok'],
    ['cabecera apikey: ab12cd34ef', 'cabecera apikey: [REDACTED]'],
    ['la apikey guardada funciona', 'la apikey guardada funciona'],
    ['orden 123456789 ejecutada', 'orden 123456789 ejecutada'],
  ])('%j', (text, expected) => {
    expect(redactLogText(text)).toBe(expected);
  });
});

describe('rowText', () => {
  it.each([
    ['[2026-12-14][23:42:52][halvorix::quon::ws_public][INFO] conectado', 'conectado'],
    ['[2026-12-14][23:42:52][halvorix::quon::ws_public][INFO] ', '[2026-12-14][23:42:52][halvorix::quon::ws_public][INFO] '],
    ['panel de log abierto', 'panel de log abierto'],
    ['[nota] [2026-12-14][23:42:52][x][INFO] y', '[nota] [2026-12-14][23:42:52][x][INFO] y'],
  ])('%s', (message, shown) => expect(rowText(message)).toBe(shown));
});

describe('logStore', () => {
  beforeEach(() => {
    resetPersistForTests();
    logSaves.cancel();
    useLogStore.setState({ entries: [], hydrated: false, lastEntryAt: 0 });
    usePreferencesStore.setState({ ...defaultPreferences() });
  });

  it('normalises backend records', () => {
    expect(normalizeLogEntry({ level: 'debug', source: 'quon', message: 'x', timestamp: 5 })).toMatchObject({
      level: 'info',
      source: 'system',
      timestamp: 5,
    });
    expect(normalizeLogEntry({ message: '' })).toBeNull();
    expect(normalizeLogEntry('text')).toBeNull();
    expect(normalizeLogEntry({ message: 'm', metadata: [1] })).not.toHaveProperty('metadata');
  });

  it('redacts what logUi and logSystem write', () => {
    expect(logUi(`clave ${hex40}`).message).toBe('clave [REDACTED]');
    expect(logSystem('warn', `x ${hex40}`)).toMatchObject({ level: 'warn', source: 'system', message: 'x [REDACTED]' });
  });

  it('keeps the capacity of logSize and stores the newest 200', async () => {
    vi.useFakeTimers();
    const store = storeHandlers();
    installFakeBridge(store.handlers);
    usePreferencesStore.setState({ logSize: 200 });
    await useLogStore.getState().hydrate();
    for (let i = 0; i < 250; i++) useLogStore.getState().addEntry('info', 'ui', `m${i}`);
    const entries = useLogStore.getState().entries;
    expect(entries).toHaveLength(200);
    expect(entries[0]!.message).toBe('m50');
    await vi.advanceTimersByTimeAsync(500);
    vi.useRealTimers();
    await vi.waitFor(() => expect(store.saved['settings.json']).toBeDefined());
    const saved = store.saved['settings.json']!.logs_state as Array<{ message: string }>;
    expect(saved).toHaveLength(200);
    expect(saved.at(-1)!.message).toBe('m249');
  });

  it("keeps the last session's cache when a line arrives before it is read", async () => {
    vi.useFakeTimers();
    const cached = [{ id: 'c1', message: 'de ayer', level: 'info', source: 'ws', timestamp: 1 }];
    const store = storeHandlers({ 'settings.json': { logs_state: cached } });
    installFakeBridge(store.handlers);
    logSystem('info', 'primera línea del backend');
    await vi.advanceTimersByTimeAsync(1000);
    expect(store.files['settings.json']!.logs_state).toEqual(cached);
    expect(store.saved['settings.json']).toBeUndefined();
    await useLogStore.getState().hydrate();
    expect(useLogStore.getState().entries.map((e) => e.message)).toEqual(['de ayer', 'primera línea del backend']);
    await vi.advanceTimersByTimeAsync(500);
    vi.useRealTimers();
    await vi.waitFor(() => expect(store.saved['settings.json']).toBeDefined());
    const saved = store.saved['settings.json']!.logs_state as Array<{ message: string }>;
    expect(saved.map((e) => e.message)).toEqual(['de ayer', 'primera línea del backend']);
  });

  it.each([
    [500, 300],
    [200, 200],
  ])('a stored list of 300 loads %d → %d entries', async (logSize, expected) => {
    const list = Array.from({ length: 300 }, (_, i) => ({ message: `s${i}`, level: 'info', source: 'ws', timestamp: i }));
    installFakeBridge(storeHandlers({ 'settings.json': { logs_state: list } }).handlers);
    usePreferencesStore.setState({ logSize });
    await useLogStore.getState().hydrate();
    const entries = useLogStore.getState().entries;
    expect(entries).toHaveLength(expected);
    expect(entries.at(-1)!.message).toBe('s299');
  });

  it('filters by level and source, and focusOn keeps only one of each', () => {
    const s = useLogStore.getState();
    s.addEntry('warn', 'system', 'a');
    s.addEntry('info', 'system', 'b');
    s.addEntry('warn', 'ws', 'c');
    s.focusOn('warn', 'system');
    expect(JSON.parse(useLogStore.getState().exportToJson()).map((e: { message: string }) => e.message)).toEqual(['a']);
    useLogStore.getState().toggleSource('ws');
    expect(JSON.parse(useLogStore.getState().exportToJson())).toHaveLength(2);
  });
});
