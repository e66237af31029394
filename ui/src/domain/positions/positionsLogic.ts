// Positions panel rules without React: which rows and hidden assets there
// are, which warning shows, the two-click close confirmation, the close-all
// list and the texts of its outcome.
import type { Balances, PositionRow } from '../holdings/types';
import { type CloseReason, type SymbolRules, checkPositionClose, closeReasonKey } from '../orders/orderMath';

export const CLOSE_PERCENTAGES = [25, 50, 75, 100] as const;
/** The live balance is stale after this long without an account update. */
export const STALE_ACCOUNT_MS = 300000;
/** The list re-reads the clock this often for the stale test. */
export const CLOCK_TICK_MS = 10000;
/** Below this bar width (× the interface scale) the tabs show short labels. */
export const SHORT_TABS_BELOW_PX = 346;

export type PositionsTab = 'positions' | 'orders' | 'scheduled' | 'performance';
export const POSITIONS_TABS: readonly PositionsTab[] = ['positions', 'orders', 'scheduled', 'performance'];

const STABLE = new Set(['USDT', 'USDC']);

/** Assets held (free + locked > 0) whose USDT pair is delisted or absent; sorted. */
export function hiddenDelistedAssets(balances: Balances, delistedOrAbsent: (pair: string) => boolean): string[] {
  const out: string[] = [];
  for (const b of Object.values(balances)) {
    if (STABLE.has(b.asset)) continue;
    if (!(b.free + b.locked > 0)) continue;
    if (delistedOrAbsent(`${b.asset}USDT`)) out.push(b.asset);
  }
  return out.sort();
}

/** Position rows without the pairs that are delisted or absent. */
export function visibleRows(rows: readonly PositionRow[], delistedOrAbsent: (pair: string) => boolean): PositionRow[] {
  return rows.filter((r) => !delistedOrAbsent(r.symbol));
}

export type PositionsWarning = 'accountStale' | 'disconnected' | 'staleBalance' | null;

/**
 * The one warning line: figures no load has confirmed (the last account load
 * failed) win, then disconnected, then a stale live balance.
 */
export function warningOf(opts: {
  paper: boolean;
  lastAccountUpdate: number;
  now: number;
  privateStatus: string;
  accountStale?: boolean;
}): PositionsWarning {
  if (opts.accountStale) return 'accountStale';
  if (opts.lastAccountUpdate <= 0) return null;
  if (opts.privateStatus === 'disconnected') return 'disconnected';
  if (!opts.paper && opts.now - opts.lastAccountUpdate > STALE_ACCOUNT_MS) return 'staleBalance';
  return null;
}

/**
 * What the panel body shows below the tab bar. The empty message stands only
 * for the positions list: the orders and scheduled tabs keep their history,
 * range buttons, export and "new" button when nothing is open, and show their
 * own empty lines.
 */
export function bodyKind(opts: { rows: number; openOrders: number; scheduled: number; tab: PositionsTab }): 'empty' | PositionsTab {
  if (opts.tab === 'positions' && opts.rows === 0 && opts.openOrders === 0 && opts.scheduled === 0) return 'empty';
  return opts.tab;
}

export function useShortTabs(barWidth: number, uiScale: number): boolean {
  return barWidth > 0 && barWidth < SHORT_TABS_BELOW_PX * uiScale;
}

/** Two-click confirmation: a click on the open percentage closes; any other opens it. */
export function clickClose(openPct: number | null, pct: number): { action: 'close' | 'open'; pct: number } {
  return openPct === pct ? { action: 'close', pct } : { action: 'open', pct };
}

export interface CloseButton {
  pct: number;
  quantity: number;
  /** The quantity as the exact text the close sends. */
  quantityText: string;
  valid: boolean;
  reason?: CloseReason;
  /** Title: the percentage with "%" when valid, else the reason's text key. */
  titleKey: string | null;
  title: string | null;
}

export function closeButtons(row: PositionRow, info: SymbolRules | null | undefined): CloseButton[] {
  return CLOSE_PERCENTAGES.map((pct) => {
    const c = checkPositionClose(row, pct, info);
    return {
      pct,
      quantity: c.quantity,
      quantityText: c.quantityText,
      valid: c.valid,
      reason: c.reason,
      titleKey: c.valid || !c.reason ? null : closeReasonKey(c.reason),
      title: c.valid ? `${pct}%` : null,
    };
  });
}

export interface CloseItem {
  symbol: string;
  /** The exact text the close sends. */
  quantity: string;
  symbolInfo: SymbolRules | null | undefined;
}

/** Close-all: every row checked at 100 %; the valid ones, in row order. */
export function closeAllItems(rows: readonly PositionRow[], infoOf: (pair: string) => SymbolRules | null | undefined): CloseItem[] {
  const out: CloseItem[] = [];
  for (const r of rows) {
    const info = infoOf(r.symbol);
    const c = checkPositionClose(r, 100, info);
    if (c.valid) out.push({ symbol: r.symbol, quantity: c.quantityText, symbolInfo: info });
  }
  return out;
}

/** Description of the failed part of a close-all: "PAIR: text · PAIR: text". */
export function failedDescription(failed: ReadonlyArray<{ symbol: string; message: string }>): string {
  return failed.map((f) => `${f.symbol}: ${f.message}`).join(' · ');
}
