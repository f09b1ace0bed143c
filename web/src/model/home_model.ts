// What the home view says for a status: titles and captions by display state, the main button,
// the connected line and the version line. Pure; texts come back translated.

import type { DisplayState } from "./display_state";
import { translate } from "../texts/i18n";
import { as_text } from "../bridge/json_scan";
import { first_worker, worker_is_ready, worker_state, type CliStatus } from "./status";

export const HOME_TEXTS: Readonly<Record<DisplayState, readonly [title: string, caption: string]>> = {
  "signed-out": ["Sign in to connect", "Halvoran needs your account"],
  disconnected: ["Not connected", "Your settings are saved"],
  connecting: ["Connecting…", "Bringing up the tunnel"],
  connected: ["Connected", ""],
  captive: ["Wi-Fi sign-in required", "Automatic capture is paused until you sign in"],
  recovering: ["Wi-Fi is online — verifying your Worker", "Restoring your tunnel"],
  "update-recovering": ["Restoring your connection…", "Waiting for the system service after the update"],
  reconnecting: ["Reconnecting…", "Trying to restore the connection"],
  blocked: ["Needs your attention", ""],
  disconnecting: ["Disconnecting…", "Stopping the tunnel"],
  "disconnect-stalled": ["Disconnect not complete", "The tunnel has not stopped. Retry disconnect or open Diagnostics."],
};

export const START_PHASE_TEXTS: Readonly<Record<string, string>> = {
  preparing: "Preparing this device",
  "provisioning-worker": "Setting up your Worker — first connect takes a few minutes",
  "registering-device": "Registering this device",
  "fetching-config": "Fetching your workspace config",
  "bringing-up-tunnel": "Bringing up WireGuard",
  "warming-path": "Warming the path to your Worker",
};

export const CONNECTION_REASON_TEXTS: Readonly<Record<string, string>> = {
  "client.version_rejected": "this version is no longer accepted — update Halvoran",
  "client.portal_pending": "sign in to this Wi-Fi to continue",
  "client.carriers_down": "nothing can get out through this network — try a different one",
};

function own(table: Readonly<Record<string, string>>, key: string): string | undefined {
  return Object.prototype.hasOwnProperty.call(table, key) ? table[key] : undefined;
}

export function connected_line(status: CliStatus): string {
  const owner = as_text(status.tunnel_owner);
  const ip = as_text(status.overlay_ip);
  let parts: string[];
  if (owner) {
    parts = [translate("Run by {holder}", { holder: translate(owner) }), ip];
  } else {
    let tail = "";
    const worker = first_worker(status);
    if (status.connection_reason === "link_slow") tail = translate("This network is slow — traffic is still going through");
    else if (worker) {
      const state = worker_state(worker);
      tail = worker_is_ready(state) ? translate("Worker online") : translate("Worker {state}", { state: translate(state) });
    }
    parts = [ip, tail];
  }
  return parts.filter((p) => p !== "").join(" · ");
}

export function home_title_caption(
  state: DisplayState,
  status: CliStatus,
  setting_up_automatic_connection: boolean,
): { title: string; caption: string } {
  const [title, fixed_caption] = HOME_TEXTS[state];
  let caption: string;
  if (setting_up_automatic_connection) caption = translate("Setting up automatic connection…");
  else if (state === "connecting") caption = translate(own(START_PHASE_TEXTS, as_text(status.start_phase)) ?? fixed_caption);
  else if (state === "connected") caption = connected_line(status);
  else if (state === "blocked") {
    const reason = own(CONNECTION_REASON_TEXTS, as_text(status.connection_reason));
    caption = reason ? translate(reason) : "";
  } else caption = translate(fixed_caption);
  return { title: translate(title), caption };
}

export type MainVerb = "connect" | "disconnect" | null;
export type MainTone = "primary" | "secondary" | "pending";

export interface MainButton {
  label: string;
  verb: MainVerb;
  tone: MainTone;
  disabled: boolean;
}

/** The main button for a display state; busy while an action or a connection change runs. */
export function main_button(state: DisplayState, busy: boolean): MainButton {
  switch (state) {
    case "disconnected":
      return { label: "Connect", verb: "connect", tone: "primary", disabled: busy };
    case "connecting":
      return { label: "Connecting…", verb: null, tone: "pending", disabled: true };
    case "disconnecting":
      return { label: "Disconnecting…", verb: null, tone: "pending", disabled: true };
    case "disconnect-stalled":
      return { label: "Retry disconnect", verb: "disconnect", tone: "secondary", disabled: busy };
    case "update-recovering":
      return { label: "Recovering…", verb: null, tone: "pending", disabled: true };
    case "signed-out":
      return { label: "Connect", verb: null, tone: "primary", disabled: true };
    case "connected":
    case "reconnecting":
    case "recovering":
    case "captive":
    case "blocked":
      return { label: "Disconnect", verb: "disconnect", tone: "secondary", disabled: busy };
  }
}

/** The program's version without its build suffix. */
export function cli_version(version: string): string {
  const plus = version.indexOf("+");
  return plus < 0 ? version : version.slice(0, plus);
}

export function version_line(app_version: string, program_version: string): string {
  const cli = cli_version(program_version);
  return app_version ? `v${app_version} · CLI ${cli}` : `CLI ${cli}`;
}
