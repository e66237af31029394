import { describe, expect, it } from 'vitest';
import { render, screen, waitFor } from '@testing-library/react';
import App from './App';
import { installFakeBridge, storeHandlers } from '../core/test/fakeBridge';
import { resetStartupForTests } from './startup';

describe('App', () => {
  it('draws the frame and loads the stored preferences first', async () => {
    resetStartupForTests();
    const store = storeHandlers({ 'settings.json': { preferences: { language: 'en', theme: 'ivory' } } });
    const fake = installFakeBridge({ ...store.handlers, 'plugin:window|is_maximized': () => false });
    render(<App />);

    await waitFor(() => expect(document.body.dataset.ready).toBe('1'), { timeout: 20_000 });
    expect(screen.getByTestId('titlebar').textContent).toContain('Halvorix');
    expect(screen.getByRole('button', { name: 'Minimize' })).toBeTruthy();
    expect(document.documentElement.dataset.theme).toBe('ivory');
    const reads = fake.calls.filter((c) => c.command === 'plugin:store|get').map((c) => (c.args as { key: string }).key);
    expect(reads).toEqual([
      'preferences',
      'market_state',
      'kline_history',
      'favorites_state',
      'holdings_state',
      'orders_state',
      'drawings_state',
      'chart_notes',
      'ui_state',
      'logs_state',
      'delisted_symbols_state',
    ]);
    resetStartupForTests();
    // The whole window's modules load first; on a busy machine that alone takes seconds.
  }, 30000);
});
