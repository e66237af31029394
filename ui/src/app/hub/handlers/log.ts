// Backend log records into the log panel.
import { normalizeLogEntry, useLogStore } from '../../../domain/logs/logStore';
import type { DomainHandlers } from '../events';

export const logHandlers: DomainHandlers = {
  'log:entry': (payload) => {
    const e = normalizeLogEntry(payload);
    if (!e) return;
    useLogStore.getState().addEntry(e.level, e.source, e.message, e.metadata, e.timestamp);
  },
};
