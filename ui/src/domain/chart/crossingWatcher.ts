// Watches every pair's price and reports crossings of its alert lines.
import { t } from '../../core/i18n';
import { useLogStore } from '../logs/logStore';
import { formatPrice } from '../market/format';
import { useFavoritesStore } from '../market/favoritesStore';
import { useMarketStore } from '../market/marketStore';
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
  return {
    evaluate(market: PriceSources, lines: Record<string, AlertLine[]>): CrossingReport[] {
      const reports: CrossingReport[] = [];
      const pairs = new Set([...Object.keys(market.lastPrice), ...Object.keys(lines)]);
      for (const symbol of pairs) {
        const price = lastPriceFrom(market, symbol);
        if (price === null || !(price > 0)) continue;
        const prev = previous.get(symbol);
        previous.set(symbol, price);
        const pairLines = lines[symbol];
        if (prev === undefined || !pairLines || pairLines.length === 0) continue;
        const c = detectCrossing(prev, price, pairLines);
        if (c) reports.push({ symbol, price, ...c });
      }
      return reports;
    },
    reset() {
      previous.clear();
    },
  };
}

/** Installs the watcher; answers its removal. */
export function installCrossingWatcher(): () => void {
  const tracker = createCrossingTracker();
  const run = () => {
    const reports = tracker.evaluate(useMarketStore.getState(), useDrawingsStore.getState().lines);
    for (const r of reports) {
      useCrossingsStore.getState().push(r);
      useLogStore
        .getState()
        .addEntry('warn', 'system', t('chart.lineAlerts.log', { symbol: r.symbol, price: formatPrice(r.linePrice) }));
    }
  };
  run();
  const offMarket = useMarketStore.subscribe(run);
  const offSelected = useFavoritesStore.subscribe((s, prev) => {
    if (s.selectedSymbol !== prev.selectedSymbol) tracker.reset();
  });
  return () => {
    offMarket();
    offSelected();
  };
}
