// The backend's scheduled orders as the interface mirrors them: filled by
// `list_scheduled`, kept current by the "scheduled:" events and by the
// answers of the interface's own commands; an event handled while the list
// is on its way is applied over its answer. Nothing is persisted here.
import { create } from 'zustand';
import { toast } from 'sonner';
import { t } from '../../core/i18n';
import { errorText, invoke } from '../../core/bridge/ipc';
import { paperNotice } from '../orders/orderActions';
import { listLifecycle } from '../../core/persist/storeLifecycle';
import { upsertScheduled, type ScheduledOrder, type ScheduleRequest } from './scheduledLogic';

/** What the store needs of the favourites (PRICE orders promote their pair). */
const links = {
  isFavorite: (_pair: string): boolean => true,
  addFavorite: (_pair: string): unknown => undefined,
};
export function setScheduledFavoriteLinks(l: Partial<typeof links>): void {
  Object.assign(links, l);
}

export interface ScheduledState {
  orders: ScheduledOrder[];
  loading: boolean;
  hydrated: boolean;
  refresh(): Promise<void>;
  hydrate(): Promise<void>;
  create(request: ScheduleRequest): Promise<ScheduledOrder | null>;
  cancel(id: string): Promise<boolean>;
  clearHistory(): Promise<void>;
  applyUpdate(order: ScheduledOrder): void;
  applyExecuted(order: ScheduledOrder): void;
  applyFailed(order: ScheduledOrder): void;
  /** "scheduled:loaded": a list replaces the orders; anything else is ignored. */
  applyLoaded(list: unknown): void;
}

const isOrder = (v: unknown): v is ScheduledOrder =>
  typeof v === 'object' && v !== null && typeof (v as ScheduledOrder).id === 'string';

export const useScheduledStore = create<ScheduledState>()((set, get) => {
  const life = listLifecycle<ScheduledState>({ get, set });
  return {
    orders: [],
    loading: false,
    hydrated: false,

    async refresh() {
      set({ loading: true });
      try {
        const loaded = await life.load(async () => {
          const list = await invoke<unknown>('list_scheduled');
          return Array.isArray(list) ? { orders: list.filter(isOrder) } : null;
        });
        if (loaded) set({ hydrated: true });
      } catch {
        console.warn('[scheduled]', 'no se pudieron cargar las órdenes programadas');
      } finally {
        set({ loading: false });
      }
    },

    async hydrate() {
      await get().refresh();
      set({ hydrated: true });
    },

    async create(request) {
      let answer: ScheduledOrder;
      try {
        answer = await invoke<ScheduledOrder>('schedule_order', { order: request });
      } catch (reason) {
        toast.error(t('scheduled.toasts.error'), { description: errorText(reason) });
        return null;
      }
      if (!isOrder(answer)) return null;
      get().applyUpdate(answer);
      if (!paperNotice(answer.symbol)) toast.success(t('scheduled.toasts.created'), { description: answer.symbol });
      if (answer.triggerType === 'PRICE' && !links.isFavorite(answer.symbol)) {
        links.addFavorite(answer.symbol);
        toast.info(t('scheduled.toasts.favoritePromoted'), { description: answer.symbol });
      }
      return answer;
    },

    async cancel(id) {
      try {
        await invoke('cancel_scheduled', { id });
      } catch (reason) {
        toast.error(t('scheduled.toasts.error'), { description: errorText(reason) });
        return false;
      }
      const local = get().orders.find((o) => o.id === id);
      if (local) get().applyUpdate({ ...local, status: 'cancelled' });
      toast.success(t('scheduled.toasts.cancelled'), { description: local?.symbol });
      return true;
    },

    async clearHistory() {
      try {
        await invoke('clear_scheduled_history');
      } catch (reason) {
        toast.error(t('scheduled.toasts.error'), { description: errorText(reason) });
        return;
      }
      life.change((s) => ({ orders: s.orders.filter((o) => o.status === 'pending' || o.status === 'executing') }));
    },

    applyUpdate(order) {
      if (!isOrder(order)) return;
      life.change((s) => ({ orders: upsertScheduled(s.orders, order) }));
    },

    applyExecuted(order) {
      get().applyUpdate(order);
      if (paperNotice(order.symbol)) return;
      const id = order.orderId ? ` · #${order.orderId}` : '';
      toast.success(t('scheduled.toasts.executed'), { description: `${order.symbol}${id}` });
    },

    applyFailed(order) {
      get().applyUpdate(order);
      toast.error(t('scheduled.toasts.failed'), { description: order.error || order.symbol });
    },

    applyLoaded(list) {
      if (!Array.isArray(list)) return;
      const orders = list.filter(isOrder);
      life.change(() => ({ orders }));
      set({ hydrated: true });
    },
  };
});

export function resetScheduledForTests(): void {
  links.isFavorite = () => true;
  links.addFavorite = () => undefined;
  useScheduledStore.setState({ orders: [], loading: false, hydrated: false });
}
