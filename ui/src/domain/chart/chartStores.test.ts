import { beforeEach, describe, expect, it, vi } from 'vitest';
import { installStoreFake, settle } from '../../core/test/storeFake';
import { normalizeLines, useDrawingsStore } from './drawingsStore';
import { useNotesStore } from './notesStore';
import { crossingsClock, hasRecentCrossing, useCrossingsStore } from './crossingsStore';
import { createCrossingTracker } from './crossingWatcher';

beforeEach(() => {
  useDrawingsStore.setState({ lines: {}, hydrated: false });
  useNotesStore.setState({ notes: {}, hydrated: false });
  useCrossingsStore.getState().clear();
});

describe('drawingsStore', () => {
  it('reads lines with valid prices under fresh ids and drops the rest', () => {
    const lines = normalizeLines({ btcusdt: [{ id: 'old', price: 5 }, { price: 0 }, { price: '3' }, null], ETHUSDT: [{ price: -1 }], X: 'no' });
    expect(Object.keys(lines)).toEqual(['BTCUSDT']);
    expect(lines.BTCUSDT).toHaveLength(1);
    expect(lines.BTCUSDT![0]!.id).toMatch(/^line-[0-9a-z]+-\d+$/);
    expect(lines.BTCUSDT![0]!.id).not.toBe('old');
  });
  it('adds, moves, removes and clears with saves after hydration only', async () => {
    const fake = installStoreFake();
    const d = useDrawingsStore.getState();
    d.addLine('BTCUSDT', 10);
    await settle();
    expect(fake.files['settings.json']!.drawings_state).toBeUndefined();
    await d.hydrate();
    expect(d.addLine('', 5)).toBeUndefined();
    expect(d.addLine('BTCUSDT', 0)).toBeUndefined();
    const a = d.addLine('btcusdt', 100)!;
    d.moveLine('BTCUSDT', a.id, NaN);
    d.moveLine('BTCUSDT', a.id, 101);
    await settle();
    expect(fake.files['settings.json']!.drawings_state).toEqual({ BTCUSDT: [{ id: expect.any(String), price: 10 }, { id: a.id, price: 101 }] });
    d.removeLine('BTCUSDT', a.id);
    d.clearLines('BTCUSDT');
    await settle();
    expect(fake.files['settings.json']!.drawings_state).toEqual({});
  });
});

describe('a chart change made before its store has loaded', () => {
  // The store loads late in the start-up chain: a line or note made meanwhile
  // is applied over what was stored, and saved once the load has finished.
  it.each([
    {
      name: 'alert line',
      key: 'drawings_state',
      stored: { ETHUSDT: [{ id: 'x', price: 5 }] },
      change: () => useDrawingsStore.getState().addLine('BTCUSDT', 100),
      load: () => useDrawingsStore.getState().hydrate(),
      shown: () => useDrawingsStore.getState().lines,
      expected: { ETHUSDT: [{ id: expect.any(String), price: 5 }], BTCUSDT: [{ id: expect.any(String), price: 100 }] },
    },
    {
      name: 'chart note',
      key: 'chart_notes',
      stored: { ETHUSDT: 'vieja' },
      change: () => useNotesStore.getState().setNote('BTCUSDT', 'nueva'),
      load: () => useNotesStore.getState().hydrate(),
      shown: () => useNotesStore.getState().notes,
      expected: { ETHUSDT: 'vieja', BTCUSDT: 'nueva' },
    },
  ])('$name: kept over the stored value and saved after the load', async ({ key, stored, change, load, shown, expected }) => {
    let release!: () => void;
    const gate = new Promise<void>((r) => (release = r));
    const fake = installStoreFake({ 'settings.json': { [key]: stored } });
    const get = fake.bridge.invoke.bind(fake.bridge);
    fake.bridge.invoke = async (command, args) => {
      if (command === 'plugin:store|get') await gate;
      return get(command, args);
    };
    const loading = load();
    change();
    await settle();
    expect(fake.files['settings.json']![key]).toEqual(stored);
    release();
    await loading;
    await settle();
    expect(shown()).toEqual(expected);
    expect(fake.files['settings.json']![key]).toEqual(expected);
  });
});

describe('notesStore', () => {
  it('keeps the first 2000 characters and removes blank notes', async () => {
    const fake = installStoreFake({ 'settings.json': { chart_notes: { btcusdt: 'hola', ETHUSDT: '   ', X: 5 } } });
    await useNotesStore.getState().hydrate();
    expect(useNotesStore.getState().notes).toEqual({ BTCUSDT: 'hola' });
    useNotesStore.getState().setNote('SOLUSDT', 'x'.repeat(2500));
    useNotesStore.getState().setNote('BTCUSDT', '  \n ');
    await settle();
    const saved = fake.files['settings.json']!.chart_notes as Record<string, string>;
    expect(Object.keys(saved)).toEqual(['SOLUSDT']);
    expect(saved.SOLUSDT).toHaveLength(2000);
  });
});

describe('crossingsStore', () => {
  it('keeps the newest first, drops ones a minute older, caps at 20', () => {
    vi.spyOn(crossingsClock, 'now').mockReturnValue(1_000_000);
    const c = useCrossingsStore.getState();
    c.push({ symbol: 'A', linePrice: 1, price: 1, direction: 'up', at: 900_000 });
    c.push({ symbol: 'B', linePrice: 1, price: 1, direction: 'up', at: 950_000 });
    const third = c.push({ symbol: 'C', linePrice: 1, price: 1, direction: 'down' });
    expect(third.id).toBe('C-1000000-2');
    expect(useCrossingsStore.getState().crossings.map((x) => x.symbol)).toEqual(['C', 'B']);
    for (let i = 0; i < 30; i++) c.push({ symbol: 'D', linePrice: 1, price: 1, direction: 'up', at: 1_000_000 + i });
    expect(useCrossingsStore.getState().crossings).toHaveLength(20);
    c.dismiss(useCrossingsStore.getState().crossings[0]!.id);
    expect(useCrossingsStore.getState().crossings).toHaveLength(19);
    expect(hasRecentCrossing(useCrossingsStore.getState().crossings, 'D', 1_000_028 + 11_999)).toBe(true);
    expect(hasRecentCrossing(useCrossingsStore.getState().crossings, 'D', 1_000_028 + 12_000)).toBe(false);
  });
});

describe('crossing tracker', () => {
  const market = (lastPrice: Record<string, number>) => ({ lastPrice, bookTickers: {}, tickers24h: {} });
  it('reports a crossing only against a remembered price, for every pair with lines', () => {
    const tr = createCrossingTracker();
    const lines = { BTCUSDT: [{ id: 'l', price: 100 }], ETHUSDT: [{ id: 'm', price: 10 }] };
    expect(tr.evaluate(market({ BTCUSDT: 99, ETHUSDT: 11 }), lines)).toEqual([]);
    expect(tr.evaluate(market({ BTCUSDT: 100, ETHUSDT: 9 }), lines)).toEqual([
      { symbol: 'BTCUSDT', price: 100, linePrice: 100, direction: 'up' },
      { symbol: 'ETHUSDT', price: 9, linePrice: 10, direction: 'down' },
    ]);
    tr.reset();
    expect(tr.evaluate(market({ BTCUSDT: 99, ETHUSDT: 11 }), lines)).toEqual([]);
  });
});
