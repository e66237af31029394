// Price alerts as the backend sends them, the list upsert and the form check.

export interface PriceAlert {
  id: string;
  symbol: string;
  price: string;
  condition: string;
  active: boolean;
  createdAt: number;
  triggeredAt: number | null;
  triggeredPrice: string | null;
}

/**
 * Puts an alert in front, drops others with its id, newest first. A fired
 * alert never becomes active again: a late copy of the active record (the
 * answer of `add_alert` after "alert:triggered") is dropped.
 */
export function upsertAlert(list: PriceAlert[], alert: PriceAlert): PriceAlert[] {
  const current = list.find((a) => a.id === alert.id);
  if (current && current.active === false && alert.active !== false) return list;
  return [alert, ...list.filter((a) => a.id !== alert.id)].sort((a, b) => (b.createdAt ?? 0) - (a.createdAt ?? 0));
}

export const activeAlerts = (list: PriceAlert[]) => list.filter((a) => a.active === true);

export function activeAlertsOf(list: PriceAlert[], pair: string): PriceAlert[] {
  const p = pair.trim().toUpperCase();
  return list.filter((a) => a.active === true && a.symbol === p);
}

export const badgeText = (n: number) => (n > 9 ? '9+' : String(n));

/** The alert form's values are valid: a pair of more than 2 characters and a price above 0. */
export function alertFormValid(pair: string, price: string): boolean {
  if (pair.trim().length <= 2) return false;
  const t = price.trim();
  if (t === '') return false;
  const n = Number(t);
  return Number.isFinite(n) && n > 0;
}

/** Up to four catalogue pairs containing the typed text (at least 2 characters). */
export function pairSuggestions(typed: string, catalogue: string[]): string[] {
  const t = typed.trim().toUpperCase();
  if (t.length < 2) return [];
  const found = catalogue.filter((s) => s.includes(t)).slice(0, 4);
  return found[0] === t ? [] : found;
}
