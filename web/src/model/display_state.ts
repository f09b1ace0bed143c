// The display state: what the home view, the tray and the poll interval show, derived from one
// status and the user's intent. Pure functions; the caller passes everything they depend on.

import type { CliStatus } from "./status";

export type DisplayState =
  | "signed-out"
  | "captive"
  | "recovering"
  | "connected"
  | "connecting"
  | "reconnecting"
  | "disconnected"
  | "blocked"
  | "disconnecting"
  | "disconnect-stalled"
  | "update-recovering";

/** The intent of the user: true to be connected, false to be disconnected, null for none. */
export type Intent = boolean | null;

export interface IntentContext {
  local_intent: Intent;
  action_in_flight: boolean;
  change_pending: boolean;
  post_update_recovering: boolean;
  /**
   * The status cannot have seen the user's latest Connect or Disconnect (asked for before the
   * click, or before the click's run answered while still carrying the opposite intent): the
   * intent it carries is the program's from before the click, so the user's own intent wins.
   */
  status_predates_intent?: boolean;
}

export const HANDSHAKE_AGE_LIMIT_SECS = 180;
export const DISCONNECT_STALL_MS = 30_000;

export function derive_display_state(s: CliStatus): DisplayState {
  if (s.logged_in !== true) return "signed-out";
  if (s.network_access === "captive") return "captive";
  if (s.network_access === "recovering") return "recovering";
  if (s.connection_state === "connected") return "connected";
  if (s.tunnel_running === true) {
    switch (s.connection_state) {
      case "disconnected":
      case "connecting":
      case "reconnecting":
      case "blocked":
        return s.connection_state;
    }
    if (s.tunnel_starting === true || s.peers === 0) return "connecting";
    const age = s.last_handshake_age_seconds;
    if (typeof age === "number" && age > HANDSHAKE_AGE_LIMIT_SECS) return "reconnecting";
    return "connected";
  }
  return s.connection_state === "connecting" ? "connecting" : "disconnected";
}

export function effective_intent(s: CliStatus, ctx: IntentContext): Intent {
  const own = typeof s.intent_connected === "boolean" && ctx.status_predates_intent !== true;
  const intent = own ? (s.intent_connected as boolean) : ctx.local_intent;
  // A connect intent that nothing is acting on any more (the program stopped, nothing runs or
  // starts, no action or change of ours is under way) is stale: dropping it lets the view fall
  // back to "disconnected" instead of showing "connecting" forever. Only a status asked for
  // after the click can tell: an older one shows the program stopped because it was.
  if (
    intent === true &&
    ctx.status_predates_intent !== true &&
    s.lifecycle_state === "stopped" &&
    s.tunnel_running !== true &&
    s.tunnel_starting !== true &&
    !ctx.action_in_flight &&
    !ctx.change_pending &&
    !ctx.post_update_recovering
  ) {
    return null;
  }
  return intent;
}

/**
 * Whether a disconnect has nothing left to do: the state is "disconnected", or the network state
 * ("captive", "recovering") is shown over a tunnel that is not running. Such a state is final, not
 * a disconnect under way or one that stalled.
 */
export function disconnect_settled(s: CliStatus, base: DisplayState = derive_display_state(s)): boolean {
  if (base === "disconnected") return true;
  const tunnel_stopped = s.tunnel_running !== true || s.lifecycle_state === "stopped";
  return (base === "captive" || base === "recovering") && tunnel_stopped;
}

/** The state shown: `base` (the status's own) with the user's intent laid over it at `now_ms`. */
export function apply_intent(
  s: CliStatus,
  ctx: IntentContext,
  now_ms: number,
  base: DisplayState = derive_display_state(s),
  intent: Intent = effective_intent(s, ctx),
): DisplayState {
  let state: DisplayState;
  if (intent === null || base === "signed-out" || base === "blocked") {
    state = base;
  } else if (intent) {
    state = base === "disconnected" ? "connecting" : base;
  } else if (disconnect_settled(s, base)) {
    state = base;
  } else {
    const since = s.intent_since_unix;
    const stalled =
      s.intent_connected === false &&
      ctx.status_predates_intent !== true &&
      typeof since === "number" &&
      since !== 0 &&
      now_ms - since * 1000 >= DISCONNECT_STALL_MS;
    state = stalled ? "disconnect-stalled" : "disconnecting";
  }
  if (ctx.post_update_recovering && state === "connecting") state = "update-recovering";
  return state;
}

export function is_transitioning(base: DisplayState, intent: Intent): boolean {
  if (intent === null) return base === "connecting" || base === "reconnecting";
  if (base === "signed-out" || base === "blocked") return false;
  return intent ? base !== "connected" : base !== "disconnected";
}
