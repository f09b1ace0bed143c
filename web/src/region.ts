// The Device traffic, Routing and Internet region controls of the home view, with the region
// status cache they work from. The home view asks here what to draw and what its fingerprint
// includes; until the controls are built they draw nothing and no region query runs.

import type { DisplayState } from "./display_state";
import type { CliStatus } from "./status";

export interface ExitRegionStatus {
  desired?: string;
  actual?: string;
  status?: string;
  transition_phase?: string;
  transition_message?: string;
  message?: string;
  allowed_regions?: string[];
}

export function region_status(): ExitRegionStatus | null {
  return null;
}

/** Drops the cached region status when it belongs to another account. */
export function region_account_seen(_account: string): void {}

export function refresh_region_status(_forced: boolean): Promise<void> {
  return Promise.resolve();
}

export function region_caption(_status: ExitRegionStatus): string {
  return "";
}

/** Which routing caption a smart policy gets. */
export function smart_policy_kind(policy: string): "cn" | "standard" | "other" {
  if (policy === "" || policy === "smart-cn-v1") return "cn";
  return policy === "smart-standard-v1" ? "standard" : "other";
}

/** The parts of the controls' state that the home fingerprint includes. */
export function controls_fingerprint(): {
  pending_routing: string;
  learn_more: boolean;
  pending_traffic: string;
  region: ExitRegionStatus | null;
  pending_region: string;
} {
  return { pending_routing: "", learn_more: false, pending_traffic: "", region: null, pending_region: "" };
}

export function render_traffic_control(_status: CliStatus, _derived: DisplayState, _final: DisplayState): HTMLElement | null {
  return null;
}

export function render_routing_control(_status: CliStatus, _final: DisplayState): HTMLElement | null {
  return null;
}

export function render_region_control(_region: ExitRegionStatus): HTMLElement | null {
  return null;
}
