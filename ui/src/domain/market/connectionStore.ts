// The two stream statuses as the backend last reported them.
import { create } from 'zustand';

export interface ConnectionState {
  public: string;
  private: string;
  setPublic(status: string): void;
  setPrivate(status: string): void;
}

export const useConnectionStore = create<ConnectionState>()((set) => ({
  public: 'disconnected',
  private: 'no_credentials',
  setPublic: (status) => set({ public: status }),
  setPrivate: (status) => set({ private: status }),
}));
