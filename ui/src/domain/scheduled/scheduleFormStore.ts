// The scheduled-order form's values (the "schedule" tab of the order panel).
import { create } from 'zustand';
import { decimalText, quotientText } from '../orders/orderMath';
import { useScheduledStore } from './scheduledStore';
import {
  buildScheduleRequest,
  defaultExecuteAt,
  initialFormValues,
  validateSchedule,
  withSeconds,
  type ScheduleFormValues,
  type ScheduleIssue,
} from './scheduledLogic';

/** Clock seam for tests. */
export const scheduleClock = { now: () => Date.now() };

export interface ScheduleFormState {
  values: ScheduleFormValues;
  secondsText: string;
  attempted: boolean;
  sending: boolean;
  patch(p: Partial<ScheduleFormValues>): void;
  followPair(pair: string | null): void;
  setType(type: 'LIMIT' | 'MARKET'): void;
  setSecondsText(text: string): void;
  /** The date-time input: a chosen minute plus the seconds text. */
  setMinute(ms: number): void;
  commitSeconds(): void;
  applyPrice(price: string): void;
  submit(catalogue: { size: number; has: (p: string) => boolean }): Promise<ScheduleIssue | null>;
}

const secondsOf = (text: string) => {
  const n = Number.parseInt(text, 10);
  return Number.isFinite(n) ? Math.min(59, Math.max(0, n)) : 0;
};

export const useScheduleFormStore = create<ScheduleFormState>()((set, get) => ({
  values: initialFormValues(null, scheduleClock.now()),
  secondsText: '00',
  attempted: false,
  sending: false,

  patch: (p) => set({ values: { ...get().values, ...p } }),

  followPair(pair) {
    const symbol = pair ?? '';
    if (symbol && symbol !== get().values.symbol) set({ values: { ...get().values, symbol } });
  },

  setType(type) {
    if (type === get().values.orderType) return;
    set({ values: { ...get().values, orderType: type, quantity: '', quoteOrderQty: '' } });
  },

  setSecondsText(text) {
    const digits = text.replace(/\D/g, '').slice(0, 2);
    const v = get().values;
    set({ secondsText: digits, values: { ...v, executeAt: withSeconds(v.executeAt, secondsOf(digits), scheduleClock.now()) } });
  },

  setMinute(ms) {
    if (!Number.isFinite(ms)) return;
    const minute = Math.floor(ms / 60000) * 60000;
    set({ values: { ...get().values, executeAt: minute + secondsOf(get().secondsText) * 1000 } });
  },

  commitSeconds() {
    set({ secondsText: String(secondsOf(get().secondsText)).padStart(2, '0') });
  },

  applyPrice(price) {
    if (get().values.orderType === 'LIMIT') set({ values: { ...get().values, price } });
  },

  async submit(catalogue) {
    if (get().sending) return null;
    set({ attempted: true });
    const issue = validateSchedule(get().values, catalogue, scheduleClock.now());
    if (issue) return issue;
    set({ sending: true });
    try {
      const answer = await useScheduledStore.getState().create(buildScheduleRequest(get().values));
      if (answer) {
        set({
          values: {
            ...get().values,
            quantity: '',
            quoteOrderQty: '',
            price: '',
            triggerPrice: '',
            executeAt: defaultExecuteAt(scheduleClock.now()),
          },
          secondsText: '00',
          attempted: false,
        });
      }
      return null;
    } finally {
      set({ sending: false });
    }
  },
}));

/** What a buy preset button puts into the form. */
export function presetPatch(
  v: ScheduleFormValues,
  preset: number,
  livePrice: number | null,
  dec: { base: number; quote: number },
): Partial<ScheduleFormValues> | null {
  if (v.orderType === 'MARKET') return { quoteOrderQty: decimalText(preset, dec.quote) };
  const typed = Number(v.price.trim());
  const ref = Number.isFinite(typed) && typed > 0 ? typed : (livePrice ?? 0);
  return ref > 0 ? { quantity: quotientText(preset, ref, dec.base) } : null;
}

export function presetChosen(v: ScheduleFormValues, preset: number, livePrice: number | null, quoteDec: number): boolean {
  if (v.orderType === 'MARKET') return v.quoteOrderQty === decimalText(preset, quoteDec);
  const typed = Number(v.price.trim());
  const ref = Number.isFinite(typed) && typed > 0 ? typed : (livePrice ?? 0);
  const q = Number(v.quantity);
  return ref > 0 && Number.isFinite(q) && Math.abs(q * ref - preset) < Math.max(0.5, preset * 0.02);
}

export function resetScheduleFormForTests(now = scheduleClock.now()): void {
  useScheduleFormStore.setState({ values: initialFormValues(null, now), secondsText: '00', attempted: false, sending: false });
}
