// Desktop updates as the web UI sees them: the update state that the banners and Settings show,
// the check and the install (the shell does the downloading and verifying), and the hand-off of
// the tunnel to the new version after the installer has restarted the shell.

import { begin_activity, log_activity_done } from "../model/activity";
import { Channel, invoke, restartApp } from "../bridge/bridge";
import { run_cli_json } from "../model/cli";
import { error_text, UiError } from "../model/errors";
import { clear_handoff_pause, handoff_taken, release_handoff, take_handoff } from "../bridge/handoff_gate";
import { current_language, translate, type Language, type Values } from "../texts/i18n";
import { is_object } from "../bridge/json_scan";
import { HANDOFF_UNFINISHED_TEXT, run_action } from "./actions";
import { rerender_home, ui } from "../model/state";
import type { CliStatus } from "../model/status";

export type UpdatePhase =
  | "idle"
  | "checking"
  | "available"
  | "up-to-date"
  | "failed"
  | "verifying"
  | "downloading"
  | "restarting";

export interface UpdateState {
  phase: UpdatePhase;
  version: string;
  message: string;
  percent?: number;
}

interface DesktopUpdateProgress {
  downloaded?: number;
  total?: number | null;
  percent?: number | null;
}

export const SILENT_CHECK_EVERY_MS = 21_600_000;

// The state keeps what its message says, not the words: the message is put into words when it
// is read, in the language of that moment (a check at start-up is shown again after the user
// changed the language).
interface MessageSource {
  key: string;
  values?: Values;
  /** A failure, described by `error_text` when read. */
  error?: unknown;
}

type StoredState = Omit<UpdateState, "message"> & { source: MessageSource };

let state: StoredState = { phase: "idle", version: "", source: { key: "" } };
const listeners = new Set<(state: UpdateState) => void>();
let check_in_flight: Promise<UpdateState> | null = null;
let install_in_flight: Promise<void> | null = null;

function message_of(source: MessageSource): string {
  if (source.error !== undefined) return error_text(source.error);
  return source.key ? translate(source.key, source.values) : "";
}

// The state as last put into words, and the language it was put in: the home view asks for it
// at every status refresh, and it changes far more rarely than that.
let worded: { of: StoredState; language: Language; shown: UpdateState } | null = null;

export function update_state(): UpdateState {
  const language = current_language();
  if (worded?.of === state && worded.language === language) return worded.shown;
  const { source, ...rest } = state;
  const shown: UpdateState = Object.freeze({ ...rest, message: message_of(source) });
  worded = { of: state, language, shown };
  return shown;
}

export function subscribe_update_state(listener: (state: UpdateState) => void): () => void {
  listeners.add(listener);
  listener(update_state());
  return () => listeners.delete(listener);
}

function same_source(a: MessageSource, b: MessageSource): boolean {
  return a.key === b.key && JSON.stringify(a.values ?? null) === JSON.stringify(b.values ?? null) && a.error === b.error;
}

function same_state(a: StoredState, b: StoredState): boolean {
  return a.phase === b.phase && a.version === b.version && same_source(a.source, b.source) && a.percent === b.percent;
}

function set_state(next: StoredState): void {
  // Only a change is announced: the download's progress messages repeat the same percentage
  // many times over, and each announcement draws the home and Settings again.
  if (same_state(state, next)) return;
  state = next;
  const shown = update_state();
  for (const listener of [...listeners]) listener(shown);
}

/** What the home view reads from the update state. */
export function update_home_values(s: UpdateState): {
  in_progress: boolean;
  message: string;
  failure: string;
  version: string;
} {
  const in_progress = s.phase === "checking" || s.phase === "verifying" || s.phase === "downloading" || s.phase === "restarting";
  const has_version =
    s.phase === "available" || s.phase === "verifying" || s.phase === "downloading" || s.phase === "restarting" || s.phase === "failed";
  return {
    in_progress,
    message: s.message,
    failure: s.phase === "failed" ? s.message : "",
    version: has_version ? s.version : "",
  };
}

export function check_for_update(silent: boolean): Promise<UpdateState> {
  const checking = (): void => {
    if (state.phase !== "checking") set_state({ phase: "checking", version: state.version, source: { key: "Checking…" } });
  };
  if (check_in_flight) {
    if (!silent) checking();
    return check_in_flight;
  }
  if (!silent) checking();
  const version_before = state.version;
  const run = (async (): Promise<UpdateState> => {
    try {
      const info = await invoke("desktop_update_check");
      if (is_object(info) && typeof info.version === "string" && info.version) {
        set_state({ phase: "available", version: info.version, source: { key: "Update to {version} available", values: { version: info.version } } });
      } else {
        set_state({ phase: "up-to-date", version: "", source: { key: "Halvoran Desktop is up to date." } });
      }
    } catch (error) {
      // A silent check that fails stays silent: a feed that is down is no news for the user.
      if (!silent) set_state({ phase: "failed", version: version_before, source: { key: "", error } });
    } finally {
      check_in_flight = null;
    }
    return update_state();
  })();
  check_in_flight = run;
  return run;
}

function installable(s: UpdateState): boolean {
  return (s.phase === "available" || s.phase === "failed") && s.version !== "";
}

