// What the title bar shows about the streams and delisted pairs. The stores
// that own these facts (connection store, delisted register) feed this one;
// the title bar only reads it.
import { create } from 'zustand';

export interface StatusSources {
  publicStatus: string;
  privateStatus: string;
  /** Pairs delisted within the last 24 h and after the last acknowledgement. */
  delistedRecent: number;
  acknowledgeDelisted: () => void;
}

export const useStatusSources = create<StatusSources>()(() => ({
  publicStatus: 'disconnected',
  privateStatus: 'no_credentials',
  delistedRecent: 0,
  acknowledgeDelisted: () => {},
}));
