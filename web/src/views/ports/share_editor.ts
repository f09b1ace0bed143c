// The port editor: fills its form for a service or a new port, keeps the preview and the
// captions in step with the fields, checks the fields by the field rules and shows where each
// breaks one. The page sends the save and takes the editor away again.

import { translate } from "../../texts/i18n";
import { el } from "../../widgets/dom";
import { build_editor_form, type EditorForm } from "./editor_form";
import { editor_problems, LOCAL_SOURCE, type EditorValues } from "./share_fields";
import { mark_field, option } from "./share_form";
import { worker_label, type SharedService, type ShareWorker } from "./share_status";

/** What the editor needs of the page. */
export interface EditorHost {
  /** The Workers of the status shown. */
  workers(): readonly ShareWorker[];
  save(save_only: boolean): void;
  close(): void;
}

export class ShareEditor {
  /** The service being edited; null while a new port is written. */
  editing: SharedService | null = null;
  /** Whether the duration was chosen since the editor opened: an edit sends the expiry only then. */
  expiry_changed = false;
  private worker_fingerprint = "";
  readonly parts: EditorForm;

  constructor(private readonly host: EditorHost) {
    this.parts = build_editor_form({
      preset: (name, service_port, worker_port) => this.apply_preset(name, service_port, worker_port),
      save: (save_only) => host.save(save_only),
      close: () => host.close(),
      changed: () => this.recompute(),
      duration_chosen: () => {
        this.expiry_changed = true;
      },
    });
  }

  values(): EditorValues {
    const f = this.parts;
    return {
      name: f.name_field.value,
      duration: f.duration.value,
      location: f.location.value === "lan" ? "lan" : "local",
      lan_address: f.lan_address.value,
      service_port: f.service_port.value,
      worker: f.worker.value,
      worker_port: f.worker_port.value,
      local_only: f.local_only.checked,
    };
  }

  /** Shows the LAN row, the access caption, the preview and the SSH note for the values now. */
  recompute(): void {
    const f = this.parts;
    const v = this.values();
    const lan = v.location === "lan";
    f.lan_row.hidden = !lan;
    f.lan_address.required = lan;
    const trimmed = v.lan_address.trim();
    f.access_caption.textContent = translate(
      v.local_only
        ? "Only programs on the Worker can connect directly."
        : "Programs on the Worker and devices with private access to this Worker can connect.",
    );
    const port = v.service_port.trim() || "…";
    const source = lan ? `${trimmed || "…"}:${port}` : `${LOCAL_SOURCE}:${port}`;
    const worker = v.worker ? worker_label(this.host.workers(), v.worker) : translate("Worker");
    // The two addresses wrap as wholes, never at a hyphen or a colon inside them.
    f.preview.replaceChildren(
      document.createTextNode(`${translate("Preview — not published")}: `),
      el("span", { cls: "keep", data: source }),
      document.createTextNode(" → "),
      el("span", { cls: "keep", data: `${worker}:${v.worker_port.trim() || "…"}` }),
    );
    f.ssh_caption.hidden = v.service_port.trim() !== "22";
  }

  /** The Worker drop-down for the Workers of a new status, refilled only when they changed. */
  update_workers(workers: readonly ShareWorker[]): void {
    const fingerprint = JSON.stringify(workers.map((w) => [w.id, w.name]));
    if (fingerprint === this.worker_fingerprint && this.parts.worker.options.length > 0) return;
    this.worker_fingerprint = fingerprint;
    const kept = this.parts.worker.value || this.editing?.worker_id || (workers.length === 1 ? workers[0]!.id : "");
    this.fill_workers(workers, kept);
  }

  private fill_workers(workers: readonly ShareWorker[], kept: string): void {
    const worker = this.parts.worker;
    worker.replaceChildren(option("", "Choose a Worker"));
    for (const w of workers) worker.appendChild(option(w.id, w.name || w.id, false));
    if (kept && !workers.some((w) => w.id === kept)) worker.appendChild(option(kept, kept, false));
    worker.value = kept;
  }

