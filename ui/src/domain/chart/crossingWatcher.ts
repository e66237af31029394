// Watches every pair's price and reports crossings of its alert lines.
import { t } from '../../core/i18n';
import { useLogStore } from '../logs/logStore';
import { formatPrice } from '../market/format';
import { useFavoritesStore } from '../market/favoritesStore';
import { lastPriceOf, onPushedPrice, useMarketStore } from '../market/marketStore';
import { lastPriceFrom, type PriceSources } from '../market/queries';
import { detectCrossing } from './chartMath';
import { useCrossingsStore } from './crossingsStore';
import { useDrawingsStore, type AlertLine } from './drawingsStore';

export interface CrossingReport {
  symbol: string;
  linePrice: number;
  price: number;
  direction: 'up' | 'down';
}

/** The watcher's memory and one evaluation pass, without the stores. */
export function createCrossingTracker() {
  const previous = new Map<string, number>();
  /** One pair at one price: its crossing since the pair's previous price, if any. */
  const observe = (symbol: string, price: number | null, pairLines: AlertLine[] | undefined): CrossingReport | null => {
    if (price === null || !(price > 0)) return null;
    const prev = previous.get(symbol);
    previous.set(symbol, price);
    if (prev === undefined || !pairLines || pairLines.length === 0) return null;
    const c = detectCrossing(prev, price, pairLines);
    return c ? { symbol, price, ...c } : null;
  };
  return {
    evaluate(market: PriceSources, lines: Record<string, AlertLine[]>): CrossingReport[] {
      const reports: CrossingReport[] = [];
      const pairs = new Set([...Object.keys(market.lastPrice), ...Object.keys(lines)]);
      for (const symbol of pairs) {
        const r = observe(symbol, lastPriceFrom(market, symbol), lines[symbol]);
        if (r) reports.push(r);
      }
      return reports;
    },
    observe,
    reset() {
      previous.clear();
    },
  };
}

/** Installs the watcher; answers its removal. */
export function installCrossingWatcher(): () => void {
  const tracker = createCrossingTracker();
  const report = (r: CrossingReport) => {
    useCrossingsStore.getState().push(r);
    useLogStore
      .getState()
      .addEntry('warn', 'system', t('chart.lineAlerts.log', { symbol: r.symbol, price: formatPrice(r.linePrice) }));
  };
  const run = () => {
    for (const r of tracker.evaluate(useMarketStore.getState(), useDrawingsStore.getState().lines)) report(r);
  };
  run();
  const offMarket = useMarketStore.subscribe(run);
  // The stream's prices are applied to the store once per batch; a line
  // crossed and crossed back within one batch is still seen, price by price.
  const offPushed = onPushedPrice((pair) => {
    const pairLines = useDrawingsStore.getState().lines[pair];
    if (!pairLines || pairLines.length === 0) return;
    const r = tracker.observe(pair, lastPriceOf(pair), pairLines);
    if (r) report(r);
  });
  const offSelected = useFavoritesStore.subscribe((s, prev) => {
    if (s.selectedSymbol !== prev.selectedSymbol) tracker.reset();
  });
  return () => {
    offMarket();
    offPushed();
    offSelected();
  };
}
