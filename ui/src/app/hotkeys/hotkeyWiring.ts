// Connects the hotkey actions to the stores of the favourites, prices and
// positions.
import { useFavoritesStore } from '../../domain/market/favoritesStore';
import { lastPriceOf } from '../../domain/market/marketStore';
import { rankedFavorites } from '../../domain/market/queries';
import { closeSelectedPosition } from './closeSelectedPosition';
import { setHotkeyDeps } from './hotkeyActions';

setHotkeyDeps({
  rankedFavorites: () => rankedFavorites(useFavoritesStore.getState().favorites),
  selectPair: (pair) => useFavoritesStore.getState().setSelected(pair),
  selectedPair: () => useFavoritesStore.getState().selectedSymbol,
  lastPriceOf,
  closeSelectedPosition,
});