  private fill_durations(editing: boolean): void {
    const duration = this.parts.duration;
    duration.replaceChildren();
    if (editing) duration.appendChild(option("keep", "Keep current expiry"));
    duration.append(option("persistent", "Until disabled"), option("1h", "One hour"), option("session", "This connection session"));
    duration.value = editing ? "keep" : "persistent";
  }

  /** Fills the fields for `service`, or empty ones for a new port. */
  fill(service: SharedService | null): void {
    const f = this.parts;
    this.editing = service;
    this.expiry_changed = false;
    f.title.textContent = translate(service ? "Edit port" : "Publish port");
    this.fill_durations(service !== null);
    f.name_field.readOnly = service !== null;
    this.check(null);
    if (service) {
      const at = service.target.lastIndexOf(":");
      const host = at >= 0 ? service.target.slice(0, at) : service.target;
      f.name_field.value = service.name;
      f.location.value = host === LOCAL_SOURCE ? "local" : "lan";
      f.lan_address.value = host === LOCAL_SOURCE ? "" : host;
      f.service_port.value = at >= 0 ? service.target.slice(at + 1) : "";
      f.worker_port.value = service.port;
      this.fill_workers(this.host.workers(), service.worker_id);
      f.local_only.checked = service.access === "worker";
    } else {
      for (const field of [f.name_field, f.lan_address, f.service_port, f.worker_port]) field.value = "";
      f.location.value = "local";
      const workers = this.host.workers();
      this.fill_workers(workers, f.worker.value || (workers.length === 1 ? workers[0]!.id : ""));
      f.local_only.checked = false;
    }
    f.advanced.open = f.local_only.checked;
  }

  /** Where the focus goes in a freshly opened editor: the service port of an edit, else the name. */
  focus_start(): void {
    (this.editing ? this.parts.service_port : this.parts.name_field).focus({ preventScroll: true });
  }

  /** Goes on editing a new port that the program kept as a draft although the save failed. */
  keep_editing(draft: SharedService): void {
    this.editing = draft;
    this.parts.title.textContent = translate("Edit port");
    this.fill_durations(true);
    this.expiry_changed = false;
    this.parts.name_field.readOnly = true;
  }

  private apply_preset(name: string, service_port: string, worker_port: string): void {
    const f = this.parts;
    f.location.value = "local";
    f.service_port.value = service_port;
    f.worker_port.value = worker_port;
    if (!this.editing) f.name_field.value = name;
    this.recompute();
    f.service_port.focus({ preventScroll: true });
  }

  /** Shows the field rules' verdicts under the fields (none clears them) and moves the focus to
   * the first field that breaks its rule; true when every field keeps it. */
  check(values: EditorValues | null): boolean {
    const f = this.parts;
    const problems = values ? editor_problems(values, this.editing !== null) : null;
    const fields: Array<[keyof EditorValues, HTMLInputElement | HTMLSelectElement]> = [
      ["name", f.name_field],
      ["service_port", f.service_port],
      ["lan_address", f.lan_address],
      ["worker", f.worker],
      ["worker_port", f.worker_port],
    ];
    let first: HTMLInputElement | HTMLSelectElement | null = null;
    for (const [key, field] of fields) {
      const problem = problems ? problems[key] : null;
      mark_field(field, problem);
      if (problem && !first) first = field;
    }
    first?.focus();
    return first === null;
  }

  /** The editor's buttons while a command runs, with or without publishing supported and paused. */
  refresh_buttons(busy: boolean, supported: boolean, paused: boolean): void {
    const f = this.parts;
    for (const b of f.presets) b.disabled = busy;
    f.cancel.disabled = busy;
    const editing = this.editing;
    const main_text = !editing ? "Publish port" : editing.enabled && !paused ? "Save and apply" : "Save only";
    f.save_main.textContent = translate(main_text);
    f.save_main.disabled = busy || !supported || (!editing && paused);
    f.save_only.hidden = editing !== null;
    f.save_only.disabled = busy || !supported;
  }
}
