// Automatic connection after a restart: reading the machine-wide boot service, the Settings row
// that shows it, the change with its confirmations, and the wait after turning it on. The
// setting may be held by another installation, and changing it needs administrator rights.

import { begin_activity, type Activity } from "../model/activity";
import { invoke } from "../bridge/bridge";
import { run_cli_json } from "../model/cli";
import { el, set_text, text_maker } from "../widgets/dom";
import { error_text } from "../model/errors";
import { set_focus_key } from "../widgets/focus";
import { translate } from "../texts/i18n";
import { as_text, is_object } from "../bridge/json_scan";
import { is_mac, is_windows } from "../bridge/platform";
import { connection_change } from "../model/state";
import { confirm_dialog, set_switch } from "../widgets/widgets";

export const REREAD_DELAY_MS = 2_000;
export const BACKGROUND_START_WAIT_MS = 90_000;
export const BACKGROUND_POLL_PAUSE_MS = 750;

export interface AutostartState {
  supported?: boolean;
  active?: boolean;
  installed?: boolean;
  requires_approval?: boolean;
  owned?: boolean;
  owned_by?: string | null;
  program?: string | null;
  [key: string]: unknown;
}

export const TEXTS = {
  unsupported: "Automatic connection after restart is not available on this platform.",
  approval: "Approve Halvoran in System Settings to finish enabling automatic connection.",
  enabled: "Keeps your private network connected after a restart, even before sign-in.",
  disabled: "The private network stays off after a restart until you connect.",
  change_pending: "Finish the current connection change before changing this setting.",
  waiting_permission: "Waiting for permission…",
  declined: "Administrator access was declined — nothing changed.",
  went_wrong: "Something went wrong — run Diagnostics.",
  not_kept: "The operating system did not keep this startup setting.",
  waiting_start: "Waiting for your system to start Halvoran in the background…",
  connecting: "Halvoran is running in the background and connecting to your Worker…",
  ready: "Automatic connection is ready — connected through your Worker.",
  still_starting: "Automatic connection is enabled. Your system is still starting Halvoran in the background.",
} as const;

/** Enabled when active, or when installed and not waiting for the system's approval. */
export function boot_service_enabled(state: AutostartState): boolean {
  return state.active === true || (state.installed === true && state.requires_approval !== true);
}

/** Who else starts the tunnel at boot; none when this app owns the setting. */
export function boot_service_holder(state: AutostartState): string | null {
  if (state.owned !== false) return null;
  const owner = as_text(state.owned_by);
  return owner ? translate(owner) : translate("another Halvoran install");
}

/** The row's standing caption for a state that was read. */
export function standing_caption(state: AutostartState): string {
  if (state.supported === false) return translate(TEXTS.unsupported);
  const holder = boot_service_holder(state);
  if (holder !== null) {
    const program = as_text(state.program);
    const text = translate("Handled by {holder}", { holder });
    return program ? `${text} (${program})` : text;
  }
  if (state.requires_approval === true) return translate(TEXTS.approval);
  return translate(boot_service_enabled(state) ? TEXTS.enabled : TEXTS.disabled);
}

export async function read_boot_service_state(): Promise<AutostartState> {
  if (is_windows()) {
    const envelope = await run_cli_json("autostart", "status");
    return (is_object(envelope.data) ? envelope.data : {}) as AutostartState;
  }
  const answer = await invoke<AutostartState>("get_tunnel_at_boot");
  return (is_object(answer) ? answer : {}) as AutostartState;
}

