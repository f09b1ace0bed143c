// The Settings page: automatic connection, port publishing, terminal tools, the login item, the
// language, updates, feedback and the account. Each row reads its own state when the page is
// built and shows the outcome of a change in its own caption, so one failing row never blocks
// the others.

import { start_account_deletion } from "./account_deletion";
import { remove_row } from "./remove_app";
import { begin_activity } from "../../model/activity";
import { automatic_connection_row } from "../../flows/autostart";
import { cli_link_row } from "../../flows/cli_link";
import { appVersion, invoke } from "../../bridge/bridge";
import { run_cli_command, run_cli_json } from "../../model/cli";
import { append, el, set_text, set_text_attribute } from "../../widgets/dom";
import { error_text } from "../../model/errors";
import { keep_focus, note_focus, return_focus, set_focus_key, type FocusNote } from "../../widgets/focus";
import { cli_version } from "../../model/home_model";
import { current_language, current_preference, set_language, translate, type LanguageChoice } from "../../texts/i18n";
import { as_text, is_object } from "../../bridge/json_scan";
import type { PageContext } from "../../widgets/pages";
import { is_mac, is_windows } from "../../bridge/platform";
import { report_renderer_error } from "../../model/reports";
import { render_update_row } from "./update_row";
import { read_status, type CliStatus } from "../../model/status";
import { confirm_dialog, copy_to_clipboard, dismissible_error, set_button_busy, set_switch } from "../../widgets/widgets";

export const COPIED_FOR_MS = 1_200;

interface SettingsRow {
  row: HTMLElement;
  caption: HTMLElement;
}

/** One setting: the label and its control on a line, a caption under them. */
export function settings_row(label: string, control: HTMLElement | null, caption_text = ""): SettingsRow {
  const caption = el("div", { cls: "caption", attrs: { "aria-live": "polite" } });
  if (caption_text) set_text(caption, () => translate(caption_text));
  const controls = control && control.classList.contains("controls") ? control : el("span", { cls: "controls", children: [control] });
  const row = el("div", { cls: "listrow stackrow", children: [el("span", { cls: "label grow", text: label }), controls, caption] });
  return { row, caption };
}

function group(heading: string, ...children: Array<HTMLElement | null>): HTMLElement {
  const list = el("div", { cls: "list" });
  append(list, ...children);
  return el("section", { cls: "settings-group", children: [el("h2", { cls: "settings-heading", text: heading }), list] });
}

/** "Device ID {id}", with an id longer than 16 characters shortened to 8 + "…" + 4. */
export function device_line(device_id: string): string {
  if (!device_id) return "";
  const chars = Array.from(device_id);
  const shown = chars.length > 16 ? `${chars.slice(0, 8).join("")}…${chars.slice(-4).join("")}` : device_id;
  return translate("Device ID {id}", { id: shown });
}

// ---- terminal tools --------------------------------------------------------------------------

export interface ShellProxyState {
  network?: string;
  supported?: boolean;
  hooked?: boolean;
  verified?: string;
  command?: string;
}

export function shell_proxy_caption(s: ShellProxyState): string {
  const network = as_text(s.network);
  if (network && network !== "proxy") {
    return translate("Terminal proxy is off. Select System Proxy to enable it; TUN already covers terminal traffic.");
  }
  // Only the captions about PowerShell's own set-up end with the PowerShell-only sentence.
  if (s.supported !== true) return translate("Halvoran cannot set this up for this machine's shell automatically.");
  let text: string;
  if (s.hooked === true && s.verified === "pending") text = "Set up. Terminals will use Halvoran once it is connected.";
  else if (s.hooked === true && s.verified === "unknown") text = "Set up, but a new shell could not be read back to confirm it.";
  else if (s.hooked === true) {
    text =
      "New terminals send codex, npm, git and curl through Halvoran. They refresh at each prompt and go direct in Off mode. Tools that ignore HTTP(S)_PROXY, such as ssh and Docker, are unaffected.";
  } else text = "Terminal tools go direct, even while Device traffic is on.";
  const translated = translate(text);
  if (!is_windows()) return translated;
  const tail = translate("PowerShell only — Command Prompt and WSL are not covered.");
  return translated + (current_language() === "zh-CN" ? "" : " ") + tail;
}

