import { beforeEach, describe, expect, it, vi } from 'vitest';
import { toast } from 'sonner';
import { installFakeBridge, storeHandlers } from '../../core/test/fakeBridge';
import { resetPersistForTests } from '../../core/persist/persist';
import { usePreferencesStore } from '../../core/prefs/preferencesStore';
import { useFavoritesStore } from '../market/favoritesStore';
import { useMarketStore } from '../market/marketStore';
import { resetHoldingsForTests, useHoldingsStore } from '../holdings/holdingsStore';
import { buyCheckOf, pairContext, resetOrderFormForTests, useOrderFormStore } from './orderFormStore';
import { orderPanelHandle } from './orderFormHandle';

type Params = { clientOrderId: string; side: string; orderType: string; quantity: string | null; quoteOrderQty: string | null; price: string | null };

function setup(answer: (p: Params) => unknown) {
  const sent: Params[] = [];
  const bridge = installFakeBridge({
    ...storeHandlers().handlers,
    api_place_order: (args) => {
      const p = (args as { params: Params }).params;
      sent.push(p);
      return answer(p);
    },
    api_get_account: () => ({ balances: [{ asset: 'USDT', free: '1000', locked: '0' }, { asset: 'BTC', free: '1', locked: '0' }] }),
  });
  return { sent, bridge };
}

const f = () => useOrderFormStore.getState();
const flush = () => new Promise((r) => setTimeout(r, 0));

beforeEach(() => {
  resetPersistForTests();
  resetHoldingsForTests();
  resetOrderFormForTests();
  usePreferencesStore.setState({ paperTrading: false, blockBuyWithoutBalance: true, buyPresets: [5, 10], ordersTab: 'operate' });
  useFavoritesStore.setState({ selectedSymbol: 'BTCUSDT' });
  useMarketStore.setState({ lastPrice: { BTCUSDT: 100 } });
  useHoldingsStore.setState({
    hydrated: true,
    lastAccountUpdate: Date.now(),
    balances: {
      USDT: { asset: 'USDT', free: 1000, locked: 0 } as never,
      BTC: { asset: 'BTC', free: 1, locked: 0 } as never,
    },
  });
  useOrderFormStore.setState({ type: 'LIMIT', priceText: '100', amountText: '10' });
});

