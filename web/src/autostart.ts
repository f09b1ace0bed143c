// Automatic connection after restart (the tunnel's boot service): reading its state, changing it
// with its confirmations and the administrator prompt, and the wait after turning it on.

import { begin_activity } from "./activity";
import { invoke } from "./bridge";
import { run_cli_command, run_cli_json } from "./cli";
import { error_text } from "./errors";
import { translate } from "./i18n";
import { as_text, is_object, type JsonObject } from "./json_scan";
import { is_mac, is_windows } from "./platform";
import { read_status } from "./status";
import { confirm_dialog } from "./widgets";

export interface AutostartState {
  supported?: boolean;
  installed?: boolean;
  active?: boolean;
  requires_approval?: boolean;
  owned?: boolean;
  owned_by?: string | null;
  program?: string | null;
  state?: string;
  registration?: string;
  [key: string]: unknown;
}

export async function read_boot_service_state(): Promise<AutostartState> {
  if (is_windows()) {
    const envelope = await run_cli_json("autostart", "status");
    return (is_object(envelope.data) ? envelope.data : {}) as AutostartState;
  }
  const answer = await invoke("get_tunnel_at_boot");
  return (is_object(answer) ? answer : {}) as AutostartState;
}

export function boot_service_enabled(state: AutostartState): boolean {
  return state.active === true || (state.installed === true && state.requires_approval !== true);
}

/** Who else holds the setting; none when this app does. */
export function boot_service_holder(state: AutostartState): string | null {
  if (state.owned !== false) return null;
  const by = as_text(state.owned_by);
  return by ? translate(by) : translate("another Halvoran install");
}

export const WAIT_FOR_START_MS = 90_000;
const WAIT_PAUSE_MS = 750;

function sleep(ms: number): Promise<void> {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

export async function wait_for_background_start(caption: HTMLElement): Promise<void> {
  const deadline = Date.now() + WAIT_FOR_START_MS;
  while (Date.now() < deadline && caption.isConnected) {
    let status: JsonObject | null = null;
    try {
      status = read_status(JSON.parse(await run_cli_command(["status", "--local", "--json"])).data) as JsonObject;
    } catch {
      status = null;
    }
    if (!status) {
      caption.textContent = translate("Waiting for your system to start Halvoran in the background…");
    } else if (as_text(status.last_start_error)) {
      throw new Error(as_text(status.last_start_error));
    } else if (status.tunnel_running === true && status.connection_state === "connected") {
      caption.textContent = translate("Automatic connection is ready — connected through your Worker.");
      return;
    } else if (
      status.tunnel_running === true ||
      status.tunnel_starting === true ||
      status.lifecycle_state === "starting" ||
      status.connection_state === "connecting" ||
      as_text(status.start_phase)
    ) {
      caption.textContent = translate("Halvoran is running in the background and connecting to your Worker…");
    } else {
      caption.textContent = translate("Waiting for your system to start Halvoran in the background…");
    }
    await sleep(WAIT_PAUSE_MS);
  }
  caption.textContent = translate("Automatic connection is enabled. Your system is still starting Halvoran in the background.");
}

export type AutomaticConnectionResult = boolean | "approval" | null;

export async function change_automatic_connection(
  turn_on: boolean,
  caption: HTMLElement,
  holder: string | null,
): Promise<AutomaticConnectionResult> {
  let force = false;
  if (holder) {
    const yes = await confirm_dialog(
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
    if (!yes) return null;
    force = true;
  }
  const allowed = await confirm_dialog(
    "Changing automatic connection needs administrator access",
    "Your system will ask for permission. Nothing changes if you decline.",
    "Continue",
    "Cancel",
  );
  if (!allowed) return null;
  const activity = begin_activity(`Automatic connection ${turn_on ? "enable" : "disable"}`);
  caption.textContent = translate("Waiting for permission…");
  const finish_on = async (): Promise<void> => {
    if (turn_on) await wait_for_background_start(caption);
    else caption.textContent = translate("The private network stays off after a restart until you connect.");
  };
  try {
    if (is_windows() || (is_mac() && !turn_on && holder)) {
      const args = ["autostart", turn_on ? "on" : "off"];
      if (force) args.push("--force");
      const answer = await invoke("run_elevated", { args });
      const record = is_object(answer) ? answer : {};
      const detail = as_text(record.detail);
      const outcome = typeof record.status === "string" ? record.status : "error";
      if (outcome === "denied") {
        caption.textContent = translate("Administrator access was declined — nothing changed.");
        activity.failed(detail || "administrator access declined");
        return null;
      }
      if (outcome === "error") {
        caption.textContent = detail || translate("Something went wrong — run Diagnostics.");
        activity.failed(detail || "automatic connection failed");
        return null;
      }
      await finish_on();
      activity.done();
      try {
        return boot_service_enabled(await read_boot_service_state());
      } catch {
        return turn_on;
      }
    }
    const answer = await invoke("set_tunnel_at_boot", { enabled: turn_on, force });
    const state = (is_object(answer) ? answer : {}) as AutostartState;
    if (state.requires_approval === true) {
      activity.done();
      caption.textContent = translate("Approve Halvoran in System Settings to finish enabling automatic connection.");
      return "approval";
    }
    const enabled = boot_service_enabled(state);
    if (enabled !== turn_on) {
      activity.failed("the system reports the opposite state");
      caption.textContent = translate("The operating system did not keep this startup setting.");
      return enabled;
    }
    await finish_on();
    activity.done();
    return turn_on;
  } catch (error) {
    activity.failed(error);
    caption.textContent = error_text(error);
    return null;
  }
}