/** The terminal-tools row: its control slot and caption, and the state of its change. */
interface TerminalTools {
  slot: HTMLElement;
  caption: HTMLElement;
  /** The state drawn last; none until a read has answered. */
  last: ShellProxyState | null;
  /** A change is under way: reads leave the row to its answer. */
  busy: boolean;
}

function shell_proxy_state(data: unknown): ShellProxyState {
  return (is_object(data) ? data : {}) as ShellProxyState;
}

// Where the app cannot hook the shell itself, the row offers the command to paste instead.
function copy_command_button(s: ShellProxyState, caption: HTMLElement): HTMLButtonElement {
  const copy = set_focus_key(el("button", { cls: "secondary", text: "Copy command" }), "settings:shell-proxy-copy");
  copy.addEventListener("click", () => {
    void copy_to_clipboard(as_text(s.command)).then(
      () => {
        set_text(copy, () => translate("Copied"));
        setTimeout(() => set_text(copy, () => translate("Copy command")), COPIED_FOR_MS);
      },
      (failure: unknown) => set_text(caption, () => error_text(failure)),
    );
  });
  return copy;
}

function shell_proxy_switch(tools: TerminalTools, s: ShellProxyState): HTMLButtonElement {
  const toggle = set_focus_key(el("button", { label: "Terminal tools use Halvoran" }), "settings:shell-proxy");
  const network = as_text(s.network);
  set_switch(toggle, s.hooked === true, false, s.supported !== true || (network !== "" && network !== "proxy"));
  toggle.addEventListener("click", () => change_shell_proxy(tools, toggle, !(s.hooked === true)));
  return toggle;
}

function draw_shell_proxy(tools: TerminalTools, s: ShellProxyState): void {
  tools.last = s;
  keep_focus(() => {
    tools.slot.replaceChildren();
    tools.slot.appendChild(s.supported !== true && s.command ? copy_command_button(s, tools.caption) : shell_proxy_switch(tools, s));
  });
  set_text(tools.caption, () => shell_proxy_caption(s));
}

function change_shell_proxy(tools: TerminalTools, toggle: HTMLButtonElement, on: boolean): void {
  if (tools.busy || !tools.last) return;
  tools.busy = true;
  // The switch is drawn anew with the answer: the focus goes to the new one.
  const had_focus = note_focus();
  set_switch(toggle, on, true);
  set_text(tools.caption, () => translate("Applying…"));
  run_cli_json("shell-proxy", on ? "on" : "off").then(
    (envelope) => {
      tools.busy = false;
      draw_shell_proxy(tools, shell_proxy_state(envelope.data));
      return_focus(had_focus);
    },
    (failure: unknown) => show_shell_proxy_failure(tools, failure, had_focus),
  );
}

// After a failed change the row shows the state the program reads now (the one drawn last when
// that read fails too), with the failure as its caption.
function show_shell_proxy_failure(tools: TerminalTools, failure: unknown, had_focus: FocusNote | null): void {
  const text = (): string => error_text(failure);
  run_cli_json("shell-proxy").then(
    (envelope) => {
      tools.busy = false;
      draw_shell_proxy(tools, shell_proxy_state(envelope.data));
      set_text(tools.caption, text);
      return_focus(had_focus);
    },
    () => {
      tools.busy = false;
      if (tools.last) draw_shell_proxy(tools, tools.last);
      set_text(tools.caption, text);
      return_focus(had_focus);
    },
  );
}

function read_shell_proxy(tools: TerminalTools): void {
  if (tools.busy) return;
  run_cli_json("shell-proxy").then(
    (envelope) => {
      if (!tools.busy) draw_shell_proxy(tools, shell_proxy_state(envelope.data));
    },
    (failure: unknown) => {
      if (!tools.busy) set_text(tools.caption, () => error_text(failure));
    },
  );
}

function terminal_tools_row(): { row: HTMLElement; read: () => void } {
  const slot = el("span", { cls: "controls" });
  const { row, caption } = settings_row("Terminal tools use Halvoran", slot);
  const tools: TerminalTools = { slot, caption, last: null, busy: false };
  const initial = el("button", { label: "Terminal tools use Halvoran" });
  set_switch(initial, false, false, true);
  slot.appendChild(initial);
  return { row, read: () => read_shell_proxy(tools) };
}

// ---- shell preferences --------------------------------------------------------------------

