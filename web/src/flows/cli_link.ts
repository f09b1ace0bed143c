// macOS only: the "Use halvoran in Terminal" row of Settings and the one-time offer at start-up,
// which link /usr/local/bin/halvoran to the program this app carries, through an elevated run.

import { log_activity_done, scrub_error_text } from "../model/activity";
import { invoke } from "../bridge/bridge";
import { run_cli_json } from "../model/cli";
import { el, set_text } from "../widgets/dom";
import { error_text } from "../model/errors";
import { set_focus_key } from "../widgets/focus";
import { translate } from "../texts/i18n";
import { as_text, is_object } from "../bridge/json_scan";
import { confirm_dialog, copy_to_clipboard } from "../widgets/widgets";

export const CLI_LINK_OFFERED_KEY = "halvoran.desktop.cli-link-offered.v1";

export interface CliLinkState {
  supported?: boolean;
  owned?: boolean;
  conflict?: boolean;
  detail?: string;
  existing_version?: string | null;
  program_version?: string | null;
  upgrade_command?: string | null;
}

export async function read_cli_link(): Promise<CliLinkState> {
  const envelope = await run_cli_json("desktop-cli-link", "status");
  return (is_object(envelope.data) ? envelope.data : {}) as CliLinkState;
}

export function cli_link_caption(s: CliLinkState): string {
  const detail = as_text(s.detail);
  const terminal = as_text(s.existing_version);
  const desktop = as_text(s.program_version);
  if (terminal && desktop && terminal !== desktop) {
    return `${detail} ${translate("Desktop includes CLI {desktop}; Terminal uses CLI {terminal}.", { desktop, terminal })}`;
  }
  return detail;
}

export function cli_link_button(s: CliLinkState): { label: string; disabled: boolean } {
  const upgrade = s.conflict === true && as_text(s.upgrade_command) !== "";
  const label = upgrade ? "Copy upgrade command" : s.owned === true ? "Remove command" : "Add command";
  return { label, disabled: s.supported !== true || (s.conflict === true && !upgrade) };
}

async function change_cli_link(install: boolean): Promise<void> {
  const answer = await invoke<{ status?: string; detail?: string }>("run_elevated", {
    args: ["desktop-cli-link", install ? "install" : "remove"],
  });
  if (!is_object(answer) || answer.status !== "ok") {
    throw new Error(as_text(is_object(answer) ? answer.detail : "") || translate("The command was not changed."));
  }
}

export function cli_link_row(row: (label: string, control: HTMLElement) => { row: HTMLElement; caption: HTMLElement }, reload: () => void): {
  row: HTMLElement;
  read: () => void;
} {
  const button = set_focus_key(el("button", { cls: "secondary", text: "Add command" }), "settings:cli-link");
  button.disabled = true;
  const { row: element, caption } = row("Use halvoran in Terminal", button);
  let state: CliLinkState | null = null;
  const draw = (s: CliLinkState): void => {
    state = s;
    const shape = cli_link_button(s);
    set_text(button, () => translate(shape.label));
    button.disabled = shape.disabled;
    set_text(caption, () => cli_link_caption(s));
  };
  const read = (): void => {
    read_cli_link().then(draw, (failure: unknown) => set_text(caption, () => error_text(failure)));
  };
  button.addEventListener("click", async () => {
    if (!state || button.disabled) return;
    if (state.conflict === true && as_text(state.upgrade_command)) {
      try {
        await copy_to_clipboard(as_text(state.upgrade_command));
        set_text(button, () => translate("Copied"));
        set_text(caption, () => translate("Run the copied command in Terminal to update that separate CLI. Desktop updates remain in this app."));
        setTimeout(() => set_text(button, () => translate("Copy upgrade command")), 1_200);
      } catch (failure) {
        set_text(caption, () => error_text(failure));
      }
      return;
    }
    try {
      const fresh = await read_cli_link();
      draw(fresh);
      if (fresh.conflict === true) return;
      const install = fresh.owned !== true;
      const yes = await confirm_dialog(
        install ? "Use halvoran in Terminal?" : "Remove the Terminal command?",
        install
          ? "Halvoran will ask for administrator access to create /usr/local/bin/halvoran. It will not replace an existing command."
          : "This removes only the /usr/local/bin/halvoran link owned by this app.",
        install ? "Add command" : "Remove command",
        "Cancel",
      );
      if (!yes) return;
      button.disabled = true;
      set_text(caption, () => translate("Waiting for permission…"));
      await change_cli_link(install);
      reload();
    } catch (failure) {
      set_text(caption, () => error_text(failure));
      if (state) button.disabled = cli_link_button(state).disabled;
    }
  });
  return { row: element, read };
}

/** At start-up on macOS, once: offers to add the Terminal command when nothing is in its way. */
export async function offer_cli_link_once(): Promise<void> {
  try {
    if (globalThis.localStorage?.getItem(CLI_LINK_OFFERED_KEY)) return;
    const state = await read_cli_link();
    if (state.supported !== true || state.owned === true || state.conflict === true) return;
    globalThis.localStorage?.setItem(CLI_LINK_OFFERED_KEY, "1");
    const yes = await confirm_dialog(
      "Use halvoran in Terminal?",
      "Halvoran can add its command to /usr/local/bin for Terminal and AI tools. Your system will ask for administrator access, and an existing command is never replaced.",
      "Add command",
      "Not now",
    );
    if (yes) await change_cli_link(true);
  } catch (failure) {
    log_activity_done(`Command-line setup error ${scrub_error_text(failure)}`);
  }
}
