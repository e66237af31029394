// The delisted-pairs check: compares the pairs in use with the catalogue,
// registers the pairs the exchange no longer trades, cancels what can be
// cancelled and tells the user; also notices pairs that come back. The
// stores it works on are handed in (delistWiring.ts binds the real ones), so
// the whole flow runs against fakes in tests.
import {
  type DelistAction,
  type DelistReason,
  type Sightings,
  type Use,
  actionForUses,
  applySightings,
  collectUses,
  emptySightings,
  findCandidates,
  findRelisted,
  isDue,
  isNotTradedFailure,
} from './delistLogic';

export const DAILY_MS = 86400000;
export const TOAST_MS = 8000;
const TAG = '[delistCheck]';

export interface RegisterEntry {
  detectedAt: number;
  reason: string;
  action: string;
  notified: boolean;
}

export interface DelistDeps {
  now(): number;
  t(key: string, vars?: Record<string, unknown>): string;

  // catalogue (symbolsStore)
  catalogue(): { symbols: ReadonlyArray<{ symbol: string; status?: string }>; loaded: boolean; lastFetch: number };
  refreshCatalogue(): Promise<boolean>;
  loadCatalogue(): Promise<void>;
  /** Calls the listener whenever a new catalogue has been obtained; answers the removal. */
  onCatalogueRefreshed(listener: () => void): () => void;

  // what is in use
  favorites(): string[];
  selected(): string | null;
  heldPairs(): string[];
  openOrders(): ReadonlyArray<{ symbol: string; orderId: string }>;
  pendingScheduled(): ReadonlyArray<{ id: string; symbol: string }>;
  activeAlerts(): ReadonlyArray<{ id: string; symbol: string }>;

  // register (delistedStore) and the suspected set
  register(): Record<string, RegisterEntry>;
  hydrateRegister(): Promise<void>;
  clearOld(now: number): void;
  markDelisted(pair: string, reason: DelistReason, action: DelistAction): void;
  markNotified(pair: string): void;
  clearSymbol(pair: string): void;
  suspected: Set<string>;

  // acting on uses
  removeFavorite(pair: string): void;
  setSelected(pair: string | null): void;
  cancelOrder(order: { symbol: string; orderId: string }): Promise<void>;
  reloadOpenOrders(): Promise<void>;
  cancelScheduled(id: string): Promise<void>;
  markScheduledCancelled(id: string): void;
  removeAlert(id: string): Promise<void>;

  // telling the user
  toastWarning(title: string, description: string, durationMs: number): void;
  toastSuccess(title: string, description: string | undefined, durationMs: number): void;
  logSystem(level: 'info' | 'warn', message: string, meta: Record<string, string>): void;
  notify(title: string, body: string): void;
  warn(...args: unknown[]): void;

  /** Loads the register when it has not been read yet (a save before that would overwrite it). */
  ensureRegister(): Promise<void>;
  // memory of the two-loads rule
  loadSightings(): Promise<Sightings | null>;
  saveSightings(s: Sightings): Promise<void>;
}

export interface DelistResult {
  symbol: string;
  action: DelistAction;
  uses: Use[];
}

const norm = (p: string) => p.trim().toUpperCase();

