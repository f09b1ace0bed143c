// The removal of Halvoran from Settings: a confirmation, then (off Windows) undoing what was set
// up as administrator, then the app itself, which ends. Where a step stops, the row's caption
// says why and its link can be used again.

import { invoke } from "../../bridge/bridge";
import { as_text, is_object } from "../../bridge/json_scan";
import { is_mac, is_windows } from "../../bridge/platform";
import { error_text } from "../../model/errors";
import { translate } from "../../texts/i18n";
import { el, set_text } from "../../widgets/dom";
import { set_focus_key } from "../../widgets/focus";
import { confirm_dialog } from "../../widgets/widgets";

interface ElevatedRunResult {
  status?: string;
  detail?: string;
}

interface RemoveDesktopAppResult {
  removed?: boolean;
  detail?: string;
}

// Off Windows the app first undoes what it set up as administrator: the tunnel at boot, the
// system proxy, the login item. False when that did not happen; the caption then says why.
async function unregister_halvoran(caption: HTMLElement): Promise<boolean> {
  set_text(caption, () => translate("Waiting for permission…"));
  let stop_boot = is_mac();
  if (!is_mac()) {
    const boot = await invoke<{ installed?: boolean; owned?: boolean }>("get_tunnel_at_boot");
    stop_boot = is_object(boot) && boot.installed === true && boot.owned === true;
  }
  if (stop_boot) await invoke("set_tunnel_at_boot", { enabled: false, force: false });
  const elevated = await invoke<ElevatedRunResult>("run_elevated", { args: ["uninstall", "--yes"] });
  const status = is_object(elevated) ? as_text(elevated.status) : "error";
  if (status === "denied") {
    set_text(caption, () => translate("Administrator access was declined — nothing changed."));
    return false;
  }
  if (status !== "ok") {
    const detail = is_object(elevated) ? as_text(elevated.detail) : "";
    set_text(caption, () => detail || translate("Something went wrong — run Diagnostics."));
    return false;
  }
  await invoke("set_launch_at_login", { enabled: false }).catch(() => {});
  return true;
}

// Removes the app itself and ends it. False when it stays; the caption then says why.
async function remove_app(caption: HTMLElement): Promise<boolean> {
  set_text(caption, () => translate("Removing the app…"));
  const answer = await invoke<RemoveDesktopAppResult>("remove_desktop_app");
  if (!is_object(answer) || answer.removed !== true) {
    if (is_windows()) {
      // Without the uninstaller nothing was removed: show the advice and keep running.
      set_text(caption, () => as_text(is_object(answer) ? answer.detail : ""));
      return false;
    }
    await confirm_dialog(
      "Halvoran is disconnected and unregistered",
      translate("One step is left, and it belongs to your package manager: {command}", {
        command: as_text(is_object(answer) ? answer.detail : ""),
      }),
      "Done",
    );
  }
  await invoke("exit_desktop");
  return true;
}

function confirm_removal(): Promise<boolean> {
  return confirm_dialog(
    "Remove Halvoran from this computer?",
    is_windows()
      ? "Windows takes over from here and asks for permission. Your sign-in and network preferences stay on this machine, ready for a reinstall."
      : "This disconnects the tunnel, puts your system proxy back, and stops Halvoran starting at boot. Your sign-in and network preferences stay on this machine, ready for a reinstall.",
    "Remove Halvoran",
    "Cancel",
    true,
  );
}

export function remove_row(): HTMLElement {
  const link = set_focus_key(el("button", { cls: "link danger", text: "Remove Halvoran" }), "settings:remove");
  const caption = el("div", { cls: "caption", attrs: { "aria-live": "polite" } });
  const row = el("div", { cls: "listrow stackrow", children: [link, caption] });
  const restore = (): void => {
    link.disabled = false;
    set_text(link, () => translate("Remove Halvoran"));
  };
  link.addEventListener("click", async () => {
    if (link.disabled) return;
    if (!(await confirm_removal())) return;
    link.disabled = true;
    set_text(link, () => translate("Removing…"));
    try {
      if (!is_windows() && !(await unregister_halvoran(caption))) restore();
      else if (!(await remove_app(caption))) restore();
    } catch (failure) {
      set_text(caption, () => error_text(failure));
      restore();
    }
  });
  return el("div", { cls: "list", children: [row] });
}
