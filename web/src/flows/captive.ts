// Two rules every status refresh applies: the Wi-Fi sign-in latch, which opens the shell's
// sign-in window by itself once per captive episode (without taking the focus) and closes it
// when the episode is over; and the notice that settings were changed from the command line.

import { log_activity_done } from "../model/activity";
import { invoke } from "../bridge/bridge";
import { run_cli_command, run_cli_json } from "../model/cli";
import { derive_display_state } from "../model/display_state";
import { UiError } from "../model/errors";
import { as_text, is_object } from "../bridge/json_scan";
import { rule_box_empty } from "../widgets/rule_box";
import { rerender_current_view, rerender_home, ui } from "../model/state";
import type { CliStatus, ProfileChange } from "../model/status";

export const LATCH_QUIET_PERIOD_MS = 30_000;
export const AUTO_OPEN_PER_HOST_MS = 600_000;
export const PROFILE_CHANGE_MAX_AGE_MS = 600_000;
export const PROFILE_CHANGE_MAX_AHEAD_MS = 60_000;
export const DISMISSED_PROFILE_CHANGE_KEY = "halvoran.dismissed-profile-change.v1";

export class CaptiveWindowLatch {
  opened = false;
  windowExpectedOpen = false;
  nonCaptiveSince: number | null = null;
  readonly quietPeriodMs = LATCH_QUIET_PERIOD_MS;

  sync(captive: boolean, now: number): { autoOpen: boolean; close: boolean } {
    if (captive) {
      this.nonCaptiveSince = null;
      if (this.opened) return { autoOpen: false, close: false };
      this.opened = true;
      this.windowExpectedOpen = true;
      return { autoOpen: true, close: false };
    }
    const close = this.windowExpectedOpen;
    this.windowExpectedOpen = false;
    if (this.opened) {
      if (this.nonCaptiveSince === null) this.nonCaptiveSince = now;
      if (now - this.nonCaptiveSince >= this.quietPeriodMs) {
        this.opened = false;
        this.nonCaptiveSince = null;
      }
    }
    return { autoOpen: false, close };
  }
}

export function is_captive(status: CliStatus): boolean {
  return status.network_access === "captive" && status.captive_portal_available === true && derive_display_state(status) === "captive";
}

const latch = new CaptiveWindowLatch();
const auto_opened_at = new Map<string, number>();
let opening = false;
let report_failure: (error: unknown) => void = () => {};

/** Where failures of the sign-in actions go (the home view's action error). */
export function set_sign_in_failure_handler(handler: (error: unknown) => void): void {
  report_failure = handler;
}

export function sync_captive_latch(status: CliStatus, now = Date.now()): void {
  const { autoOpen, close } = latch.sync(is_captive(status), now);
  if (autoOpen) open_sign_in_page(true).catch(report_failure);
  if (close) invoke("close_captive_portal_window").catch(() => {});
}

/** Opens the shell's Wi-Fi sign-in window on the portal's page. */
export async function open_sign_in_page(automatic: boolean): Promise<void> {
  if (opening) return;
  opening = true;
  try {
    const envelope = await run_cli_json("portal");
    const data = is_object(envelope.data) ? envelope.data : {};
    const url = as_text(data.url);
    if (data.status !== "captive" || data.available !== true || !url) {
      throw new UiError("No Wi-Fi sign-in page is available yet.");
    }
    if (automatic) {
      const key = as_text(data.host) || url;
      const last = auto_opened_at.get(key);
      const now = Date.now();
      if (last !== undefined && now - last < AUTO_OPEN_PER_HOST_MS) return;
      auto_opened_at.set(key, now);
    }
    await invoke("open_captive_portal_window", { url, focus: !automatic });
  } finally {
    opening = false;
  }
}

export async function end_sign_in_mode(request_refresh: () => void): Promise<void> {
  try {
    await run_cli_command(["portal", "resume"]);
    ui.action_error = "";
    rerender_home();
    request_refresh();
  } catch (error) {
    report_failure(error);
  }
}

type Revision = number | string | null | undefined;

function same_revision(a: Revision, b: Revision): boolean {
  return a !== null && a !== undefined && b !== null && b !== undefined && String(a) === String(b);
}

export type ProfileChangeDecision = { show: string } | { clear: boolean };

export function profile_change_decision(
  previous: Revision,
  revision: Revision,
  change: ProfileChange | null,
  dismissed: string,
  now: number,
): ProfileChangeDecision {
  const has_previous = previous !== null && previous !== undefined;
  const changed = has_previous && !same_revision(previous, revision);
  const at = change?.changed_at_unix_ms;
  const first_seen =
    !has_previous &&
    change !== null &&
    typeof at === "number" &&
    at <= now + PROFILE_CHANGE_MAX_AHEAD_MS &&
    now - at <= PROFILE_CHANGE_MAX_AGE_MS;
  const id = as_text(change?.operation_id);
  if (change && change.source === "cli" && same_revision(change.revision, revision) && id !== dismissed && (changed || first_seen)) {
    return { show: id };
  }
  return { clear: changed };
}

let shown_profile_change = "";
let dismissed_profile_change = "";

export function read_dismissed_profile_change(): void {
  try {
    dismissed_profile_change = globalThis.localStorage?.getItem(DISMISSED_PROFILE_CHANGE_KEY) ?? "";
  } catch {
    dismissed_profile_change = "";
  }
}

export function profile_change_ids(): { shown: string; dismissed: string } {
  return { shown: shown_profile_change, dismissed: dismissed_profile_change };
}

/** Runs the notice decision for a new status against the revision seen before it. */
export function apply_profile_change(previous: Revision, status: CliStatus, now = Date.now()): void {
  const change = is_object(status.last_profile_change) ? (status.last_profile_change as ProfileChange) : null;
  const decision = profile_change_decision(previous, status.profile_revision, change, dismissed_profile_change, now);
  if ("show" in decision) {
    shown_profile_change = decision.show;
    log_activity_done(`Settings changed from command line kind=${as_text(change?.kind) || "unknown"}`);
    // The Rules page lists the changed rules at once, unless the user is typing rule lines.
    if (ui.current_view === "rules" && rule_box_empty()) rerender_current_view();
  } else if (decision.clear) {
    shown_profile_change = "";
  }
}

export function dismiss_profile_change(): void {
  dismissed_profile_change = shown_profile_change;
  try {
    globalThis.localStorage?.setItem(DISMISSED_PROFILE_CHANGE_KEY, dismissed_profile_change);
  } catch {
    // Without storage the notice is dismissed for this page load only.
  }
  rerender_home();
}
