// The Devices page: the devices of the signed-in account, this one marked, each renamed here and
// every other one removed (revoked) after a confirmation. The page reloads after each change.

import { run_cli_command, run_cli_json } from "../../model/cli";
import { el } from "../../widgets/dom";
import { error_text } from "../../model/errors";
import { set_focus_key } from "../../widgets/focus";
import { current_language, translate } from "../../texts/i18n";
import { as_list, as_text, is_object } from "../../bridge/json_scan";
import { current_focus_key, reload_keeping_focus, restore_page_focus } from "../../widgets/page_focus";
import { register_page, type PageContext } from "../../widgets/pages";
import { is_signed_in, read_status } from "../../model/status";
import { confirm_dialog, dismissible_error, input_dialog, set_button_busy } from "../../widgets/widgets";

export const DEVICE_NAME_MAX_CHARS = 128;
/** The shell runs a rename only with a name of at most this many bytes of UTF-8. */
export const DEVICE_NAME_MAX_BYTES = 128;

export const DEVICE_NAME_RULE_TEXT =
  'A name can be up to 128 bytes — 128 Latin letters, 42 Chinese characters or about 30 emoji — and cannot begin with "-" or hold control characters such as tabs.';

// C0 and C1 control characters and DEL, and a half of a surrogate pair, which has no UTF-8 form.
const REFUSED_IN_NAMES = /[\u0000-\u001f\u007f-\u009f]|\p{Cs}/u;

/**
 * Whether the shell runs a rename to `name`: 1 to 128 bytes of UTF-8, not beginning with "-",
 * without control characters. Any other name is refused before it reaches the program.
 */
export function device_name_accepted(name: string): boolean {
  if (name === "" || name.startsWith("-") || REFUSED_IN_NAMES.test(name)) return false;
  return new TextEncoder().encode(name).length <= DEVICE_NAME_MAX_BYTES;
}

export interface DeviceEntry {
  id: string;
  name: string;
  overlayIp: string;
  lastSeenUnix: number;
}

export function read_devices(data: unknown): DeviceEntry[] {
  const record = is_object(data) ? data : {};
  return as_list(record.devices)
    .filter(is_object)
    .map((d) => ({
      id: as_text(d.id),
      name: as_text(d.name),
      overlayIp: as_text(d.overlayIp),
      lastSeenUnix: typeof d.lastSeenUnix === "number" && Number.isFinite(d.lastSeenUnix) ? d.lastSeenUnix : 0,
    }));
}

export function display_name(device: DeviceEntry): string {
  return device.name || device.id;
}

/** "never seen", "active now", or how long ago, in the interface language with numbers as numbers. */
export function last_seen_text(last_seen_unix: number, now_ms: number): string {
  if (!last_seen_unix) return translate("never seen");
  const minutes = Math.floor((now_ms / 1000 - last_seen_unix) / 60);
  if (minutes < 2) return translate("active now");
  const format = new Intl.RelativeTimeFormat(current_language(), { numeric: "always" });
  if (minutes < 60) return format.format(-minutes, "minute");
  if (minutes < 2880) return format.format(-Math.floor(minutes / 60), "hour");
  return format.format(-Math.floor(minutes / 1440), "day");
}

/** The address and the last-seen text, joined only when both are there. */
export function device_caption(device: DeviceEntry, now_ms: number): string {
  return [device.overlayIp, last_seen_text(device.lastSeenUnix, now_ms)].filter((part) => part !== "").join(" · ");
}

function rename_key(device: DeviceEntry): string {
  return `devices:rename:${device.id}`;
}

function remove_key(device: DeviceEntry): string {
  return `devices:remove:${device.id}`;
}

/** One device's row: its buttons and the slot under them for the error of their change. */
interface DeviceRow {
  page: PageContext;
  device: DeviceEntry;
  name: string;
  slot: HTMLElement;
  /** The device whose Rename button takes the focus when this one is removed. */
  neighbour: DeviceEntry | undefined;
}

