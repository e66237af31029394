// The order form's handle, registered by the order panel while it is mounted
// and used by the order book and the hotkeys.
export interface OrderFormHandle {
  applyPrice(price: string): void;
  buyAtMarket(price: string): void;
  setType(type: 'LIMIT'): void;
  submit(): void;
}

let current: OrderFormHandle | null = null;

export function setOrderFormHandle(handle: OrderFormHandle | null): void {
  current = handle;
}

export function orderFormHandle(): OrderFormHandle | null {
  return current;
}
