// The start of one page load, in a fixed order: report that the page is alive, load the language
// and the post-update state, replace the first frame with the application frame, start polling
// and listening, and take tray requests that were made before the page was ready.

import "./account_pages";
import { begin_activity, log_activity_done } from "../model/activity";
import { run_action, set_action_error, set_action_hooks } from "../flows/actions";
import { appVersion, invoke, listen } from "../bridge/bridge";
import { read_dismissed_profile_change, set_sign_in_failure_handler } from "../flows/captive";
import { offer_cli_link_once } from "../flows/cli_link";
import { error_text } from "../model/errors";
import { build_frame, open_view, redraw_head, register_shortcuts, request_window_close } from "../widgets/frame";
import { build_home, render_home_if_changed, rerender_home, show_home_error } from "../views/home/home";
import { fetch_language_preference } from "../texts/i18n";
import { is_object } from "../bridge/json_scan";
import { apply_platform_class, is_mac } from "../bridge/platform";
import { push_tray_state, request_refresh, schedule_poll, set_refresh_view } from "./poll";
import { report_milestone, report_renderer_error } from "../model/reports";
import { connection_change, ui } from "../model/state";
import { check_for_update, load_post_update_state, SILENT_CHECK_EVERY_MS, subscribe_update_state } from "../flows/updates";
import { confirm_dialog } from "../widgets/widgets";
import { subscribe_worker_action_state } from "../model/worker_actions";

export const HEARTBEAT_EVERY_MS = 5_000;

declare global {
  interface Window {
    __halvoranPing?: () => void;
  }
}

const NO_ARGS: Record<string, unknown> = {};

function ignore_failure(): void {}

// Sent every 5 s for the life of the page: it makes nothing beyond the call itself.
function heartbeat(): void {
  try {
    invoke("renderer_heartbeat", NO_ARGS).catch(ignore_failure);
  } catch {
    // The watchdog's probe will ask again.
  }
}

export async function take_tray_disconnect(): Promise<void> {
  let request: unknown;
  try {
    request = await invoke("take_tray_disconnect_request");
  } catch {
    return;
  }
  if (!is_object(request) || request.pending !== true) return;
  const ok = await run_action("disconnect");
  if (ok && request.quit === true) invoke("exit_desktop").catch(() => {});
}

export async function take_tray_connect(): Promise<void> {
  let pending: unknown;
  try {
    pending = await invoke("take_tray_connect_request");
  } catch {
    return;
  }
  if (pending === true) await run_action("connect");
}

interface AutostartState {
  legacy?: boolean;
  requires_approval?: boolean;
}

const APPROVE_TITLE = "Approve Halvoran in System Settings";
const APPROVE_TEXT = "Allow Halvoran under Login Items to finish the service update.";

/** On macOS, moves automatic connection into the signed system service once. */
async function macos_service_check(): Promise<void> {
  const activity = begin_activity("macOS system service check");
  try {
    const state = await invoke<AutostartState>("get_tunnel_at_boot");
    if (!state?.legacy && !state?.requires_approval) {
      activity.done();
      return;
    }
    log_activity_done("macOS system service migration required");
    if (state.legacy) {
      await confirm_dialog(
        "Halvoran needs to update its system service",
        "This one-time update moves automatic connection into Halvoran's signed macOS service. macOS will ask for administrator approval.",
        "Continue",
      );
    } else {
      await confirm_dialog(APPROVE_TITLE, APPROVE_TEXT, "Continue");
    }
    const after = await invoke<AutostartState>("set_tunnel_at_boot", { enabled: true });
    if (after?.requires_approval) {
      log_activity_done("macOS Login Items approval opened");
      await confirm_dialog(APPROVE_TITLE, APPROVE_TEXT, "Done");
    }
    activity.done();
  } catch (error) {
    activity.failed(error);
    await confirm_dialog("The system service update did not finish", error_text(error), "Done");
  }
}

export async function start_app(): Promise<void> {
  // The text table was checked when its module loaded; a bad table never gets this far.
  apply_platform_class(document.documentElement);

  window.addEventListener("error", (event) => report_renderer_error("error", event.error ?? event.message));
  window.addEventListener("unhandledrejection", (event) => report_renderer_error("unhandled_rejection", event.reason));

  heartbeat();
  setInterval(heartbeat, HEARTBEAT_EVERY_MS);
  window.__halvoranPing = heartbeat;

  report_milestone("bootstrap_painted");

  await fetch_language_preference();
  await load_post_update_state();
  read_dismissed_profile_change();

  const app = document.getElementById("app");
  if (!app) throw new Error("the page has no app element");
  build_frame(app, () => void request_refresh());
  set_refresh_view({ render_home_if_changed, show_home_error });
  set_action_hooks({ request_refresh, schedule_poll, open_diagnostics: () => open_view("diagnostics") });
  set_sign_in_failure_handler(set_action_error);

  const redraw_if_known = (): void => {
    if (ui.last_status) rerender_home();
  };
  subscribe_worker_action_state(redraw_if_known);
  subscribe_update_state(redraw_if_known);
  connection_change.subscribe(redraw_if_known);
  // The tray shows a click's state as soon as the home does, not once the next status answers.
  connection_change.subscribe(push_tray_state);

  build_home(request_refresh);

  appVersion()
    .then((version) => {
      if (typeof version === "string") ui.app_version = version;
    })
    .catch(() => {});

  void check_for_update(true);
  setInterval(() => void check_for_update(true), SILENT_CHECK_EVERY_MS);
  register_shortcuts();

  redraw_head();

  if (is_mac()) void macos_service_check().then(offer_cli_link_once);

  void request_refresh({ workers: true }).finally(() => schedule_poll());

  const ignore = (): void => {};
  listen("shell-presented", () => {
    void request_refresh();
    schedule_poll();
  }).catch(ignore);
  listen("window-close-requested", () => void request_window_close()).catch(ignore);
  listen("disconnect-requested", () => void take_tray_disconnect()).catch(ignore);
  listen("connect-requested", () => void take_tray_connect()).catch(ignore);

  void take_tray_disconnect();
  void take_tray_connect();

  document.addEventListener("visibilitychange", () => {
    if (document.visibilityState === "visible") void request_refresh();
    schedule_poll();
  });
}
