// The exchange's trading day is the calendar day of UTC+8: it starts at
// 16:00 UTC of the previous UTC day.

const HOUR_MS = 3_600_000;

/** Number of the UTC+8 day that holds the instant. */
export function tradingDayUtc8(ms: number): number {
  return Math.floor((ms / HOUR_MS + 8) / 24);
}

/** Unix ms of 00:00 UTC+8 of the trading day that holds the instant. */
export function tradingDayStartMs(ms: number): number {
  return tradingDayUtc8(ms) * 24 * HOUR_MS - 8 * HOUR_MS;
}
