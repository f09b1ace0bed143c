// Connection actions: Connect, Disconnect, traffic and routing changes and the post-update
// hand-off all run here, one at a time. A failure becomes a text in an error box beside the
// control that caused it; a failure that needs administrator rights is offered again through
// the shell's elevated copy.

import { begin_activity, handoff_timing_lines, log_activity_done } from "../model/activity";
import { invoke } from "../bridge/bridge";
import { run_cli_command } from "../model/cli";
import { button, el } from "../widgets/dom";
import { CliError, error_details, error_text, UiNotice } from "../model/errors";
import { set_focus_key } from "../widgets/focus";
import { defer_handoff } from "../bridge/handoff_gate";
import { translate } from "../texts/i18n";
import { is_object } from "../bridge/json_scan";
import { is_windows } from "../bridge/platform";
import { connection_change, end_click_run, rerender_home, set_local_intent, ui, type ConnectionChangeHandle } from "../model/state";
import { confirm_dialog } from "../widgets/widgets";

export const ACTION_WAIT_MS = 60_000;
export const ELEVATION_WAIT_MS = 180_000;
export const ROUTING_WAIT = ["--wait", "45s"] as const;

export const STILL_RUNNING_TEXT = "This action is still running in the background. Its result will appear here when ready.";
export const NO_PROMPT_ANSWER_TEXT =
  "No answer from the system permission prompt — if you approved it late, this settles on its own; otherwise try again.";
export const DECLINED_TEXT = "Administrator access was declined — nothing changed.";
export const HANDOFF_UNFINISHED_TEXT = "The app was updated, but the tunnel update did not finish. Try again or run Diagnostics.";

export type ErrorFamily = "connect" | "network" | "routing" | "exit" | "";

/** The poll and navigation that actions trigger, supplied by the modules that own them. */
export interface ActionHooks {
  request_refresh(options?: { workers?: boolean; fresh?: boolean }): Promise<void>;
  schedule_poll(delay_ms?: number): void;
  open_diagnostics(): void;
}

let hooks: ActionHooks = {
  request_refresh: () => Promise.resolve(),
  schedule_poll: () => {},
  open_diagnostics: () => {},
};

export function set_action_hooks(next: ActionHooks): void {
  hooks = next;
}

export function error_family(args: readonly string[]): ErrorFamily {
  switch (args[0]) {
    case "connect":
    case "disconnect":
    case "desktop-service":
      return "connect";
    case "network":
    case "routing":
    case "exit":
      return args[0];
    default:
      return "";
  }
}

function is_handoff(args: readonly string[]): boolean {
  return args[0] === "desktop-service" && args[1] === "handoff";
}

function wait_or_notice<T>(run: Promise<T>, ms: number, notice: string): { result: Promise<T>; cancel: () => void } {
  let timer: ReturnType<typeof setTimeout> | undefined;
  const timeout = new Promise<never>((_, reject) => {
    timer = setTimeout(() => reject(new UiNotice(notice)), ms);
  });
  return { result: Promise.race([run, timeout]), cancel: () => clearTimeout(timer) };
}

/** Runs one action (a command-line vector without "--json"); true on success. */
export async function run_action(...args: string[]): Promise<boolean> {
  const verb = args[0];
  let change: ConnectionChangeHandle | null = null;
  if (verb === "connect" || verb === "disconnect") {
    if (connection_change.pending || ui.action_in_flight) return false;
    // The click's intent comes first: announcing the change redraws the home, and no draw after
    // the click may show the state from before it.
    set_local_intent(verb === "connect");
    change = connection_change.take(verb);
    if (!change) return false;
  }
  try {
    if (ui.action_in_flight) return false;
    return await run_taken_action(args);
  } finally {
    if (change) end_click_run();
    change?.finish();
  }
}

async function run_taken_action(args: string[]): Promise<boolean> {
  const verb = args[0];
  const connection = verb === "connect" || verb === "disconnect";
  ui.action_in_flight = true;
  if (connection) ui.start_error_dismissed = "";
  ui.action_error = "";
  ui.failed_action = [];
  rerender_home();
  const sequence = ++ui.action_sequence;

  const command = args[0] === "routing" && args.length === 2 ? [...args, ...ROUTING_WAIT] : [...args];
  const run =
    verb === "disconnect" ? run_cli_command([...command, "--json"], ACTION_WAIT_MS) : run_cli_command([...command, "--json"]);
  // The run's own outcome is followed separately when the wait gives up; keep it from being
  // reported as unhandled in the meantime.
  run.catch(() => {});
  if (connection) {
    void hooks.request_refresh({ fresh: true });
    hooks.schedule_poll(450);
  }
  const wait = verb === "disconnect" ? { result: run, cancel: () => {} } : wait_or_notice(run, ACTION_WAIT_MS, STILL_RUNNING_TEXT);
  try {
    await wait.result;
    return true;
  } catch (failure) {
    if (failure instanceof CliError && failure.reason === "elevation-required") {
      ui.action_in_flight = false;
      return await run_with_elevation(args, failure);
    }
    if (is_handoff(args) && failure instanceof CliError && failure.reason === "handoff-preflight-unavailable") {
      defer_handoff();
      return false;
    }
    const text = error_details(failure);
    ui.action_error = text;
    ui.failed_action = [...args];
    if (failure instanceof UiNotice) follow_late_outcome(run, sequence, text);
    return false;
  } finally {
    wait.cancel();
    // Before the refresh below: its status is asked for after the program has answered the click.
    if (connection) end_click_run();
    ui.action_in_flight = false;
    rerender_home();
    void hooks.request_refresh({ fresh: true });
  }
}

