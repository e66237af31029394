// English texts. Same keys and placeholders as es.ts.
import type { es } from './es';

type Texts<T> = { [K in keyof T]: T[K] extends string ? string : Texts<T[K]> };

export const en: Texts<typeof es> = {
  app: { title: 'Halvorix' },
  toolbar: {
    logo: 'Halvorix',
    apiKeys: 'API Keys',
    paper: 'PAPER',
    paperTooltip: 'Paper mode: orders are simulated',
    paperTitle: 'Paper mode active',
    ws: {
      private: 'Private WebSocket',
      tooltip: 'WebSocket (public connection)',
      status: {
        connected: 'connected',
        disconnected: 'disconnected',
        reconnecting: 'reconnecting',
        no_credentials: 'no credentials',
        invalid_credentials: 'keys rejected by Quon',
        unknown: 'unknown',
      },
    },
    settings: { tooltip: 'Settings' },
    window: { minimize: 'Minimize', maximize: 'Maximize', close: 'Close', restore: 'Restore' },
  },
  apiKeyAlert: {
    badge: 'API key not working',
    tooltip: 'The saved API key no longer works (expired or revoked): click to configure a new one',
  },
  order: {
    warnings: {
      paperMode:
        'PAPER MODE: this order is simulated and is NOT sent to Quon. Turn it off in Settings → Paper Trading to trade for real.',
    },
  },
  logs: {
    title: 'Log',
    empty: 'No entries',
    counter: 'Showing {{shown}} of {{total}} entries',
    filters: { level: 'Level', source: 'Source' },
    actions: {
      clear: 'Clear',
      export: 'Copy',
      exported: 'Log copied to clipboard',
      exportError: 'Could not copy the log',
      toEnd: 'Go to end',
      close: 'Close',
    },
    levels: { info: 'Info', warn: 'Warning', error: 'Error', debug: 'Debug', trace: 'Trace' },
    sources: { ws: 'WS', rest: 'REST', scheduler: 'Scheduled', ui: 'Interface', system: 'System' },
  },
  sections: {
    empty: '—',
    tabs: {
      full: { operate: 'Trade', schedule: 'Schedule', positions: 'Positions', scheduled: 'Scheduled', orders: 'Orders', performance: 'Performance' },
      short: { operate: 'Trade', schedule: 'Sched.', positions: 'Pos.', scheduled: 'Sched.', orders: 'Orders', performance: 'Perf.' },
    },
  },
  delisted: { badge: { tooltip: 'Recently delisted pairs: {{count}}' } },
};
