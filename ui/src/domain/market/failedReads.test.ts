// A key whose read failed is never saved over, whatever changes follow.
import { describe, expect, it } from 'vitest';
import { historySaves, resetMarketStoreForTests, useMarketStore } from './marketStore';
import { useDelistedStore } from './delistedStore';
import { useDrawingsStore } from '../chart/drawingsStore';
import { useNotesStore } from '../chart/notesStore';
import { installStoreFake, settle } from '../../core/test/storeFake';
import type { Kline } from './types';

const k: Kline = { symbol: 'X', interval: '1m', openTime: 1, open: '1', high: '1', low: '1', close: '1', volume: '1', isClosed: true };

describe('failed reads are not saved over', () => {
  it.each<[string, string, () => Promise<void>, () => void]>([
    ['kline_history', 'history.json', () => useMarketStore.getState().hydrate(), () => useMarketStore.getState().seedHistory('X:Min1', [k])],
    ['market_state', 'settings.json', () => useMarketStore.getState().hydrate(), () => useMarketStore.getState().setKlineInterval('Day1')],
    ['delisted_symbols_state', 'settings.json', () => useDelistedStore.getState().hydrate(), () => useDelistedStore.getState().markDelisted('XUSDT', 'live', 'positionAlert')],
    ['drawings_state', 'settings.json', () => useDrawingsStore.getState().hydrate(), () => void useDrawingsStore.getState().addLine('XUSDT', 5)],
    ['chart_notes', 'settings.json', () => useNotesStore.getState().hydrate(), () => useNotesStore.getState().setNote('XUSDT', 'hola')],
  ])('%s', async (key, file, hydrate, change) => {
    resetMarketStoreForTests();
    const stored = { untouched: true };
    const fake = installStoreFake({ [file]: { [key]: stored } });
    fake.failing.add(key);
    await hydrate();
    change();
    await historySaves.idle();
    await settle();
    expect(fake.files[file]![key]).toEqual(stored);
  });
});
