// How often the status is asked for, and when the poll must be a full query (with Workers)
// instead of the cheap local one.

export const POLL_INTERVAL_MS = 2_000;
export const FAST_POLL_MS = 450;
export const HIDDEN_POLL_MS = 60_000;
export const FULL_QUERY_EVERY_MS = 15_000;

export function poll_interval(hidden: boolean, transitioning: boolean): number {
  if (hidden) return HIDDEN_POLL_MS;
  return transitioning ? FAST_POLL_MS : POLL_INTERVAL_MS;
}

export function is_full_query(
  workers_asked: boolean,
  has_last_status: boolean,
  last_full_start_ms: number,
  now_ms: number,
): boolean {
  return workers_asked || !has_last_status || now_ms - last_full_start_ms >= FULL_QUERY_EVERY_MS;
}
