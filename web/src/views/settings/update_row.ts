// The "Updates" row of Settings: one button whose label follows the update state, the fixed
// signature caption and, under it, the state's own message (with the download's percentage).
// The settings view places the row; the row follows the update state until it leaves the page.

import { el, set_text } from "../../widgets/dom";
import { check_for_update, install_update_now, subscribe_update_state, update_state, type UpdateState } from "../../flows/updates";
import { set_button_busy } from "../../widgets/widgets";

export const UPDATE_ROW_CAPTION = "Signature-verified · a connected tunnel restarts automatically to finish the update";

export interface UpdateButtonView {
  label: string;
  values?: Record<string, string>;
  busy: boolean;
  busy_text: string;
}

function known_version(s: UpdateState): boolean {
  return (s.phase === "available" || s.phase === "failed") && s.version !== "";
}

/** The button for one update state; pure. */
export function update_button_view(s: UpdateState): UpdateButtonView {
  if (s.phase === "checking") return { label: "Check & install", busy: true, busy_text: "Checking…" };
  if (s.phase === "verifying" || s.phase === "downloading" || s.phase === "restarting") {
    return { label: "Check & install", busy: true, busy_text: "Installing…" };
  }
  if (s.phase === "available" && s.version) return { label: "Install {version}", values: { version: s.version }, busy: false, busy_text: "" };
  if (s.phase === "failed" && s.version) return { label: "Retry", busy: false, busy_text: "" };
  if (s.phase === "up-to-date") return { label: "Check again", busy: false, busy_text: "" };
  return { label: "Check & install", busy: false, busy_text: "" };
}

/** A check first unless a version is already on offer, then the install when there is one. */
export async function run_update_button(): Promise<void> {
  let s = update_state();
  if (!known_version(s)) s = await check_for_update(false);
  if (known_version(s)) await install_update_now();
}

export function render_update_row(): HTMLElement {
  const action = el("button", { cls: "secondary update-button" });
  const message = el("div", { cls: "caption update-message", attrs: { "aria-live": "polite" } });
  const line = el("div", { cls: "row", children: [el("span", { cls: "label grow", text: "Updates" }), action] });
  const row = el("div", {
    cls: "listrow stackrow update-row",
    children: [line, el("div", { cls: "caption", text: UPDATE_ROW_CAPTION }), message],
  });
  action.addEventListener("click", () => {
    if (action.disabled) return;
    void run_update_button();
  });

  const draw = (s: UpdateState): void => {
    const view = update_button_view(s);
    set_button_busy(action, view.busy, view.label, view.busy_text, view.values);
    // The message is put into words again in the language of the moment.
    set_text(message, () => update_state().message);
  };
  let first = true;
  const stop = subscribe_update_state((s) => {
    // The first call comes before the view has placed the row; later ones find it in the page
    // until the page has gone.
    if (!first && !row.isConnected) {
      stop();
      return;
    }
    first = false;
    draw(s);
  });
  return row;
}
