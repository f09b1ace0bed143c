// The port editor's form: the presets, the fields with their captions and hints, the LAN row,
// the advanced access choice, the captions the editor fills and the save buttons, laid out in
// the order the keyboard walks them. What the controls do is the editor's.

import { translate } from "../../texts/i18n";
import { el } from "../../widgets/dom";
import { set_focus_key } from "../../widgets/focus";
import { field_label, option } from "./share_form";

export interface EditorForm {
  form: HTMLFormElement;
  title: HTMLElement;
  presets: HTMLButtonElement[];
  name_field: HTMLInputElement;
  duration: HTMLSelectElement;
  location: HTMLSelectElement;
  service_port: HTMLInputElement;
  lan_row: HTMLElement;
  lan_address: HTMLInputElement;
  worker: HTMLSelectElement;
  worker_port: HTMLInputElement;
  advanced: HTMLDetailsElement;
  local_only: HTMLInputElement;
  access_caption: HTMLElement;
  preview: HTMLElement;
  ssh_caption: HTMLElement;
  save_main: HTMLButtonElement;
  save_only: HTMLButtonElement;
  cancel: HTMLButtonElement;
}

/** What the form's controls report to the editor. */
export interface EditorEvents {
  preset(name: string, service_port: string, worker_port: string): void;
  save(save_only: boolean): void;
  close(): void;
  /** A field that the preview and the captions depend on changed. */
  changed(): void;
  duration_chosen(): void;
}

const PRESETS = [
  ["Local SSH", "ssh", "22", "2223"],
  ["Local Web", "web", "3000", "3000"],
  ["Custom TCP", "tcp", "", ""],
] as const;

function text_field(attrs: Record<string, string>): HTMLInputElement {
  return el("input", { attrs: { type: "text", ...attrs } });
}

function controls(on: EditorEvents): EditorForm {
  return {
    form: el("form", { cls: "list share-editor", attrs: { novalidate: "" } }),
    title: el("div", { cls: "label" }),
    presets: PRESETS.map(([label, name, service, worker]) =>
      set_focus_key(el("button", { cls: "link", text: label, on_click: () => on.preset(name, service, worker) }), `share:preset:${name}`),
    ),
    name_field: text_field({ maxlength: "64", spellcheck: "false", autocomplete: "off" }),
    duration: el("select"),
    location: el("select"),
    service_port: text_field({ inputmode: "numeric", autocomplete: "off" }),
    lan_row: el("div", { cls: "share-lan" }),
    lan_address: text_field({ spellcheck: "false", autocomplete: "off", placeholder: "192.168.1.20" }),
    worker: el("select"),
    worker_port: text_field({ inputmode: "numeric", autocomplete: "off" }),
    advanced: el("details"),
    local_only: el("input", { attrs: { type: "checkbox" } }),
    access_caption: el("p", { cls: "caption" }),
    preview: el("p", { cls: "caption mono share-preview" }),
    ssh_caption: el("p", {
      cls: "caption",
      text: "Use the source computer's account to sign in to SSH. The SSH service must already be running.",
    }),
    save_main: set_focus_key(el("button", { cls: "primary", text: "Publish port", attrs: { type: "submit" } }), "share:save"),
    save_only: set_focus_key(el("button", { cls: "link", text: "Save only", on_click: () => on.save(true) }), "share:save-only"),
    cancel: set_focus_key(el("button", { cls: "secondary", text: "Cancel", on_click: () => on.close() }), "share:cancel"),
  };
}

function lay_out(f: EditorForm): void {
  f.name_field.placeholder = translate("e.g. dev-web");
  f.location.append(option("local", "This device"), option("lan", "LAN device"));
  for (const required of [f.name_field, f.service_port, f.worker, f.worker_port]) required.required = true;
  f.lan_row.append(
    field_label("LAN address", f.lan_address),
    el("p", { cls: "caption", text: "Enter a private IPv4 address this computer can reach." }),
  );
  f.advanced.append(
    el("summary", { text: "Advanced" }),
    el("label", { cls: "row", children: [f.local_only, el("span", { text: "Only accessible locally on the Worker" })] }),
  );
  f.save_main.type = "submit";
  f.form.append(
    f.title,
    el("div", { cls: "row btnrow share-presets", children: f.presets }),
    el("div", { cls: "name-grid", children: [field_label("Port name", f.name_field), field_label("Duration", f.duration)] }),
    el("div", {
      cls: "target-grid",
      children: [field_label("Service location", f.location), field_label("Service port", f.service_port, "1–65535")],
    }),
    f.lan_row,
    el("div", {
      cls: "target-grid",
      children: [field_label("Publish to Worker", f.worker), field_label("Worker port", f.worker_port, "1024–65535")],
    }),
    f.advanced,
    f.access_caption,
    f.preview,
    f.ssh_caption,
    el("div", { cls: "row btnrow share-actions", children: [f.save_main, f.save_only, f.cancel] }),
  );
  f.form.hidden = true;
}

function listen(f: EditorForm, on: EditorEvents): void {
  f.form.addEventListener("submit", (event) => {
    event.preventDefault();
    on.save(false);
  });
  for (const input of [f.lan_address, f.service_port, f.worker_port, f.name_field]) input.addEventListener("input", () => on.changed());
  for (const select of [f.location, f.worker]) select.addEventListener("change", () => on.changed());
  f.local_only.addEventListener("change", () => on.changed());
  f.duration.addEventListener("change", () => on.duration_chosen());
}

/** Makes the hidden editor form with its controls wired to `on`. */
export function build_editor_form(on: EditorEvents): EditorForm {
  const form = controls(on);
  lay_out(form);
  listen(form, on);
  return form;
}