interface ShellPreferences {
  plain_terminal?: boolean;
  show_in_dock?: boolean;
}

const PLAIN_ON = "Opens a plain shell: your terminal's own scrollbar, find and selection work, but a dropped connection ends whatever is running.";
const PLAIN_OFF = "Opens a session that survives a dropped connection. Scroll inside it with the wheel — your terminal's own scrollbar stays empty.";

interface PreferenceSwitchRow {
  row: HTMLElement;
  show: (prefs: ShellPreferences) => void;
  fail: (failure: unknown) => void;
}

function preference_switch_row(
  label: string,
  key: "plain_terminal" | "show_in_dock",
  command: string,
  arg: string,
  captions: [on: string, off: string],
  initial: boolean,
): PreferenceSwitchRow {
  const toggle = set_focus_key(el("button", { label }), `settings:${key}`);
  const { row, caption } = settings_row(label, toggle);
  let value = initial;
  let known = false;
  const draw = (busy = false): void => {
    set_switch(toggle, value, busy, !known);
    const shown = value;
    set_text(caption, () => (known ? translate(shown ? captions[0] : captions[1]) : ""));
  };
  toggle.addEventListener("click", () => {
    if (toggle.disabled) return;
    const previous = value;
    value = !value;
    draw(true);
    invoke<ShellPreferences>(command, { [arg]: value }).then(
      (answer) => {
        value = is_object(answer) && typeof answer[key] === "boolean" ? (answer[key] as boolean) : value;
        draw();
      },
      (failure: unknown) => {
        value = previous;
        draw();
        set_text(caption, () => error_text(failure));
      },
    );
  });
  draw();
  return {
    row,
    show: (prefs) => {
      known = true;
      if (typeof prefs[key] === "boolean") value = prefs[key] as boolean;
      draw();
    },
    fail: (failure) => {
      set_text(caption, () => error_text(failure));
    },
  };
}

// ---- login item -------------------------------------------------------------------------------

interface LaunchAtLoginState {
  enabled?: boolean;
}

function login_item_row(reload: () => void): { row: HTMLElement; read: () => void } {
  const toggle = set_focus_key(el("button", { label: "Launch Halvoran at login" }), "settings:login-item");
  const { row, caption } = settings_row("Launch Halvoran at login", toggle);
  let enabled = false;
  let changing = false;
  set_switch(toggle, false, false, true);
  const show = (state: boolean): void => {
    enabled = state;
    set_switch(toggle, enabled);
    set_text(caption, () =>
      translate(state ? "Starts quietly in the system tray or menu bar after you sign in." : "Halvoran only opens when you launch it."),
    );
  };
  const read = (): void => {
    if (changing) return;
    invoke<LaunchAtLoginState>("get_launch_at_login").then(
      (answer) => {
        if (!changing) show(is_object(answer) && answer.enabled === true);
      },
      (failure: unknown) => {
        if (!changing) set_text(caption, () => error_text(failure));
      },
    );
  };
  toggle.addEventListener("click", () => {
    if (toggle.disabled || changing) return;
    changing = true;
    const had_focus = note_focus();
    const wanted = !enabled;
    set_switch(toggle, wanted, true);
    const activity = begin_activity(`Login item ${wanted ? "enable" : "disable"}`);
    set_text(caption, () => translate("Applying…"));
    invoke<LaunchAtLoginState>("set_launch_at_login", { enabled: wanted }).then(
      (answer) => {
        changing = false;
        const now = is_object(answer) && answer.enabled === true;
        if (now !== wanted) {
          activity.failed("the system reports the opposite state");
          show(now);
          set_text(caption, () => translate("The operating system did not keep this startup setting."));
          return;
        }
        activity.done();
        reload();
        // The page drawn again enables the new switch once it has read the state.
        return_focus(had_focus);
      },
      (failure: unknown) => {
        changing = false;
        activity.failed(failure);
        show(enabled);
        set_text(caption, () => error_text(failure));
      },
    );
  });
  return { row, read };
}

// ---- language -----------------------------------------------------------------------------------

