// Spanish texts (the default language). Same keys and placeholders as en.ts.
export const es = {
  app: { title: 'Halvorix' },
  toolbar: {
    logo: 'Halvorix',
    apiKeys: 'API Keys',
    paper: 'PAPER',
    paperTooltip: 'Modo paper: las órdenes se simulan',
    paperTitle: 'Modo paper activo',
    ws: {
      private: 'WebSocket privado',
      tooltip: 'WebSocket (conexión pública)',
      status: {
        connected: 'conectado',
        disconnected: 'desconectado',
        reconnecting: 'reconectando',
        no_credentials: 'sin credenciales',
        invalid_credentials: 'claves rechazadas por Quon',
        unknown: 'desconocido',
      },
    },
    settings: { tooltip: 'Ajustes' },
    window: { minimize: 'Minimizar', maximize: 'Maximizar', close: 'Cerrar', restore: 'Restaurar' },
  },
  apiKeyAlert: {
    badge: 'API key no válida',
    tooltip: 'La API key guardada ya no funciona (caducó o se revocó): pulsa para configurar una nueva',
  },
  order: {
    warnings: {
      paperMode:
        'MODO PAPER: esta orden se simula y NO se envía a Quon. Desactívalo en Ajustes → Paper Trading para operar de verdad.',
    },
  },
  logs: {
    title: 'Log',
    empty: 'No hay entradas',
    counter: 'Mostrando {{shown}} de {{total}} entradas',
    filters: { level: 'Nivel', source: 'Origen' },
    actions: {
      clear: 'Vaciar',
      export: 'Copiar',
      exported: 'Log copiado al portapapeles',
      exportError: 'No se pudo copiar el log',
      toEnd: 'Ir al final',
      close: 'Cerrar',
    },
    levels: { info: 'Info', warn: 'Aviso', error: 'Error', debug: 'Depuración', trace: 'Traza' },
    sources: { ws: 'WS', rest: 'REST', scheduler: 'Programadas', ui: 'Interfaz', system: 'Sistema' },
  },
  sections: {
    empty: '—',
    tabs: {
      full: { operate: 'Operar', schedule: 'Programar', positions: 'Posiciones', scheduled: 'Programadas', orders: 'Órdenes', performance: 'Rendimiento' },
      short: { operate: 'Operar', schedule: 'Progr.', positions: 'Pos.', scheduled: 'Progr.', orders: 'Órd.', performance: 'Rend.' },
    },
  },
  delisted: { badge: { tooltip: 'Pares deslistados recientemente: {{count}}' } },
};