function sleep(ms: number): Promise<void> {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

/** Follows the background start after turning on; a start error ends it as a failure. */
export async function wait_for_background_start(caption: HTMLElement): Promise<void> {
  const deadline = Date.now() + BACKGROUND_START_WAIT_MS;
  while (Date.now() < deadline && caption.isConnected) {
    let text: string = TEXTS.waiting_start;
    try {
      const envelope = await run_cli_json("status", "--local");
      const s = is_object(envelope.data) ? envelope.data : {};
      const start_error = as_text(s.last_start_error);
      if (start_error) throw new StartError(start_error);
      if (s.tunnel_running === true && s.connection_state === "connected") {
        set_text(caption, () => translate(TEXTS.ready));
        return;
      }
      if (
        s.tunnel_running === true ||
        s.tunnel_starting === true ||
        s.lifecycle_state === "starting" ||
        s.connection_state === "connecting" ||
        as_text(s.start_phase) !== ""
      ) {
        text = TEXTS.connecting;
      }
    } catch (failure) {
      if (failure instanceof StartError) throw failure;
    }
    const shown = text;
    set_text(caption, () => translate(shown));
    await sleep(BACKGROUND_POLL_PAUSE_MS);
  }
  set_text(caption, () => translate(TEXTS.still_starting));
}

class StartError extends Error {
  override name = "StartError";
}

interface ElevatedRunResult {
  status?: string;
  detail?: string;
}

/**
 * Asks before a change: first whether to take the setting over from the install that holds it,
 * then for the administrator's permission. Answers whether the change is forced (taken over),
 * or null when the user declined either.
 */
async function confirm_change(turn_on: boolean, holder: string | null): Promise<boolean | null> {
  let force = false;
  if (holder !== null) {
    const moved = await confirm_dialog(
      turn_on ? "Let this app start the tunnel at boot?" : "Turn off automatic connection for the whole machine?",
      translate(
        turn_on
          ? "Starting at boot is handled by {holder}. Continuing moves that to this app."
          : "Starting at boot is handled by {holder}. Continuing switches it off for that install too.",
        { holder },
      ),
      turn_on ? "Move it here" : "Turn it off",
      "Cancel",
    );
    if (!moved) return null;
    force = true;
  }
  const admin = await confirm_dialog(
    "Changing automatic connection needs administrator access",
    "Your system will ask for permission. Nothing changes if you decline.",
    "Continue",
    "Cancel",
  );
  return admin ? force : null;
}

/** One change under way, and whether the system has taken it yet. */
interface ChangeRun {
  turn_on: boolean;
  force: boolean;
  caption: HTMLElement;
  activity: Activity;
  changed: boolean;
}

// Once the change has gone through: turned on, the row follows the background start.
async function follow_change(run: ChangeRun): Promise<void> {
  if (run.turn_on) await wait_for_background_start(run.caption);
  else set_text(run.caption, () => translate(TEXTS.disabled));
  run.activity.done();
}

/** Enabled as the boot service is read now; as asked when it cannot be read. */
async function enabled_now(turn_on: boolean): Promise<boolean> {
  try {
    return boot_service_enabled(await read_boot_service_state());
  } catch {
    return turn_on;
  }
}

// The command-line program changes the setting as administrator.
async function change_as_administrator(run: ChangeRun): Promise<boolean | null> {
  const { turn_on, caption, activity } = run;
  const args = ["autostart", turn_on ? "on" : "off"];
  if (run.force) args.push("--force");
  const answer = await invoke<ElevatedRunResult>("run_elevated", { args });
  const status = is_object(answer) ? as_text(answer.status) : "error";
  const detail = is_object(answer) ? as_text(answer.detail) : "";
  if (status === "denied") {
    set_text(caption, () => translate(TEXTS.declined));
    activity.failed(detail || "administrator access declined");
    return null;
  }
  if (status !== "ok") {
    set_text(caption, () => detail || translate(TEXTS.went_wrong));
    activity.failed(detail || "automatic connection failed");
    return null;
  }
  run.changed = true;
  await follow_change(run);
  return enabled_now(turn_on);
}

// The shell changes the boot service itself, asking for permission on its own.
async function change_boot_service(run: ChangeRun): Promise<boolean | "approval"> {
  const { turn_on, caption, activity } = run;
  const answer = await invoke<AutostartState>("set_tunnel_at_boot", { enabled: turn_on, force: run.force });
  const state = (is_object(answer) ? answer : {}) as AutostartState;
  run.changed = true;
  if (state.requires_approval === true) {
    activity.done();
    set_text(caption, () => translate(TEXTS.approval));
    return "approval";
  }
  const enabled = boot_service_enabled(state);
  if (enabled !== turn_on) {
    activity.failed("the system reports the opposite state");
    set_text(caption, () => translate(TEXTS.not_kept));
    return enabled;
  }
  await follow_change(run);
  return turn_on;
}

/**
 * Turns automatic connection on or off. Answers the new enabled value, "approval" when the
 * system still has to approve, or null when nothing changed (the caption then says why).
 */
export async function change_automatic_connection(
  turn_on: boolean,
  caption: HTMLElement,
  holder: string | null,
): Promise<boolean | "approval" | null> {
  const force = await confirm_change(turn_on, holder);
  if (force === null) return null;

  const activity = begin_activity(`Automatic connection ${turn_on ? "enable" : "disable"}`);
  set_text(caption, () => translate(TEXTS.waiting_permission));
  // After the change went through, a failed wait does not mean the old value still holds: the
  // state is read again.
  const run: ChangeRun = { turn_on, force, caption, activity, changed: false };
  try {
    if (is_windows() || (is_mac() && !turn_on && holder !== null)) return await change_as_administrator(run);
    return await change_boot_service(run);
  } catch (failure) {
    activity.failed(failure);
    // The shell words a declined or failed elevated change as this row does: shown in the
    // language of the page, not as a foreign failure text.
    const own = typeof failure === "string" && (failure === TEXTS.declined || failure === TEXTS.went_wrong);
    set_text(caption, () => (own ? translate(failure) : error_text(failure)));
    if (!run.changed) return null;
    return enabled_now(turn_on);
  }
}

/** The "Connect after restart" row: its switch and caption, and what it knows of the setting. */
interface AutomaticSetting {
  toggle: HTMLButtonElement;
  caption: HTMLElement;
  enabled: boolean;
  holder: string | null;
  known: boolean;
  supported: boolean;
  standing: () => string;
  under_way: boolean;
  reread: ReturnType<typeof setTimeout> | undefined;
}

function draw_setting(setting: AutomaticSetting, busy_at: boolean | null = null): void {
  const blocked = !setting.known || !setting.supported || connection_change.pending;
  if (busy_at !== null) set_switch(setting.toggle, busy_at, true);
  else set_switch(setting.toggle, setting.enabled, false, blocked);
  if (!setting.under_way) {
    const pending = connection_change.pending && setting.known && setting.supported;
    const standing = setting.standing;
    set_text(setting.caption, () => (pending ? translate(TEXTS.change_pending) : standing()));
  }
}

function schedule_read(setting: AutomaticSetting): void {
  if (setting.reread !== undefined) return;
  setting.reread = setTimeout(() => {
    setting.reread = undefined;
    if (setting.toggle.isConnected) read_setting(setting);
  }, REREAD_DELAY_MS);
}

function read_setting(setting: AutomaticSetting): void {
  if (setting.under_way) {
    schedule_read(setting);
    return;
  }
  read_boot_service_state().then(
    (answer) => {
      if (setting.under_way) return;
      setting.known = true;
      setting.supported = answer.supported !== false;
      setting.enabled = boot_service_enabled(answer);
      setting.holder = boot_service_holder(answer);
      setting.standing = () => standing_caption(answer);
      if (setting.supported && setting.holder === null && answer.requires_approval === true) schedule_read(setting);
      draw_setting(setting);
    },
    (failure: unknown) => {
      if (setting.under_way) return;
      setting.known = false;
      setting.standing = () => error_text(failure);
      draw_setting(setting);
    },
  );
}

// Connect, Disconnect and this change take turns: the switch waits while one of them runs.
function toggle_setting(setting: AutomaticSetting): void {
  if (setting.toggle.disabled || setting.under_way) return;
  setting.under_way = true;
  const change = connection_change.take("automatic-connection");
  if (!change) {
    setting.under_way = false;
    draw_setting(setting);
    return;
  }
  const target = !setting.enabled;
  draw_setting(setting, target);
  void change_automatic_connection(target, setting.caption, setting.holder)
    .then((result) => {
      if (result === "approval") schedule_read(setting);
      else if (result !== null) {
        setting.enabled = result;
        if (result) setting.holder = null;
      }
    })
    .finally(() => {
      setting.standing = text_maker(setting.caption);
      setting.under_way = false;
      change.finish();
      draw_setting(setting);
    });
}

/** The "Connect after restart" row of Settings. */
export function automatic_connection_row(row: (label: string, control: HTMLElement) => { caption: HTMLElement }): {
  element_caption: HTMLElement;
  read: () => void;
} {
  const toggle = set_focus_key(el("button", { label: "Connect after restart" }), "settings:autostart");
  const { caption } = row("Connect after restart", toggle);
  const setting: AutomaticSetting = {
    toggle,
    caption,
    enabled: false,
    holder: null,
    known: false,
    supported: false,
    standing: () => "",
    under_way: false,
    reread: undefined,
  };
  toggle.addEventListener("click", () => toggle_setting(setting));
  const unsubscribe = connection_change.subscribe(() => {
    if (!toggle.isConnected) {
      unsubscribe();
      return;
    }
    draw_setting(setting);
  });
  draw_setting(setting);
  return { element_caption: caption, read: () => read_setting(setting) };
}
