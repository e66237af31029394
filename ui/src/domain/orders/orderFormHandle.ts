// The order panel's handle for the order book and the hotkeys. With the
// schedule tab open, a price goes to the scheduled-order form and the other
// operations do nothing.
import { usePreferencesStore } from '../../core/prefs/preferencesStore';
import { setOrderFormHandle, type OrderFormHandle } from '../../core/window/orderFormHandle';
import { useScheduleFormStore } from '../scheduled/scheduleFormStore';
import { useOrderFormStore } from './orderFormStore';

const scheduleOpen = () => usePreferencesStore.getState().ordersTab === 'schedule';

export const orderPanelHandle: OrderFormHandle = {
  applyPrice(price) {
    if (scheduleOpen()) return useScheduleFormStore.getState().applyPrice(price);
    const form = useOrderFormStore.getState();
    if (form.type === 'MARKET') form.setType('LIMIT');
    form.setPriceText(price);
  },
  buyAtMarket() {
    if (scheduleOpen()) return;
    void useOrderFormStore.getState().buyAtMarket();
  },
  setType(type) {
    if (scheduleOpen()) return;
    useOrderFormStore.getState().setType(type);
  },
  submit() {
    if (scheduleOpen()) return;
    void useOrderFormStore.getState().submit();
  },
};

setOrderFormHandle(orderPanelHandle);