describe('order form sending', () => {
  it('takes the stored order type once the preferences load', () => {
    usePreferencesStore.setState({ hydrated: false });
    usePreferencesStore.setState({ hydrated: true, orderType: 'MARKET' });
    expect(f().type).toBe('MARKET');
  });

  it('a rejection shows the backend text; the next order keeps the failed id even when edited; a success frees it', async () => {
    const error = vi.spyOn(toast, 'error');
    let reject = true;
    const { sent } = setup((p) => {
      if (reject) throw 'saldo insuficiente en Quon';
      return { orderId: '42', symbol: 'BTCUSDT', status: 'NEW', side: p.side, orderType: p.orderType, price: p.price, origQty: p.quantity };
    });
    await f().submit();
    expect(error).toHaveBeenLastCalledWith(expect.any(String), { description: 'saldo insuficiente en Quon' });
    await f().submit();
    expect(sent[1]!.clientOrderId).toBe(sent[0]!.clientOrderId);
    f().setPriceText('99');
    await f().submit();
    expect(sent[2]!.clientOrderId).toBe(sent[1]!.clientOrderId); // edited: still the failed id
    reject = false;
    await f().submit();
    expect(sent[3]!.clientOrderId).toBe(sent[2]!.clientOrderId);
    f().setAmountText('10');
    await f().submit();
    expect(sent[4]!.clientOrderId).not.toBe(sent[3]!.clientOrderId);
    expect(sent[0]).toMatchObject({ side: 'BUY', orderType: 'LIMIT', quantity: '0.1', price: '100', quoteOrderQty: null });
    expect(sent[0]!.clientOrderId).toMatch(/^hlx-[0-9a-z]+-[0-9a-z]{6}$/);
  });

  it('an unanswered order then an edited one: the earlier order found under the id is shown as the earlier one, never as the edit', async () => {
    const success = vi.spyOn(toast, 'success');
    const warning = vi.spyOn(toast, 'warning');
    // The first send reached the exchange but its answer and the look-up were lost.
    const earlier = { orderId: '7', symbol: 'BTCUSDT', side: 'BUY', orderType: 'LIMIT', price: '100.00', origQty: '0.10000', status: 'NEW' };
    let calls = 0;
    const { sent } = setup(() => {
      calls += 1;
      if (calls === 1) throw 'la petición HTTP superó el tiempo límite (10000 ms)';
      return earlier; // refused as a duplicate; the look-up answers the earlier order
    });
    await f().submit();
    f().setPriceText('90');
    f().setAmountText('9');
    await f().submit();
    expect(sent[1]!.clientOrderId).toBe(sent[0]!.clientOrderId);
    expect(sent[1]).toMatchObject({ price: '90' });
    expect(success).not.toHaveBeenCalled();
    expect(warning).toHaveBeenCalledTimes(1);
    const [, options] = warning.mock.calls[0]! as [string, { description: string }];
    expect(options.description).toContain('0.10000 @ 100.00');
    expect(options.description).toContain('#7');
    expect(options.description).not.toContain('90');
    expect(f().amountText).toBe('9'); // the edit was not sent: the form keeps it
    // The id is used up: the next order goes under a new one.
    await f().submit();
    expect(sent[2]!.clientOrderId).not.toBe(sent[0]!.clientOrderId);
  });

  it('while a send is in flight, submit and the quick buy (hotkeys) send nothing', async () => {
    let release!: (v: unknown) => void;
    const { sent } = setup(() => new Promise((r) => (release = r)));
    const first = f().submit();
    await flush();
    orderPanelHandle.submit();
    orderPanelHandle.buyAtMarket('100');
    await f().buyAtMarket();
    expect(sent).toHaveLength(1);
    release({ orderId: '1' });
    await first;
    expect(f().sending).toBe(false);
  });

  it('in paper mode the paper notice (a success, not a warning) replaces the sent-order toast', async () => {
    usePreferencesStore.setState({ paperTrading: true });
    const success = vi.spyOn(toast, 'success');
    const warning = vi.spyOn(toast, 'warning');
    setup(() => ({ orderId: '9' }));
    await f().submit();
    expect(warning).not.toHaveBeenCalled();
    expect(success).toHaveBeenCalledTimes(1);
    expect(success).toHaveBeenCalledWith('Modo paper activo', expect.objectContaining({ duration: 8000 }));
  });

  it('a failed check sends nothing; the quick buy sends the preset as a MARKET quote amount', async () => {
    const { sent } = setup(() => ({ orderId: '1' }));
    useOrderFormStore.setState({ amountText: '5000' });
    await f().submit();
    expect(sent).toHaveLength(0);
    f().choosePreset(10);
    await f().buyAtMarket();
    expect(sent[0]).toMatchObject({ orderType: 'MARKET', quoteOrderQty: '10', quantity: null });
    expect(f().type).toBe('MARKET');
    expect(usePreferencesStore.getState().orderType).toBe('MARKET');
  });

  it('a LIMIT sell goes with GTC and the floored quantity; with the schedule tab open the handle does nothing', async () => {
    const { sent } = setup(() => ({ orderId: '1' }));
    f().setSide('SELL');
    f().choosePct(50);
    await f().submit();
    expect(sent[0]).toMatchObject({ side: 'SELL', orderType: 'LIMIT', quantity: '0.5', price: '100' });
    usePreferencesStore.setState({ ordersTab: 'schedule' });
    orderPanelHandle.submit();
    await flush();
    expect(sent).toHaveLength(1);
  });
});

describe('order form numbers', () => {
  it('100 % of a 525.42 balance fills in and sends 525.42; a price finer than the pair is refused, not cut', async () => {
    const { sent } = setup(() => ({ orderId: '1' }));
    useHoldingsStore.setState({
      balances: {
        USDT: { asset: 'USDT', free: 1000, locked: 0 } as never,
        BTC: { asset: 'BTC', free: 525.42, locked: 0 } as never,
      },
    });
    f().setSide('SELL');
    f().setType('MARKET');
    f().choosePct(100);
    expect(f().qtyText).toBe('525.42');
    await f().submit();
    expect(sent[0]).toMatchObject({ side: 'SELL', orderType: 'MARKET', quantity: '525.42' });

    f().setType('LIMIT');
    f().setQtyText('1');
    f().setPriceText('100.009');
    await f().submit();
    expect(sent).toHaveLength(1);
    f().setPriceText('100.01');
    await f().submit();
    expect(sent[1]).toMatchObject({ orderType: 'LIMIT', quantity: '1', price: '100.01' });
  });
});