/** After the wait gave up, the run's real outcome replaces the notice, if nothing newer did. */
function follow_late_outcome(run: Promise<string>, sequence: number, notice: string): void {
  const settle = (failure: unknown | null): void => {
    if (sequence === ui.action_sequence && ui.action_error === notice) {
      ui.action_error = failure === null ? "" : error_details(failure);
      if (failure === null) ui.failed_action = [];
      rerender_home();
    }
    void hooks.request_refresh({ fresh: true });
  };
  run.then(
    () => settle(null),
    (failure: unknown) => settle(failure),
  );
}

interface ElevatedRunResult {
  status: string;
  detail: string;
}

function elevation_texts(args: readonly string[]): { title: string; body: string } {
  const title = is_handoff(args)
    ? "Finishing the tunnel update needs administrator access"
    : args[0] === "disconnect"
      ? "Disconnecting needs administrator access"
      : "Connecting needs administrator access";
  let body = translate(
    is_handoff(args)
      ? "Halvoran will replace only its existing system-service helper and restore the connection. Nothing changes if you decline."
      : "Your system will ask for permission. Nothing changes if you decline.",
  );
  if (is_windows()) body += `\n\n${translate("If you don't see the prompt, look for a flashing shield icon on the taskbar.")}`;
  return { title, body };
}

function failure_message(failure: unknown): string {
  return failure instanceof Error ? failure.message : String(failure);
}

/**
 * The post-update hand-off is not tried again by itself once it failed or was declined, so its
 * error box keeps offering it.
 */
function keep_handoff_on_offer(args: readonly string[]): void {
  if (!is_handoff(args)) return;
  ui.failed_action = [...args];
  if (!ui.action_error) ui.action_error = translate(HANDOFF_UNFINISHED_TEXT);
}

/** Asks, then runs the same action through the shell's elevated copy. */
export async function run_with_elevation(args: readonly string[], failure: unknown): Promise<boolean> {
  const { title, body } = elevation_texts(args);
  if (!(await confirm_dialog(title, body, "Continue", "Cancel"))) {
    ui.action_error = "";
    keep_handoff_on_offer(args);
    rerender_home();
    void hooks.request_refresh();
    return false;
  }
  const activity = begin_activity(`Administrator action ${args[0] ?? "unknown"}`);
  ui.action_in_flight = true;
  rerender_home();
  const settle = (answer: unknown): boolean => {
    const result: ElevatedRunResult = {
      status: is_object(answer) && typeof answer.status === "string" ? answer.status : "error",
      detail: is_object(answer) && typeof answer.detail === "string" ? answer.detail : "",
    };
    if (is_handoff(args)) for (const line of handoff_timing_lines(result.detail)) log_activity_done(line);
    if (result.status === "denied") {
      activity.failed(result.detail || "administrator access declined");
      ui.action_error = translate(DECLINED_TEXT);
      return false;
    }
    if (result.status === "error") {
      activity.failed(result.detail || failure);
      ui.action_error = result.detail || failure_message(failure);
      return false;
    }
    activity.done();
    ui.action_error = "";
    return true;
  };
  const call = invoke<ElevatedRunResult>("run_elevated", { args: [...args] });
  call.catch(() => {});
  const wait = wait_or_notice(call, ELEVATION_WAIT_MS, NO_PROMPT_ANSWER_TEXT);
  try {
    const ok = settle(await wait.result);
    if (!ok) keep_handoff_on_offer(args);
    return ok;
  } catch (wait_failure) {
    activity.failed(wait_failure);
    const text = error_text(wait_failure);
    ui.action_error = text;
    call.then(
      (answer) => {
        if (ui.action_error !== text) return;
        settle(answer);
        rerender_home();
        void hooks.request_refresh({ fresh: true });
      },
      () => {},
    );
    return false;
  } finally {
    wait.cancel();
    ui.action_in_flight = false;
    rerender_home();
    void hooks.request_refresh({ fresh: true });
  }
}

/** Shows a failure of an action that has no retry (the region control, the Wi-Fi sign-in). */
export function set_action_error(failure: unknown): void {
  ui.action_error = error_details(failure);
  ui.failed_action = [];
  rerender_home();
}

/**
 * Draws the error box for one slot of the home view, at most one per render. Returns the box,
 * or null when this slot has none.
 */
export function render_error_box(family: ErrorFamily, forced: boolean): HTMLElement | null {
  if (ui.error_box_drawn) return null;
  let text: string;
  let retry: string[];
  let is_memo = false;
  if (ui.action_error) {
    if (!forced && (family === "" || error_family(ui.failed_action) !== family)) return null;
    text = ui.action_error;
    retry = [...ui.failed_action];
  } else {
    if (family !== "connect" || forced) return null;
    if (!ui.start_error_memo || ui.start_error_memo === ui.start_error_dismissed) return null;
    text = ui.start_error_memo;
    retry = ["connect"];
    is_memo = true;
  }
  ui.error_box_drawn = true;
  const row = el("div", { cls: "row btnrow" });
  const key = (b: HTMLButtonElement, name: string): HTMLButtonElement => set_focus_key(b, `error:${family}:${name}`);
  if (retry.length) row.appendChild(key(button("Try again", "secondary", () => void run_action(...retry)), "retry"));
  row.appendChild(key(button("Run diagnostics", "link", () => hooks.open_diagnostics()), "diagnostics"));
  row.appendChild(
    key(button("Close", "link", () => {
      if (ui.action_error === text) {
        ui.action_error = "";
        ui.failed_action = [];
      }
      if (is_memo || ui.start_error_memo === text) ui.start_error_dismissed = text;
      rerender_home();
    }), "close"),
  );
  return el("div", {
    cls: "errorbox",
    attrs: { role: "alert" },
    children: [el("div", { cls: "error", data: text }), row],
  });
}