export function createDelistCheck(deps: DelistDeps) {
  let sightings: Sightings | null = null;
  /** Pairs being acted upon right now: the passes are not serialised. */
  const inProgress = new Set<string>();
  /** Pairs the live handler is looking at right now (it refreshes the catalogue itself). */
  const liveInFlight = new Set<string>();
  let rechecking = false;

  async function sightingsState(): Promise<Sightings> {
    if (!sightings) sightings = (await deps.loadSightings()) ?? emptySightings();
    return sightings;
  }

  /** Obtains the catalogue; false when it could not be had or is empty. */
  async function obtainCatalogue(refresh: boolean): Promise<boolean> {
    try {
      if (refresh) {
        const ok = await deps.refreshCatalogue();
        if (!ok) throw new Error('refresh failed');
      } else if (!deps.catalogue().loaded) {
        await deps.loadCatalogue();
      }
    } catch {
      deps.warn(TAG, 'no se pudo actualizar el catálogo');
      return false;
    }
    return deps.catalogue().symbols.length > 0;
  }

  function usesNow(): Map<string, Use[]> {
    return collectUses({
      favorites: deps.favorites(),
      selected: deps.selected(),
      held: deps.heldPairs(),
      orderPairs: deps.openOrders().map((o) => o.symbol),
      schedulePairs: deps.pendingScheduled().map((s) => s.symbol),
      alertPairs: deps.activeAlerts().map((a) => a.symbol),
    });
  }

  /** Acts on one pair's uses; answers the action to register. */
  async function actOn(pair: string, uses: Use[], chosen: DelistAction): Promise<DelistAction> {
    let action = chosen;
    if (uses.includes('favorite')) {
      const wasSelected = deps.selected() !== null && norm(deps.selected()!) === pair;
      if (deps.favorites().some((f) => norm(f) === pair)) deps.removeFavorite(pair);
      if (wasSelected) deps.setSelected(deps.favorites()[0] ?? null);
    }
    if (uses.includes('order')) {
      for (const order of deps.openOrders().filter((o) => norm(o.symbol) === pair)) {
        try {
          await deps.cancelOrder(order);
        } catch {
          deps.warn(TAG, `no se pudo cancelar la orden ${order.orderId} de ${pair}`);
          // The exchange refused: never show the rest as cancelled. Reload
          // what is really open and ask the user to look.
          try {
            await deps.reloadOpenOrders();
          } catch {
            /* the orders store reports its own failure */
          }
          action = 'positionAlert';
          break;
        }
      }
    }
    if (uses.includes('schedule')) {
      for (const s of deps.pendingScheduled().filter((x) => norm(x.symbol) === pair)) {
        try {
          await deps.cancelScheduled(s.id);
        } catch {
          deps.warn(TAG, `no se pudo cancelar la programada ${s.id} de ${pair}`);
          deps.markScheduledCancelled(s.id);
        }
      }
    }
    if (uses.includes('alert')) {
      for (const a of deps.activeAlerts().filter((x) => norm(x.symbol) === pair)) {
        try {
          await deps.removeAlert(a.id);
        } catch {
          deps.warn(TAG, `no se pudo desactivar la alerta ${a.id} de ${pair}`);
        }
      }
    }
    return action;
  }

  function announce(results: DelistResult[]): void {
    const fresh = results.filter((r) => !deps.register()[r.symbol]?.notified);
    if (fresh.length === 0) return;
    const title = deps.t('delisted.toast.title');
    const actionText = (a: DelistAction) => deps.t(`delisted.actions.${a}`);
    const one = fresh.length === 1 ? fresh[0]! : null;
    const multiple = deps.t('delisted.toast.bodyMultiple', { count: fresh.length });
    deps.toastWarning(title, one ? deps.t('delisted.toast.body', { symbol: one.symbol, action: actionText(one.action) }) : multiple, TOAST_MS);
    for (const r of fresh) {
      deps.logSystem('warn', `Par ${r.symbol} deslistado en Quon. Acción: ${r.action}`, {
        symbol: r.symbol,
        action: r.action,
        uses: r.uses.join(','),
      });
      deps.markNotified(r.symbol);
    }
    deps.notify(
      deps.t('delisted.notification.title'),
      one ? deps.t('delisted.notification.body', { symbol: one.symbol, action: actionText(one.action) }) : multiple,
    );
  }

  /** The check (Algorithms 4) with the two-loads rule in front of any action. */
  async function check(
    reason: DelistReason,
    refresh: boolean,
    extra: string[] = [],
    only: ReadonlySet<string> | null = null,
  ): Promise<DelistResult[]> {
    await deps.ensureRegister();
    if (!(await obtainCatalogue(refresh))) return [];
    const cat = deps.catalogue();
    const uses = usesNow();
    const candidates = findCandidates(uses, cat.symbols, extra);
    const prev = await sightingsState();
    const outcome = applySightings(prev, candidates, cat.lastFetch, cat.symbols.length);
    if (outcome.shrunk) {
      deps.warn(
        TAG,
        `catálogo sospechoso: ${cat.symbols.length} pares frente a ${prev.lastGoodCount} de la última carga buena; no se cancela nada`,
      );
      return [];
    }
    sightings = outcome.next;
    await deps.saveSightings(outcome.next).catch(() => {});

    const results: DelistResult[] = [];
    for (const pair of outcome.confirmed) {
      if ((only && !only.has(pair)) || inProgress.has(pair) || !isDue(deps.register()[pair], deps.now())) continue;
      inProgress.add(pair);
      const pairUses = uses.get(pair) ?? [];
      try {
        let action = actionForUses(pairUses);
        try {
          action = await actOn(pair, pairUses, action);
        } catch {
          deps.warn(TAG, `no se pudieron aplicar todas las acciones para ${pair}`);
        }
        deps.markDelisted(pair, reason, action);
        results.push({ symbol: pair, action, uses: pairUses });
      } finally {
        inProgress.delete(pair);
      }
    }
    announce(results);
    return results;
  }

  /** Relisting pass (Algorithms 5). */
  async function relisting(refresh: boolean): Promise<string[]> {
    await deps.ensureRegister();
    const registered = Object.keys(deps.register());
    if (registered.length === 0) return [];
    if (!(await obtainCatalogue(refresh))) return [];
    const back = findRelisted(registered, deps.catalogue().symbols);
    for (const pair of back) {
      deps.clearSymbol(pair);
      deps.suspected.delete(pair);
      deps.logSystem('info', `Par ${pair} vuelve a estar disponible en Quon`, { symbol: pair });
    }
    if (back.length > 0) {
      const text = deps.t('delisted.relisted', { symbol: back[0] });
      deps.toastSuccess(text, back.length > 1 ? `+${back.length - 1}` : undefined, TOAST_MS);
      deps.notify(deps.t('delisted.notification.title'), text);
    }
    return back;
  }

  /** Start-up run: hydrate and prune the register, then relisting and check. */
  async function bootstrap(): Promise<DelistResult[]> {
    await deps.hydrateRegister();
    deps.clearOld(deps.now());
    await relisting(true);
    return check('bootstrap', true);
  }

  async function daily(): Promise<DelistResult[]> {
    deps.clearOld(deps.now());
    await relisting(true);
    return check('periodic', true);
  }

  /** Live handler for a failed 24 h ticker request; answers whether the pair is taken as delisted. */
  async function live(pairIn: string, failure: unknown): Promise<boolean> {
    if (!isNotTradedFailure(failure)) return false;
    const pair = norm(pairIn);
    deps.suspected.add(pair);
    liveInFlight.add(pair);
    try {
      await deps.ensureRegister();
      if (!isDue(deps.register()[pair], deps.now())) return true;
      const ok = await deps.refreshCatalogue().catch(() => false);
      if (!ok) {
        deps.warn(TAG, `no se pudo confirmar el desliste de ${pair}: el catálogo no se actualizó`);
        return false;
      }
      const results = await check('live', false, [pair]);
      return results.some((r) => r.symbol === pair);
    } finally {
      liveInFlight.delete(pair);
    }
  }

  /**
   * Suspected pairs are left out of the ticker passes, so the live handler
   * never sees them again; each new catalogue checks them once more (the
   * two-loads rule confirms a pair missing from loads an hour apart). Only
   * suspected pairs are acted on here; the daily pass looks at the rest.
   */
  async function recheckSuspected(): Promise<DelistResult[]> {
    if (rechecking) return [];
    await deps.ensureRegister();
    const pairs = [...deps.suspected].filter((p) => !liveInFlight.has(p) && isDue(deps.register()[p], deps.now()));
    if (pairs.length === 0) return [];
    rechecking = true;
    try {
      return await check('live', false, pairs, new Set(pairs));
    } finally {
      rechecking = false;
    }
  }

  /** Starts checking suspected pairs at every new catalogue; answers its stop function. */
  function watchSuspected(): () => void {
    return deps.onCatalogueRefreshed(() => {
      void recheckSuspected().catch((e) => deps.warn(TAG, e));
    });
  }

  /** Starts the daily pass; answers its stop function. */
  function startDaily(setIntervalFn = setInterval, clearIntervalFn = clearInterval): () => void {
    const h = setIntervalFn(() => {
      void daily().catch((e) => deps.warn(TAG, e));
    }, DAILY_MS);
    return () => clearIntervalFn(h);
  }

  return { check, relisting, bootstrap, daily, live, recheckSuspected, watchSuspected, startDaily };
}

export type DelistCheck = ReturnType<typeof createDelistCheck>;
