// The chart's six intervals: label shown, REST name of api_get_klines,
// stream name of the kline channel, candle length in seconds.

export interface IntervalEntry {
  label: string;
  rest: string;
  ws: string;
  seconds: number;
}

export const INTERVALS: readonly IntervalEntry[] = [
  { label: '1m', rest: '1m', ws: 'Min1', seconds: 60 },
  { label: '5m', rest: '5m', ws: 'Min5', seconds: 300 },
  { label: '15m', rest: '15m', ws: 'Min15', seconds: 900 },
  { label: '1h', rest: '60m', ws: 'Min60', seconds: 3600 },
  { label: '4h', rest: '4h', ws: 'Hour4', seconds: 14400 },
  { label: '1d', rest: '1d', ws: 'Day1', seconds: 86400 },
];

export const DEFAULT_INTERVAL = 'Min1';

function find(name: string): IntervalEntry | undefined {
  return INTERVALS.find((e) => e.ws === name || e.rest === name);
}

/** The entry for a stream or REST name; the first row for anything else. */
export function intervalEntry(name: string): IntervalEntry {
  return find(name) ?? INTERVALS[0]!;
}

/** Candle length in seconds; 0 for a name that is in neither column. */
export function intervalSeconds(name: string): number {
  return find(name)?.seconds ?? 0;
}

/** The key of live candles and of the history cache: "BTCUSDT:Min1". */
export function klineKey(pair: string, wsInterval: string): string {
  return `${pair}:${wsInterval}`;
}
