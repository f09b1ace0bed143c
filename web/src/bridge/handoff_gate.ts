// When the post-update hand-off of the tunnel may start: one at a time, and after the control
// plane was not reachable yet, only once a pause has passed. The update rule takes the gate; the
// action that runs the hand-off defers it.

export const HANDOFF_RETRY_DELAY_MS = 15_000;

let started = false;
let not_before = 0;

/** True when a hand-off may start now; it is then taken until released or deferred. */
export function take_handoff(now_ms: number): boolean {
  if (started || now_ms < not_before) return false;
  started = true;
  return true;
}

/** Whether a hand-off was taken and neither released nor deferred since. */
export function handoff_taken(): boolean {
  return started;
}

/** The taken hand-off did not run: the next status may start it. */
export function release_handoff(): void {
  started = false;
}

/** The recovery is over: a later hand-off waits no pause. */
export function clear_handoff_pause(): void {
  not_before = 0;
}

/** The control plane is not reachable yet: try the hand-off again after a pause. */
export function defer_handoff(now_ms = Date.now()): void {
  started = false;
  not_before = now_ms + HANDOFF_RETRY_DELAY_MS;
}