describe('order form across pairs', () => {
  it('another pair empties the price and quantity typed for the old one; the amount, side and type stay', () => {
    const cases: { from: string | null; to: string | null; cleared: boolean }[] = [
      { from: null, to: 'BTCUSDT', cleared: false }, // the first pair keeps what is there
      { from: 'BTCUSDT', to: 'BTCUSDT', cleared: false },
      { from: 'BTCUSDT', to: null, cleared: false }, // no pair: the form shows nothing to fill
      { from: 'BTCUSDT', to: 'ETHUSDT', cleared: true },
    ];
    for (const c of cases) {
      resetOrderFormForTests();
      if (c.from) f().followPair(c.from);
      useOrderFormStore.setState({ side: 'SELL', type: 'LIMIT', priceText: '65000', amountText: '10', qtyText: '0.5', chosenPct: 50 });
      f().followPair(c.to);
      const s = f();
      const label = `${c.from} -> ${c.to}`;
      expect([s.priceText, s.qtyText, s.chosenPct], label).toEqual(c.cleared ? ['', '', null] : ['65000', '0.5', 50]);
      expect([s.amountText, s.side, s.type], label).toEqual(['10', 'SELL', 'LIMIT']);
    }
  });
});

describe('the LIMIT price the form fills', () => {
  it('follows the live price until the user gives one; a typed or picked price stays', () => {
    const steps: { act: () => void; price: string }[] = [
      { act: () => f().followLivePrice(65008, 2), price: '65008' }, // filled while empty
      { act: () => f().followLivePrice(65950.5, 2), price: '65950.5' }, // still the form's own: follows
      { act: () => f().followLivePrice(0, 2), price: '65950.5' }, // no usable price: kept
      { act: () => f().setPriceText('65100'), price: '65100' }, // typed
      { act: () => f().followLivePrice(66000, 2), price: '65100' }, // a typed price stays
      { act: () => f().setPriceText(''), price: '' }, // emptied by the user
      { act: () => f().followLivePrice(64000, 2), price: '64000' }, // filled again, and follows
      { act: () => f().followLivePrice(63000, 2), price: '63000' },
      { act: () => orderPanelHandle.applyPrice('62500.10'), price: '62500.10' }, // picked from the book
      { act: () => f().followLivePrice(61000, 2), price: '62500.10' },
    ];
    useOrderFormStore.setState({ priceText: '' });
    steps.forEach((s, i) => {
      s.act();
      expect(f().priceText, `step ${i}`).toBe(s.price);
    });
  });

  it('a price the form filled and kept following is what the order sends', async () => {
    const { sent } = setup(() => ({ orderId: '1' }));
    useOrderFormStore.setState({ priceText: '' });
    f().followLivePrice(65008, 2);
    f().followLivePrice(100, 2); // the market moved on
    await f().submit();
    expect(sent[0]).toMatchObject({ orderType: 'LIMIT', price: '100' });
  });
});

describe('the form clock', () => {
  it('changes the store only when the balance turns stale or fresh, and the warning then shows', () => {
    const t0 = 1_000_000_000;
    useHoldingsStore.setState({ lastAccountUpdate: t0 });
    useOrderFormStore.setState({ now: t0 });
    const changes = vi.fn();
    const off = useOrderFormStore.subscribe(changes);
    f().tick(t0 + 10_000);
    f().tick(t0 + 290_000);
    expect(changes).not.toHaveBeenCalled();
    expect(buyCheckOf(f(), pairContext()).warning).toBeUndefined();
    f().tick(t0 + 300_001); // five minutes without an account answer
    expect(changes).toHaveBeenCalledTimes(1);
    expect(buyCheckOf(f(), pairContext()).warning).toBe('staleBalance');
    f().tick(t0 + 310_000);
    expect(changes).toHaveBeenCalledTimes(1);
    useHoldingsStore.setState({ lastAccountUpdate: t0 + 311_000 }); // an answer: fresh again at once
    expect(buyCheckOf(f(), pairContext()).warning).toBeUndefined();
    off();
  });
});
