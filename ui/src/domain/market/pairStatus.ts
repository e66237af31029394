// Whether a pair is gone: in the delisted register, or missing from a
// loaded, non-empty catalogue.
import { useDelistedStore } from './delistedStore';
import { isDelistedOrAbsentIn } from './queries';
import { useSymbolsStore } from './symbolsStore';
import { normalizePair } from './types';

export function isDelistedOrAbsent(pair: string): boolean {
  return isDelistedOrAbsentIn(useDelistedStore.getState().delisted, useSymbolsStore.getState(), normalizePair(pair));
}
