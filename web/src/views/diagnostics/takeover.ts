// The two remedies a check can offer when another Halvoran install holds what this app should:
// moving the running tunnel here (through the elevated copy, after two confirmations) and
// moving start-at-boot here (through the automatic connection setting). Each writes its outcome
// into its own live line; a remedy that did its work runs the checks again.

import { as_text, is_object } from "../../bridge/json_scan";
import { invoke } from "../../bridge/bridge";
import { change_automatic_connection } from "../../flows/autostart";
import { begin_activity } from "../../model/activity";
import { error_text } from "../../model/errors";
import { translate } from "../../texts/i18n";
import { note_focus, return_focus } from "../../widgets/focus";
import { confirm_dialog } from "../../widgets/widgets";

/** Who runs the tunnel and who starts it at boot, as the run's local status says. */
export interface Owners {
  tunnel: string;
  boot: string;
}

/** What a remedy needs of the page. */
export interface RemedyHost {
  owners(): Owners;
  /** Runs the checks again. */
  run_again(): void;
}

function holder_text(owner: string): string {
  return owner ? translate(owner) : translate("another Halvoran install");
}

async function agree_to_move_tunnel(holder: string): Promise<boolean> {
  const agreed = await confirm_dialog(
    "Let this app run the tunnel?",
    translate(
      "The tunnel on this machine is run by {holder}. Continuing stops it and runs the tunnel from this app, including starting it at boot. Your connection drops for a few seconds.",
      { holder },
    ),
    "Move it here",
    "Cancel",
  );
  if (!agreed) return false;
  return confirm_dialog(
    "Moving the tunnel needs administrator access",
    "Your system will ask for permission. Nothing changes if you decline.",
    "Continue",
    "Cancel",
  );
}

export async function take_over_tunnel(live: HTMLElement, button: HTMLButtonElement, host: RemedyHost): Promise<void> {
  if (button.disabled) return;
  if (!(await agree_to_move_tunnel(holder_text(host.owners().tunnel)))) return;
  const activity = begin_activity("Tunnel takeover");
  live.textContent = translate("Waiting for permission…");
  // Disabled while it runs, the button drops the focus: it gets it back when it is usable.
  const had_focus = note_focus();
  button.disabled = true;
  try {
    const answer = await invoke("run_elevated", { args: ["connect", "--restart"] });
    const record = is_object(answer) ? answer : {};
    const status = typeof record.status === "string" ? record.status : "error";
    const detail = as_text(record.detail);
    if (status === "denied") {
      activity.failed(detail || "administrator access declined");
      live.textContent = translate("Administrator access was declined — nothing changed.");
    } else if (status === "error") {
      activity.failed(detail || "tunnel takeover failed");
      live.textContent = detail || translate("Something went wrong — run Diagnostics.");
    } else {
      activity.done();
      live.textContent = "";
      host.run_again();
    }
  } catch (error) {
    activity.failed(error);
    live.textContent = error_text(error);
  } finally {
    button.disabled = false;
    // Once the tunnel was moved here the checks run again without this remedy.
    return_focus(had_focus, "diag:run");
  }
}

export async function take_over_boot(live: HTMLElement, button: HTMLButtonElement, host: RemedyHost): Promise<void> {
  if (button.disabled) return;
  const had_focus = note_focus();
  button.disabled = true;
  try {
    const outcome = await change_automatic_connection(true, live, holder_text(host.owners().boot));
    if (outcome === true || outcome === "approval") host.run_again();
  } finally {
    button.disabled = false;
    return_focus(had_focus, "diag:run");
  }
}