// A new language is applied to the page in place: its texts are looked up again, while its open
// sections, scroll position and focus stay as they are. The drop-down stays usable meanwhile
// (disabling it would drop the focus), so a user stepping through the choices with the arrow keys
// sends one change at a time and the last choice wins.
function language_row(body: HTMLElement, relabel: () => void): HTMLElement {
  const select = set_focus_key(el("select", { cls: "language-select" }), "settings:language");
  set_text_attribute(select, "aria-label", () => translate("Language"));
  for (const [value, label] of [
    ["system", "Follow system"],
    ["en", "English"],
    ["zh-CN", "Simplified Chinese"],
  ] as const) {
    const option = el("option", { text: label, attrs: { value } });
    select.appendChild(option);
  }
  select.value = current_preference();
  let sending = false;
  const send = (): void => {
    const choice = select.value as LanguageChoice;
    if (sending || choice === current_preference()) return;
    sending = true;
    set_language(choice).then(
      () => {
        sending = false;
        relabel();
        send();
      },
      (failure: unknown) => {
        sending = false;
        select.value = current_preference();
        body.appendChild(dismissible_error(() => error_text(failure)));
      },
    );
  };
  select.addEventListener("change", send);
  return settings_row("Language", select).row;
}

// ---- account -------------------------------------------------------------------------------------

function account_rows(status: CliStatus | null, page: PageContext): HTMLElement[] {
  if (!status) return [];
  const signed_in = status.logged_in === true;
  const account = signed_in ? as_text(status.account) : "";
  const name = account ? el("div", { cls: "label trunc", data: account }) : el("div", { cls: "label trunc", text: "Not signed in" });
  const device = el("div", { cls: "caption mono trunc" });
  if (signed_in) set_text(device, () => device_line(as_text(status.device_id)));
  const who = el("div", { cls: "grow", children: [name, device] });
  let action: HTMLButtonElement;
  if (signed_in) {
    action = set_focus_key(el("button", { cls: "danger", text: "Sign out" }), "settings:sign-out");
    action.addEventListener("click", () => void sign_out(action, page));
  } else {
    action = set_focus_key(el("button", { cls: "primary", text: "Sign in", on_click: () => page.open_login() }), "settings:sign-in");
  }
  const rows = [el("div", { cls: "listrow", children: [who, action] })];
  if (signed_in) {
    const link = set_focus_key(el("button", { cls: "link danger", text: "Delete account" }), "settings:delete-account");
    link.addEventListener("click", () => void start_account_deletion(link, page.body, page.reload));
    rows.push(el("div", { cls: "listrow", children: [link] }));
  }
  return rows;
}

async function sign_out(button: HTMLButtonElement, page: PageContext): Promise<void> {
  if (!(await confirm_dialog("Sign out?", "Your network settings are kept.", "Sign out", "Cancel", true))) return;
  const had_focus = note_focus();
  set_button_busy(button, true, "Sign out", "Signing out…");
  try {
    await run_cli_command(["logout"]);
    page.reload();
    // Signed out, the row offers "Sign in" in its place once the status is read again.
    return_focus(had_focus, "settings:sign-in");
  } catch (failure) {
    set_button_busy(button, false, "Sign out", "Signing out…");
    page.body.appendChild(dismissible_error(() => error_text(failure)));
  }
}

// ---- the page --------------------------------------------------------------------------------

// Nothing until the status is known: a failed status read leaves the caption empty, not a
// line that ends in " · CLI ".
function versions_line(status: CliStatus | null, app_version: string): string {
  if (!status) return "";
  const cli = cli_version(as_text(status.version));
  return app_version ? `Halvoran ${app_version} · CLI ${cli}` : `Halvoran CLI ${cli}`;
}

function sharing_row(page: PageContext): SettingsRow {
  return settings_row(
    "Port publishing",
    set_focus_key(el("button", { cls: "link", text: "Manage…", on_click: () => page.open_sharing() }), "settings:sharing"),
    "Publish a local or LAN service to your Worker.",
  );
}

/** The terminal tools behind one disclosure: the proxy switch, the plain terminal, and on macOS the command link. */
function terminal_tools_section(page: PageContext) {
  const terminal = terminal_tools_row();
  const plain = preference_switch_row("Open a plain terminal", "plain_terminal", "set_plain_terminal", "plain", [PLAIN_ON, PLAIN_OFF], false);
  const summary = el("summary", { cls: "listrow label", text: "Terminal tools" });
  set_focus_key(summary, "settings:terminal-tools");
  const cli_link = cli_link_row((label, control) => settings_row(label, control), page.reload);
  const disclosure = el("details", { children: [summary, terminal.row, plain.row, is_mac() ? cli_link.row : null] });
  return { disclosure, terminal, plain, cli_link };
}

