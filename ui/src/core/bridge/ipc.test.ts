import { describe, expect, it, vi } from 'vitest';
import { BRIDGE_UNAVAILABLE, IpcError, invoke, listen } from './ipc';
import { installFakeBridge } from '../test/fakeBridge';

describe('invoke', () => {
  it('passes command and args to the bridge and resolves with its answer', async () => {
    const fake = installFakeBridge({
      get_balance: (args) => ({ asset: (args as { asset: string }).asset, free: '1.5' }),
    });

    await expect(invoke<{ free: string }>('get_balance', { asset: 'BTC' })).resolves.toEqual({
      asset: 'BTC',
      free: '1.5',
    });
    expect(fake.calls).toEqual([{ command: 'get_balance', args: { asset: 'BTC' } }]);
  });

  it('rejects with exactly the text the backend rejected with', async () => {
    installFakeBridge({
      place_order: () => {
        throw 'insufficient balance: need 10.00 USDT';
      },
    });

    const err = await invoke('place_order').catch((e: unknown) => e);
    expect(err).toBeInstanceOf(IpcError);
    expect((err as IpcError).message).toBe('insufficient balance: need 10.00 USDT');
    expect((err as IpcError).command).toBe('place_order');
  });

  it('rejects with "bridge unavailable" when no shell injected the bridge', async () => {
    await expect(invoke('greet')).rejects.toThrow(new IpcError('greet', BRIDGE_UNAVAILABLE));
  });
});

describe('listen', () => {
  it('delivers payloads until unlistened', () => {
    const fake = installFakeBridge();
    const got: unknown[] = [];
    const off = listen<{ state: string }>('ws:status', (p) => got.push(p.state));

    fake.emit('ws:status', { state: 'connected' });
    fake.emit('log:entry', { msg: 'other event' });
    off();
    fake.emit('ws:status', { state: 'closed' });

    expect(got).toEqual(['connected']);
    expect(fake.listenerCount()).toBe(0);
  });

  it('tells the backend once a held event has its listener, and only for held events', async () => {
    const order: string[] = [];
    const invokeFn = vi.fn(async (command: string, args?: object) => {
      order.push(`invoke ${command} ${JSON.stringify(args)}`);
      return null;
    });
    window.__HALVORIX__ = {
      invoke: invokeFn,
      listen: vi.fn((event: string) => {
        order.push(`listen ${event}`);
        return () => {};
      }),
    };

    listen('ws:status', () => {});
    listen('log:entry', () => {});
    await Promise.resolve();
    await Promise.resolve();

    expect(order).toEqual(['listen ws:status', 'listen log:entry', 'invoke plugin:event|listen {"event":"log:entry"}']);
  });

  it('keeps the listener when the backend cannot be told', async () => {
    const fake = installFakeBridge();
    const got: unknown[] = [];
    listen('log:entry', (p) => got.push(p));
    await new Promise((r) => setTimeout(r, 0));
    fake.emit('log:entry', { message: 'x' });
    expect(got).toEqual([{ message: 'x' }]);
  });

  it('unlisten reaches the bridge once even when called twice', () => {
    const unlisten = vi.fn();
    window.__HALVORIX__ = { invoke: vi.fn(), listen: vi.fn(() => unlisten) };

    const off = listen('test:event', () => {});
    off();
    off();

    expect(unlisten).toHaveBeenCalledTimes(1);
  });

  it('is a no-op without a bridge', () => {
    const off = listen('test:event', () => {
      throw new Error('must not be called');
    });
    expect(() => off()).not.toThrow();
  });
});
