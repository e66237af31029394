// Stream figures drawn on a shared beat. Under a full market stream some
// price changes reach the page in every frame; drawn as they come, the window
// repaints (and, without a GPU, composites on the CPU) on every frame. A price
// display that reads the market store through `paced(...)` is told of changes
// only on the next beat of one clock shared by every such display, so all the
// cards, list rows and the book's middle line change, and start their
// flashes, in the same frame, a few times a second: at most PACE_MS late.
import { useStore, type StoreApi } from 'zustand';
import { useMarketStore, type MarketState } from '../domain/market/marketStore';

/** The beat: stream figures are drawn at most this late. */
export const PACE_MS = 100;

const due = new Set<() => void>();
let timer: ReturnType<typeof setTimeout> | null = null;

function beat(): void {
  timer = null;
  const now = [...due];
  due.clear();
  // One task: React draws every display told here in one pass, one frame.
  for (const tell of now) tell();
}

function wake(tell: () => void): void {
  due.add(tell);
  if (timer !== null) return;
  // On the clock's boundaries, so displays woken at different moments share
  // the same beat.
  const t = performance.now();
  timer = setTimeout(beat, PACE_MS - (t % PACE_MS));
}

/** A view of `api` whose subscribers hear of changes on the shared beat. */
export function paced<S>(api: StoreApi<S>): StoreApi<S> {
  return {
    ...api,
    subscribe(listener) {
      const tell = () => listener(api.getState(), api.getState());
      const off = api.subscribe(() => wake(tell));
      return () => {
        off();
        due.delete(tell);
      };
    },
  };
}

const pacedMarket = paced<MarketState>(useMarketStore);

/**
 * A figure of the market store for a price display: read when the display
 * draws, redrawn on the shared beat after it changes.
 */
export function usePacedMarket<T>(selector: (s: MarketState) => T): T {
  return useStore(pacedMarket, selector);
}
