// The backend's price alerts as the interface mirrors them. Nothing is
// persisted here: `list_alerts` fills the list, the "alert" events keep it;
// an event handled while the list is on its way is applied over its answer.
import { create } from 'zustand';
import { toast } from 'sonner';
import { t } from '../../core/i18n';
import { errorText, invoke } from '../../core/bridge/ipc';
import { listLifecycle } from '../../core/persist/storeLifecycle';
import { upsertAlert, type PriceAlert } from './alertsLogic';

export const ALERT_TOAST_STYLE = {
  background: 'rgba(240,185,11,0.15)',
  border: '1px solid rgba(240,185,11,0.4)',
  color: '#f0b90b',
} as const;

export interface AlertsState {
  alerts: PriceAlert[];
  hydrated: boolean;
  hydrate(): Promise<void>;
  add(pair: string, price: string, condition: string): Promise<PriceAlert | null>;
  remove(id: string): Promise<void>;
  clearTriggered(): Promise<void>;
  applyCreated(alert: PriceAlert): void;
  applyRemoved(id: string): void;
  applyTriggered(alert: PriceAlert): void;
  /** "alerts:loaded": a list replaces the alerts; anything else is ignored. */
  applyLoaded(list: unknown): void;
}

const isAlert = (v: unknown): v is PriceAlert =>
  typeof v === 'object' && v !== null && typeof (v as PriceAlert).id === 'string';

export const useAlertsStore = create<AlertsState>()((set, get) => {
  const life = listLifecycle<AlertsState>({ get, set });
  return {
    alerts: [],
    hydrated: false,

    async hydrate() {
      try {
        await life.load(async () => {
          const list = await invoke<unknown>('list_alerts');
          return Array.isArray(list) ? { alerts: list.filter(isAlert) } : null;
        });
      } catch {
        console.warn('[alerts]', 'no se pudieron cargar las alertas');
      }
      set({ hydrated: true });
    },

    async add(pair, price, condition) {
      let answer: PriceAlert;
      try {
        answer = await invoke<PriceAlert>('add_alert', { symbol: pair, price, condition });
      } catch (reason) {
        toast.error(t('alerts.toasts.error'), { description: errorText(reason) });
        return null;
      }
      if (!isAlert(answer)) return null;
      get().applyCreated(answer);
      toast.success(t('alerts.toasts.created'), { description: answer.symbol });
      return answer;
    },

    async remove(id) {
      try {
        await invoke('remove_alert', { id });
      } catch (reason) {
        toast.error(t('alerts.toasts.error'), { description: errorText(reason) });
        return;
      }
      get().applyRemoved(id);
      toast.success(t('alerts.toasts.removed'));
    },

    async clearTriggered() {
      try {
        await invoke('clear_triggered_alerts');
      } catch (reason) {
        toast.error(t('alerts.toasts.error'), { description: errorText(reason) });
        return;
      }
      life.change((s) => ({ alerts: s.alerts.filter((a) => a.active === true) }));
    },

    applyCreated(alert) {
      if (isAlert(alert)) life.change((s) => ({ alerts: upsertAlert(s.alerts, alert) }));
    },

    applyRemoved(id) {
      life.change((s) => ({ alerts: s.alerts.filter((a) => a.id !== String(id)) }));
    },

    applyTriggered(alert) {
      if (!isAlert(alert)) return;
      life.change((s) => ({ alerts: upsertAlert(s.alerts, alert) }));
      const cond = alert.condition === 'BELOW' ? '<' : '>';
      toast(t('alerts.toasts.triggered', { symbol: alert.symbol, price: alert.price }), {
        description: `${alert.symbol} ${cond} ${alert.triggeredPrice ?? alert.price}`,
        style: ALERT_TOAST_STYLE,
      });
    },

    applyLoaded(list) {
      if (!Array.isArray(list)) return;
      const alerts = list.filter(isAlert);
      life.change(() => ({ alerts }));
      set({ hydrated: true });
    },
  };
});

export function resetAlertsForTests(): void {
  useAlertsStore.setState({ alerts: [], hydrated: false });
}