export function install_update(restore_tunnel: () => Promise<boolean>): Promise<void> {
  // One install at a time: a second request joins the first, also while it is still checking.
  if (install_in_flight) return install_in_flight;
  const run = (async (): Promise<void> => {
    let s = update_state();
    if (s.phase === "checking" && check_in_flight) s = await check_in_flight;
    else if (installable(s) || !s.version) s = await check_for_update(false);
    if (!installable(s)) return;
    const version = s.version;
    set_state({ phase: "verifying", version, source: { key: "Verifying signature…" } });
    let activity: ReturnType<typeof begin_activity> | null = null;
    try {
      const restoreTunnel = await restore_tunnel();
      activity = begin_activity("Desktop update install");
      const progress = new Channel<DesktopUpdateProgress>();
      progress.onmessage = (message) => {
        const percent = is_object(message) && typeof message.percent === "number" ? message.percent : null;
        if (percent === null) set_state({ phase: "downloading", version, source: { key: "Downloading…" } });
        else set_state({ phase: "downloading", version, source: { key: "Downloading… {percent}%", values: { percent } }, percent });
      };
      await invoke("desktop_update_install", { version, restoreTunnel, onProgress: progress });
      activity.done();
      activity = null;
      set_state({ phase: "restarting", version, source: { key: "Restarting Halvoran…" } });
      await restartApp();
      throw new UiError("The update was installed, but Halvoran could not restart automatically.");
    } catch (error) {
      activity?.failed(error);
      set_state({ phase: "failed", version, source: { key: "", error } });
    }
  })().finally(() => {
    install_in_flight = null;
  });
  install_in_flight = run;
  return run;
}

/** The tunnel is restored after the update only when this installation runs it. */
async function restore_tunnel_after_update(): Promise<boolean> {
  const envelope = await run_cli_json("status");
  const data = is_object(envelope.data) ? envelope.data : {};
  return data.tunnel_running === true && !data.tunnel_owner;
}

export function install_update_now(): Promise<void> {
  return install_update(restore_tunnel_after_update);
}

// After an update the installer restarts the shell; the tunnel may still run the old version.

/** Asks the shell whether this start follows an update that should restore the tunnel. */
export async function load_post_update_state(): Promise<void> {
  try {
    const answer = await invoke("desktop_update_handoff");
    const recovering = is_object(answer) && answer.recovering === true;
    ui.post_update_recovering = recovering;
    if (recovering) {
      const target = is_object(answer) && typeof answer.target_version === "string" ? answer.target_version : "";
      log_activity_done(`Desktop update recovery ${target}`);
    }
  } catch {
    ui.post_update_recovering = false;
  }
}

export type PostUpdateOutcome = "idle" | "signed-out" | "restored" | "recovering" | "handoff-required";

/** The post-update decision for one status: the outcome and whether recovery goes on. */
export function post_update_outcome(was_recovering: boolean, s: CliStatus): { outcome: PostUpdateOutcome; recovering: boolean } {
  const signed_in = s.logged_in === true;
  const matched = s.tunnel_running === true && s.tunnel_version === s.version;
  const restored = matched && s.connection_state === "connected";
  const recovering = was_recovering && signed_in && !restored;
  let outcome: PostUpdateOutcome;
  if (!was_recovering) outcome = "idle";
  else if (!signed_in) outcome = "signed-out";
  else if (restored) outcome = "restored";
  else if (matched) outcome = "recovering";
  else outcome = "handoff-required";
  return { outcome, recovering };
}

/**
 * Applies the post-update rule to a refreshed status. Returns the hand-off to run once the
 * refresh has finished, or null.
 */
export function apply_post_update_rule(s: CliStatus, now_ms = Date.now()): (() => Promise<void>) | null {
  const { outcome, recovering } = post_update_outcome(ui.post_update_recovering, s);
  ui.post_update_recovering = recovering;
  if (outcome === "restored" || outcome === "signed-out") {
    clear_handoff_pause();
    log_activity_done(`Desktop update recovery ${outcome}`);
    invoke("desktop_update_handoff_complete", { outcome }).catch(() => {});
    return null;
  }
  if (outcome !== "handoff-required" || !take_handoff(now_ms)) return null;
  log_activity_done(`Desktop tunnel handoff starting ${s.tunnel_version || "unknown"} → ${s.version ?? ""}`);
  return async () => {
    if (ui.action_in_flight) {
      release_handoff();
      return;
    }
    const ok = await run_action("desktop-service", "handoff");
    log_activity_done(`Desktop tunnel handoff ${ok ? "started" : "failed"}`);
    // A deferred hand-off (control plane not reachable yet) is tried again by the next refresh.
    if (!ok && handoff_taken()) expire_post_update_recovery();
  };
}

/**
 * A hand-off that failed or was declined is not tried again by itself, so the recovery would
 * otherwise stay on "Restoring your connection…" with a disabled button: it ends as "expired",
 * the home view goes back to the tunnel's own state and the error box offers the hand-off again.
 */
function expire_post_update_recovery(): void {
  ui.post_update_recovering = false;
  clear_handoff_pause();
  log_activity_done("Desktop update recovery expired");
  invoke("desktop_update_handoff_complete", { outcome: "expired" }).catch(() => {});
  if (!ui.action_error) ui.action_error = translate(HANDOFF_UNFINISHED_TEXT);
  ui.failed_action = ["desktop-service", "handoff"];
  rerender_home();
}