async function rename_device(row: DeviceRow, rename: HTMLButtonElement): Promise<void> {
  const { page, device, name, slot } = row;
  if (rename.disabled) return;
  const typed = await input_dialog({
    title: translate('Rename "{name}"?', { name }),
    body: "This is the name you see in the app, on the web console, and in the terminal. Anything readable works — spaces and emoji are fine. Nothing about the network changes.",
    placeholder: "Study desktop",
    confirm: "Save name",
    cancel: "Cancel",
    validate: (text) => text.trim().length > 0,
    destructive: false,
    initial: device.name,
    max_length: DEVICE_NAME_MAX_CHARS,
    submit_on_enter: true,
  });
  if (typed === null || typed === device.name) return;
  if (!device_name_accepted(typed)) {
    slot.replaceChildren(dismissible_error(DEVICE_NAME_RULE_TEXT));
    rename.focus({ preventScroll: true });
    return;
  }
  slot.replaceChildren();
  set_button_busy(rename, true, "Rename", "Saving…");
  run_cli_command(["devices", "rename", device.id, typed]).then(
    () => reload_keeping_focus(page.reload, rename_key(device)),
    (error) => {
      set_button_busy(rename, false, "Rename", "Saving…");
      slot.replaceChildren(dismissible_error(error_text(error)));
      rename.focus({ preventScroll: true });
    },
  );
}

async function remove_device(row: DeviceRow, remove: HTMLButtonElement): Promise<void> {
  const { page, device, name, slot, neighbour } = row;
  if (remove.disabled) return;
  const yes = await confirm_dialog(
    translate('Remove "{name}"?', { name }),
    "It loses private-network and SSH access immediately, and every account session signs out. This can't be undone.",
    "Remove device",
    "Cancel",
    true,
  );
  if (!yes) return;
  const focus_after = current_focus_key() === remove_key(device) && neighbour ? rename_key(neighbour) : null;
  slot.replaceChildren();
  set_button_busy(remove, true, "Remove", "Removing…");
  run_cli_command(["devices", "revoke", device.id]).then(
    () => reload_keeping_focus(page.reload, focus_after),
    (error) => {
      set_button_busy(remove, false, "Remove", "Removing…");
      slot.replaceChildren(dismissible_error(error_text(error)));
      remove.focus({ preventScroll: true });
    },
  );
}

function rename_button(row: DeviceRow): HTMLButtonElement {
  const rename: HTMLButtonElement = set_focus_key(
    el("button", { cls: "secondary", text: "Rename", on_click: () => rename_device(row, rename) }),
    rename_key(row.device),
  );
  return rename;
}

function remove_button(row: DeviceRow): HTMLButtonElement {
  const remove: HTMLButtonElement = set_focus_key(
    el("button", { cls: "danger", text: "Remove", on_click: () => remove_device(row, remove) }),
    remove_key(row.device),
  );
  return remove;
}

// This device can be renamed but not removed from here.
function device_row(row: DeviceRow, is_self: boolean, now: number): HTMLElement {
  const { device, name, slot } = row;
  const title = el("div", { cls: "row device-name", children: [el("span", { cls: "label", data: name })] });
  if (is_self) title.appendChild(el("span", { cls: "tag self", text: "this device" }));
  const controls = el("div", { cls: "controls", children: [rename_button(row)] });
  if (!is_self) controls.appendChild(remove_button(row));
  return el("div", {
    cls: "listrow device",
    children: [
      el("div", {
        cls: "grow",
        children: [title, el("div", { cls: "caption", data: device_caption(device, now) })],
      }),
      controls,
      slot,
    ],
  });
}

function draw_devices(page: PageContext, devices: DeviceEntry[], this_device: string): void {
  const { body, foot } = page;
  foot.replaceChildren(
    el("p", {
      cls: "caption",
      text: "Removing a device revokes its network and SSH access immediately and signs every account session out. This can't be undone.",
    }),
  );
  const list = el("div", { cls: "list" });
  const now = Date.now();
  devices.forEach((device, position) => {
    // The row's error takes a line of its own under the name and the buttons.
    const slot = el("div", { cls: "device-error" });
    const neighbour = devices[position + 1] ?? devices[position - 1];
    const row: DeviceRow = { page, device, name: display_name(device), slot, neighbour };
    list.appendChild(device_row(row, device.id === this_device, now));
  });
  body.replaceChildren(list);
  restore_page_focus(body);
}

export async function build_devices_page(page: PageContext): Promise<void> {
  const status = read_status((await run_cli_json("status")).data);
  if (!is_signed_in(status)) {
    page.foot.replaceChildren();
    page.body.replaceChildren(
      el("p", { cls: "caption pad", text: "Sign in to see the devices on your network." }),
      set_focus_key(el("button", { cls: "primary", text: "Sign in", on_click: () => page.open_login() }), "devices:sign-in"),
    );
    restore_page_focus(page.body);
    return;
  }
  const devices = read_devices((await run_cli_json("devices")).data);
  draw_devices(page, devices, as_text(status.device_id));
}

register_page("devices", build_devices_page);
