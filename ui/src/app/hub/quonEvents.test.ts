import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { registerQuonEvents } from './quonEvents';
import { HUB_EVENTS } from './events';
import { marketHandlers } from './handlers/market';
import { installStoreFake, settle } from '../../core/test/storeFake';
import { resetMarketStoreForTests, useMarketStore } from '../../domain/market/marketStore';
import { useConnectionStore } from '../../domain/market/connectionStore';
import { useLogStore } from '../../domain/logs/logStore';
import { usePreferencesStore } from '../../core/prefs/preferencesStore';

let off: () => void = () => {};
beforeEach(() => {
  resetMarketStoreForTests();
  useConnectionStore.setState({ public: 'disconnected', private: 'no_credentials' });
});
afterEach(() => off());

describe('events hub', () => {
  it('registers the eighteen listeners once and then takes the statuses from the backend', async () => {
    const fake = installStoreFake({}, { api_get_ws_status: () => ({ private: 'connected', public: 'reconnecting' }) });
    off = registerQuonEvents();
    const second = registerQuonEvents();
    await settle();
    expect(HUB_EVENTS).toHaveLength(18);
    for (const e of HUB_EVENTS) expect(fake.bridge.listenerCount(e)).toBe(1);
    expect(useConnectionStore.getState()).toMatchObject({ public: 'reconnecting', private: 'connected' });
    second();
    expect(fake.bridge.listenerCount()).toBe(18);
    off();
    expect(fake.bridge.listenerCount()).toBe(0);
  });

  it('dispatches market pushes and statuses to their stores', async () => {
    const fake = installStoreFake({}, { api_get_ws_status: () => ({}) });
    off = registerQuonEvents();
    await settle();
    fake.bridge.emit('ws:book_ticker', { symbol: 'BTCUSDT', bidPrice: '1', bidQuantity: '2', askPrice: '3', askQuantity: '4' });
    fake.bridge.emit('ws:depth', { symbol: 'BTCUSDT', bids: [['1', '2']], asks: [], version: '9', cts: 0 });
    fake.bridge.emit('ws:kline', {
      symbol: 'BTCUSDT', interval: 'Min1', openTime: 60_000, open: '1', high: '2', low: '1', close: '2', volume: '5', isClosed: false,
    });
    fake.bridge.emit('ws:trade', { symbol: 'BTCUSDT', price: '2.5', qty: '1', time: 61_000, tradeType: 2, tradeId: 'a' });
    fake.bridge.emit('ws:status', { public: 'connected' });
    const s = useMarketStore.getState();
    expect(s.bookTickers.BTCUSDT).toEqual({ bidPrice: '1', bidQty: '2', askPrice: '3', askQty: '4' });
    expect(s.depth.BTCUSDT!.bids).toEqual([['1', '2']]);
    expect(s.klines['BTCUSDT:Min1']!.at(-1)).toMatchObject({ close: '2.5', high: '2.5' });
    expect(s.lastPrice.BTCUSDT).toBe(2.5);
    expect(useConnectionStore.getState().public).toBe('connected');
  });

  it('bad payloads are ignored with a warning; a throwing handler is logged as an error and leaves that listener and the others working', async () => {
    const fake = installStoreFake({}, { api_get_ws_status: () => ({}) });
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    const original = marketHandlers['ws:trade']!;
    let boom = true;
    marketHandlers['ws:trade'] = (p) => {
      if (boom) throw new Error('boom');
      original(p);
    };
    try {
      off = registerQuonEvents();
      await settle();
      for (const bad of [null, 'text', [], { price: '1' }]) fake.bridge.emit('ws:book_ticker', bad);
      fake.bridge.emit('ws:kline', { symbol: 'BTCUSDT', interval: 'Min1' });
      fake.bridge.emit('ws:status', 42);
      fake.bridge.emit('ws:trade', { symbol: 'BTCUSDT', price: '2', qty: '1', time: 1, tradeType: 1, tradeId: 'x' });
      expect(warn.mock.calls.filter((c) => c[0] === '[quonEvents]').map((c) => c[1])).toEqual([
        ...Array(4).fill('payload inválido en ws:book_ticker'),
        'payload inválido en ws:kline',
        'payload inválido en ws:status',
      ]);
      // A throw while applying a good payload is not called a bad payload.
      expect(error.mock.calls.filter((c) => c[0] === '[quonEvents]').map((c) => [c[1], String(c[2])])).toEqual([
        ['error al aplicar ws:trade', 'Error: boom'],
      ]);
      boom = false;
      fake.bridge.emit('ws:trade', { symbol: 'BTCUSDT', price: '3', qty: '1', time: 2, tradeType: 1, tradeId: 'y' });
      fake.bridge.emit('ws:status', { private: 'connected', public: 7 });
      expect(useMarketStore.getState().lastPrice.BTCUSDT).toBe(3);
      expect(useConnectionStore.getState()).toMatchObject({ public: 'disconnected', private: 'connected' });
      expect(useMarketStore.getState().bookTickers).toEqual({});
    } finally {
      marketHandlers['ws:trade'] = original;
    }
  });

  it('reads the open orders again when the private stream comes back after a drop, not on its first connection', async () => {
    const calls: string[] = [];
    const fake = installStoreFake({}, {
      api_get_ws_status: () => ({}),
      api_get_open_orders: () => {
        calls.push('open');
        return [];
      },
    });
    off = registerQuonEvents();
    await settle();
    for (const [status, reads] of [['connected', 0], ['reconnecting', 0], ['connected', 1], ['connected', 1], ['disconnected', 1], ['connected', 2]] as const) {
      fake.bridge.emit('ws:status', { private: status });
      await settle();
      expect([status, calls.length]).toEqual([status, reads]);
    }
  });

  it('a failed status request is only logged; events that came first are kept', async () => {
    let answer!: (v: unknown) => void;
    const fake = installStoreFake({}, {
      api_get_ws_status: () => new Promise((_, reject) => (answer = reject)),
    });
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    off = registerQuonEvents();
    await settle();
    fake.bridge.emit('ws:status', { public: 'connected' });
    answer('sin backend');
    await settle();
    expect(useConnectionStore.getState().public).toBe('connected');
    expect(warn).toHaveBeenCalledWith('[quonEvents]', 'no se pudo consultar el estado de los WebSocket', 'sin backend');
  });

  it('fills, executed and failed scheduled orders and triggered alerts reach the log; paper balances follow ws:account only in paper mode', async () => {
    const fake = installStoreFake({}, { api_get_ws_status: () => ({}), 'plugin:notification|notify': () => null });
    useLogStore.setState({ entries: [] });
    off = registerQuonEvents();
    await settle();
    fake.bridge.emit('ws:fill', {
      symbol: 'BTCUSDT', id: '1', orderId: 'o1', price: '100', qty: '0.5', quoteQty: '50', commission: '0.1',
      commissionAsset: 'BNB', time: 1, isBuyer: true, isMaker: false,
    });
    fake.bridge.emit('scheduled:executed', { id: 's1', orderId: 'o2', symbol: 'ETHUSDT', side: 'SELL', orderType: 'MARKET', quantity: '2' });
    fake.bridge.emit('scheduled:failed', { id: 's2', symbol: 'ETHUSDT' });
    fake.bridge.emit('alert:triggered', { id: 'a1', symbol: 'BTCUSDT', price: '100', condition: 'ABOVE', triggeredPrice: null });
    const messages = useLogStore.getState().entries.map((e) => `${e.level}/${e.source}: ${e.message}`);
    expect(messages).toEqual(expect.arrayContaining([
      'info/ws: fill BUY 0.5 BTCUSDT @ 100',
      'info/scheduler: programada ejecutada: MARKET SELL ETHUSDT',
      'error/scheduler: programada fallida: ETHUSDT — ',
      'warn/system: alerta disparada: BTCUSDT cruzó 100 (actual —)',
    ]));

    usePreferencesStore.setState({ paperTrading: false, paperBalances: { USDT: { free: 1, locked: 0 } } });
    fake.bridge.emit('ws:account', { balances: [{ asset: 'BTC', free: '2', locked: 'x' }] });
    expect(usePreferencesStore.getState().paperBalances).toEqual({ USDT: { free: 1, locked: 0 } });
    usePreferencesStore.setState({ paperTrading: true });
    fake.bridge.emit('ws:account', { balances: [{ asset: 'BTC', free: '2', locked: 'x' }] });
    expect(usePreferencesStore.getState().paperBalances).toEqual({ BTC: { free: 2, locked: 0 } });
  });
});
