import { afterEach, describe, expect, it, vi } from 'vitest';
import { i18n, setLanguage } from './index';

afterEach(() => setLanguage('es'));

describe("views' t()", () => {
  it.each([
    { lng: 'es', key: 'order.price', text: 'Precio' },
    { lng: 'en', key: 'order.price', text: 'Price' },
    { lng: 'es', key: 'no.such.key', text: 'no.such.key' },
  ])('$lng $key: the same text, made once per fixed t()', ({ lng, key, text }) => {
    const spy = vi.spyOn(i18n, 't');
    const t = i18n.getFixedT(lng);
    expect([t(key), t(key), t(key)]).toEqual([text, text, text]);
    expect(spy).toHaveBeenCalledTimes(1);
    // A t() of another language, or a new one after a change, makes its own.
    setLanguage(lng === 'es' ? 'en' : 'es');
    expect(i18n.getFixedT(lng)(key)).toBe(text);
    expect(spy).toHaveBeenCalledTimes(2);
  });

  it('texts with figures are made on each call; a t() that follows the language is not kept', () => {
    const t = i18n.getFixedT('en');
    expect(t('order.decimalsLimit', { max: 8 })).toBe('Orders carry at most 8 decimals');
    expect(t('order.decimalsLimit', { max: 2 })).toBe('Orders carry at most 2 decimals');
    const follows = i18n.getFixedT(null, 'translation');
    expect(follows('order.price')).toBe('Precio');
    setLanguage('en');
    expect(follows('order.price')).toBe('Price');
  });
});
