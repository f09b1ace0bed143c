// Automatic connection after a restart: reading the machine-wide boot service, the Settings row
// that shows it, the change with its confirmations, and the wait after turning it on. The
// setting may be held by another installation, and changing it needs administrator rights.

import { begin_activity } from "../model/activity";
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
 * Turns automatic connection on or off. Answers the new enabled value, "approval" when the
 * system still has to approve, or null when nothing changed (the caption then says why).
 */
export async function change_automatic_connection(
  turn_on: boolean,
  caption: HTMLElement,
  holder: string | null,
): Promise<boolean | "approval" | null> {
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
  if (!admin) return null;

  const activity = begin_activity(`Automatic connection ${turn_on ? "enable" : "disable"}`);
  set_text(caption, () => translate(TEXTS.waiting_permission));
  // After the change went through, a failed wait does not mean the old value still holds: the
  // state is read again.
  let changed = false;
  try {
    if (is_windows() || (is_mac() && !turn_on && holder !== null)) {
      const args = ["autostart", turn_on ? "on" : "off"];
      if (force) args.push("--force");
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
      changed = true;
      if (turn_on) await wait_for_background_start(caption);
      else set_text(caption, () => translate(TEXTS.disabled));
      activity.done();
      try {
        return boot_service_enabled(await read_boot_service_state());
      } catch {
        return turn_on;
      }
    }
    const answer = await invoke<AutostartState>("set_tunnel_at_boot", { enabled: turn_on, force });
    const state = (is_object(answer) ? answer : {}) as AutostartState;
    changed = true;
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
    if (turn_on) await wait_for_background_start(caption);
    else set_text(caption, () => translate(TEXTS.disabled));
    activity.done();
    return turn_on;
  } catch (failure) {
    activity.failed(failure);
    // The shell words a declined or failed elevated change as this row does: shown in the
    // language of the page, not as a foreign failure text.
    const own = typeof failure === "string" && (failure === TEXTS.declined || failure === TEXTS.went_wrong);
    set_text(caption, () => (own ? translate(failure) : error_text(failure)));
    if (!changed) return null;
    try {
      return boot_service_enabled(await read_boot_service_state());
    } catch {
      return turn_on;
    }
  }
}

/** The "Connect after restart" row of Settings. */
export function automatic_connection_row(row: (label: string, control: HTMLElement) => { caption: HTMLElement }): {
  element_caption: HTMLElement;
  read: () => void;
} {
  const toggle = set_focus_key(el("button", { label: "Connect after restart" }), "settings:autostart");
  const { caption } = row("Connect after restart", toggle);
  const state = {
    enabled: false,
    holder: null as string | null,
    known: false,
    supported: false,
    standing: (): string => "",
    under_way: false,
    reread: undefined as ReturnType<typeof setTimeout> | undefined,
  };

  const draw = (busy_at: boolean | null = null): void => {
    const blocked = !state.known || !state.supported || connection_change.pending;
    if (busy_at !== null) set_switch(toggle, busy_at, true);
    else set_switch(toggle, state.enabled, false, blocked);
    if (!state.under_way) {
      const pending = connection_change.pending && state.known && state.supported;
      const standing = state.standing;
      set_text(caption, () => (pending ? translate(TEXTS.change_pending) : standing()));
    }
  };

  const schedule_read = (): void => {
    if (state.reread !== undefined) return;
    state.reread = setTimeout(() => {
      state.reread = undefined;
      if (toggle.isConnected) read();
    }, REREAD_DELAY_MS);
  };

  const read = (): void => {
    if (state.under_way) {
      schedule_read();
      return;
    }
    read_boot_service_state().then(
      (answer) => {
        if (state.under_way) return;
        state.known = true;
        state.supported = answer.supported !== false;
        state.enabled = boot_service_enabled(answer);
        state.holder = boot_service_holder(answer);
        state.standing = () => standing_caption(answer);
        if (state.supported && state.holder === null && answer.requires_approval === true) schedule_read();
        draw();
      },
      (failure: unknown) => {
        if (state.under_way) return;
        state.known = false;
        state.standing = () => error_text(failure);
        draw();
      },
    );
  };

  toggle.addEventListener("click", () => {
    if (toggle.disabled || state.under_way) return;
    state.under_way = true;
    const change = connection_change.take("automatic-connection");
    if (!change) {
      state.under_way = false;
      draw();
      return;
    }
    const target = !state.enabled;
    draw(target);
    void change_automatic_connection(target, caption, state.holder)
      .then((result) => {
        if (result === "approval") schedule_read();
        else if (result !== null) {
          state.enabled = result;
          if (result) state.holder = null;
        }
      })
      .finally(() => {
        state.standing = text_maker(caption);
        state.under_way = false;
        change.finish();
        draw();
      });
  });

  const unsubscribe = connection_change.subscribe(() => {
    if (!toggle.isConnected) {
      unsubscribe();
      return;
    }
    draw();
  });
  draw();
  return { element_caption: caption, read };
}