function dock_row(): PreferenceSwitchRow {
  return preference_switch_row(
    "Show in the Dock",
    "show_in_dock",
    "set_show_in_dock",
    "show",
    [
      "Halvoran appears in the Dock and the ⌘Tab app switcher.",
      "Halvoran stays in the menu bar only. Click the menu bar icon to reopen this window.",
    ],
    true,
  );
}

function feedback_row(page: PageContext): SettingsRow {
  return settings_row(
    "Product feedback",
    set_focus_key(el("button", { cls: "secondary", text: "Send feedback", on_click: () => page.open_feedback() }), "settings:feedback"),
    "Send only what you type; logs and diagnostics are never attached.",
  );
}

/** The account's rows (filled once the status is read) and the removal of the app under them. */
function account_group(account_list: HTMLElement): HTMLElement {
  return el("section", {
    cls: "settings-group",
    children: [el("h2", { cls: "settings-heading", text: "Account" }), account_list, remove_row()],
  });
}

// One read of the shell's preferences serves both of its switches.
function read_shell_preferences(plain: PreferenceSwitchRow, dock: PreferenceSwitchRow): void {
  invoke<ShellPreferences>("get_shell_preferences").then(
    (prefs) => {
      const record = (is_object(prefs) ? prefs : {}) as ShellPreferences;
      plain.show(record);
      dock.show(record);
    },
    (failure: unknown) => {
      plain.fail(failure);
      dock.fail(failure);
    },
  );
}

// The account rows wait for the status; the versions line for the status and the app's version.
function read_account_and_versions(page: PageContext, account_list: HTMLElement, versions: HTMLElement): void {
  let status: CliStatus | null = null;
  let app_version = "";
  const draw_versions = (): void => {
    versions.textContent = versions_line(status, app_version);
  };
  run_cli_json("status").then(
    (envelope) => {
      status = read_status(envelope.data);
      keep_focus(() => account_list.replaceChildren(...account_rows(status, page)));
      draw_versions();
    },
    (failure: unknown) => report_renderer_error("settings_status", failure),
  );
  appVersion().then(
    (version) => {
      app_version = typeof version === "string" ? version : "";
      draw_versions();
    },
    () => {},
  );
}

// Coming back to the window reads the rows that may have changed outside the app, until the page
// has left the document.
function read_again_on_return(body: HTMLElement, read: () => void): void {
  const again = (): void => {
    if (!body.isConnected) {
      window.removeEventListener("focus", again);
      document.removeEventListener("visibilitychange", on_visible);
      return;
    }
    read();
  };
  const on_visible = (): void => {
    if (document.visibilityState === "visible") again();
    else if (!body.isConnected) again();
  };
  window.addEventListener("focus", again);
  document.addEventListener("visibilitychange", on_visible);
}

export async function build_settings(page: PageContext): Promise<void> {
  const { body, foot } = page;
  const automatic = automatic_connection_row((label, control) => settings_row(label, control));
  const automatic_row = automatic.element_caption.parentElement!;
  const sharing = sharing_row(page);
  const tools = terminal_tools_section(page);
  const login = login_item_row(page.reload);
  const dock = dock_row();
  const feedback = feedback_row(page);
  // The "Updates" row comes first in "Updates & support"; it follows the update state itself.
  const update_row = render_update_row();
  const account_list = el("div", { cls: "list" });
  const account = account_group(account_list);

  const groups = [
    group("Connection & network", automatic_row, sharing.row, tools.disclosure),
    group("App preferences", login.row, is_mac() ? dock.row : null, language_row(body, page.relabel)),
    group("Updates & support", update_row, feedback.row),
    account,
  ];
  body.replaceChildren(...groups);
  const versions = el("div", { cls: "caption versionline" });
  foot.replaceChildren(versions);

  automatic.read();
  tools.terminal.read();
  login.read();
  if (is_mac()) tools.cli_link.read();
  read_shell_preferences(tools.plain, dock);
  read_account_and_versions(page, account_list, versions);
  read_again_on_return(body, () => {
    automatic.read();
    login.read();
    tools.terminal.read();
  });
}
