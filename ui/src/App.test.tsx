import { describe, expect, it } from 'vitest';
import { act, render, waitFor } from '@testing-library/react';
import App from './App';
import { installFakeBridge } from './test/fakeBridge';

function text(id: string): string | null | undefined {
  return document.getElementById(id)?.textContent;
}

describe('App', () => {
  it('shows the greet answer and the events the backend sends', async () => {
    const fake = installFakeBridge({ greet: () => 'Hello from Halvorix' });
    render(<App />);

    await waitFor(() => expect(document.body.dataset.ready).toBe('1'));
    expect(text('greet')).toBe('Hello from Halvorix');
    expect(text('event-count')).toBe('0');

    act(() => {
      fake.emit('ws:status', { state: 'connected' });
      fake.emit('test:event', { n: 2, note: 'ñ' });
    });

    expect(text('last-event')).toBe('test:event {"n":2,"note":"ñ"}');
    expect(text('event-count')).toBe('2');
  });

  it('shows a rejected greet as an error and still marks the page ready', async () => {
    installFakeBridge({
      greet: () => {
        throw 'backend not ready';
      },
    });
    render(<App />);

    await waitFor(() => expect(document.body.dataset.ready).toBe('1'));
    expect(text('greet')).toBe('error: backend not ready');
  });

  it('drops its listeners when unmounted', async () => {
    const fake = installFakeBridge({ greet: () => 'hi' });
    const { unmount } = render(<App />);
    expect(fake.listenerCount()).toBe(3);

    unmount();
    expect(fake.listenerCount()).toBe(0);
  });
});
