// The Port publishing page: TCP services of this computer or its LAN published on a port of the
// user's Worker. It lists them with their state, addresses and traffic, edits, pauses, resumes
// and removes them, pauses or resumes all publishing and sets the shared limits. The
// command-line program does the publishing; the page polls its state while it is shown.

import { run_cli_json } from "../../model/cli";
import { el } from "../../widgets/dom";
import { error_text } from "../../model/errors";
import { clear_field_error, show_field_error } from "../../widgets/field_check";
import { keep_focus, note_focus, return_focus, set_focus_key } from "../../widgets/focus";
import { current_language, translate, type Values } from "../../texts/i18n";
import { as_list, as_text, is_object, type JsonObject } from "../../bridge/json_scan";
import { register_page, type PageContext } from "../../widgets/pages";
import { copy_to_clipboard } from "../../widgets/widgets";

export const SHARE_POLL_EVERY_MS = 1_500;
export const LOCAL_SOURCE = "127.0.0.1";

export interface ShareWorker {
  id: string;
  name: string;
}

export interface Reachability {
  ready: boolean;
  address: string;
}

export interface SharedService {
  name: string;
  state: string;
  enabled: boolean;
  target: string;
  port: string;
  worker_id: string;
  access: string;
  expiry: string;
  expires_at: string;
  duration: string;
  reason: string;
  reason_code: string;
  worker_private: Reachability;
  worker_local: Reachability;
  connections: number;
  upload_bytes: number;
  download_bytes: number;
}

export interface ShareStatus {
  supported: boolean;
  reason: string;
  all_paused: boolean;
  upload_mbps: number | null;
  download_mbps: number | null;
  max_connections: number | null;
  workers: ShareWorker[];
  services: SharedService[];
}

/**
 * A failure as the message line writes it: "Error: " and the message in English; in Chinese the
 * error text with its own failure prefix, so no English word is left in the line.
 */
function message_line_error(error: unknown): string {
  if (current_language() === "zh-CN") return error_text(error);
  return `Error: ${error instanceof Error ? error.message : String(error)}`;
}

function number_or_null(value: unknown): number | null {
  return typeof value === "number" && Number.isFinite(value) ? value : null;
}

function whole_text(value: unknown): string {
  if (typeof value === "number" && Number.isFinite(value)) return String(value);
  return as_text(value);
}

function read_reachability(value: unknown): Reachability {
  const r: JsonObject = is_object(value) ? value : {};
  return { ready: r.ready === true, address: as_text(r.address) };
}

export function read_share_status(data: unknown): ShareStatus {
  const d: JsonObject = is_object(data) ? data : {};
  const config: JsonObject = is_object(d.config) ? d.config : {};
  const authority: JsonObject = is_object(d.authority) ? d.authority : {};
  return {
    supported: d.supported === true,
    reason: as_text(d.reason),
    all_paused: config.all_paused === true,
    upload_mbps: number_or_null(config.upload_mbps),
    download_mbps: number_or_null(config.download_mbps),
    max_connections: number_or_null(config.max_connections),
    workers: as_list(authority.workers)
      .filter(is_object)
      .map((w) => ({ id: as_text(w.id), name: as_text(w.name) }))
      .filter((w) => w.id !== ""),
    services: as_list(d.services)
      .filter(is_object)
      .map((s) => ({
        name: as_text(s.name),
        state: as_text(s.state),
        enabled: s.enabled === true,
        target: as_text(s.target),
        port: whole_text(s.port),
        worker_id: as_text(s.worker_id),
        access: as_text(s.access),
        expiry: as_text(s.expiry),
        expires_at: as_text(s.expires_at),
        duration: as_text(s.duration),
        reason: as_text(s.reason),
        reason_code: as_text(s.reason_code),
        worker_private: read_reachability(s.worker_private),
        worker_local: read_reachability(s.worker_local),
        connections: number_or_null(s.connections) ?? 0,
        upload_bytes: number_or_null(s.upload_bytes) ?? 0,
        download_bytes: number_or_null(s.download_bytes) ?? 0,
      })),
  };
}

// ---- field rules ----------------------------------------------------------------------------

const PORT_NAME = /^[A-Za-z0-9][A-Za-z0-9_-]{0,63}$/;

export function is_port_name(text: string): boolean {
  return PORT_NAME.test(text);
}

/** Four groups of 1 to 3 digits, 0 to 255 each, without leading zeros, in a private range. */
export function is_private_ipv4(text: string): boolean {
  const groups = text.split(".");
  if (groups.length !== 4) return false;
  const values: number[] = [];
  for (const group of groups) {
    if (!/^\d{1,3}$/.test(group)) return false;
    // "010" reads as octal to some programs and as decimal to others: refuse it.
    if (group.length > 1 && group.startsWith("0")) return false;
    const value = Number(group);
    if (value > 255) return false;
    values.push(value);
  }
  const [a, b] = values as [number, number, number, number];
  return a === 10 || a === 127 || (a === 172 && b >= 16 && b <= 31) || (a === 192 && b === 168);
}

/** A whole number from `min` to `max` written in plain digits, or null. */
export function port_number(text: string, min: number, max: number): number | null {
  const trimmed = text.trim();
  if (!/^\d{1,5}$/.test(trimmed)) return null;
  const value = Number(trimmed);
  return value >= min && value <= max ? value : null;
}

const HOST_LABEL = "[A-Za-z0-9](?:[A-Za-z0-9-]{0,61}[A-Za-z0-9])?";
const HOST_NAME = new RegExp(`^${HOST_LABEL}(?:\\.${HOST_LABEL})*$`);

/** A host name or a dotted IPv4 address, nothing a terminal would read as more than a word. */
export function is_well_formed_host(host: string): boolean {
  if (host.length === 0 || host.length > 253) return false;
  if (/^[\d.]+$/.test(host)) {
    const groups = host.split(".");
    return groups.length === 4 && groups.every((g) => /^\d{1,3}$/.test(g) && Number(g) <= 255 && !(g.length > 1 && g.startsWith("0")));
  }
  return HOST_NAME.test(host);
}

/**
 * The SSH command for a published port, or null. It is pasted into a terminal, so it is offered
 * only for a well-formed host and an all-digit port.
 */
export function ssh_command(port: string, address: string): string | null {
  const host = address.split(":")[0] ?? "";
  if (!/^\d+$/.test(port) || !is_well_formed_host(host)) return null;
  return `ssh -p ${port} user@${host}`;
}

// ---- texts ----------------------------------------------------------------------------------

const BADGES: Readonly<Record<string, string>> = {
  published: "Published",
  draft: "Saved, not published",
  pending: "Publishing",
  paused: "Paused",
  expired: "Expired",
};

export function service_badge(state: string): string {
  return Object.prototype.hasOwnProperty.call(BADGES, state) ? BADGES[state]! : "Unavailable";
}

const REASON_CODE_TEXTS: Readonly<Record<string, string>> = {
  port_unavailable: "Worker port is occupied or unavailable. Choose another port.",
  worker_upgrade_required: "Upgrade the Worker to use port publishing.",
  source_unreachable: "Cannot connect to the source service.",
};

export function reason_text(service: Pick<SharedService, "reason" | "reason_code">): string {
  if (!service.reason) return "";
  const fixed = Object.prototype.hasOwnProperty.call(REASON_CODE_TEXTS, service.reason_code)
    ? REASON_CODE_TEXTS[service.reason_code]
    : undefined;
  return fixed ? translate(fixed) : service.reason;
}

export function expiry_text(service: Pick<SharedService, "expiry" | "expires_at" | "duration">, now_ms: number): string {
  if (service.expiry === "deadline") {
    const at = Date.parse(service.expires_at);
    if (Number.isFinite(at) && at > 0) {
      return translate("{minutes} min left", { minutes: Math.max(0, Math.ceil((at - now_ms) / 60_000)) });
    }
    return translate("{duration} after publishing", { duration: service.duration || "—" });
  }
  if (service.expiry === "session") return translate("This connection session");
  return translate("Until disabled");
}

export function traffic_text(service: Pick<SharedService, "connections" | "upload_bytes" | "download_bytes">): string {
  return `${translate("Connections")}: ${service.connections} · ↑ ${service.upload_bytes} B / ↓ ${service.download_bytes} B`;
}

// ---- the vector of a save -------------------------------------------------------------------

export interface EditorValues {
  name: string;
  duration: string; // "persistent", "1h", "session" or "keep"
  location: "local" | "lan";
  lan_address: string;
  service_port: string;
  worker: string;
  worker_port: string;
  local_only: boolean;
}

/** The arguments of "share add" or "share update" (the runner adds "--json"). */
export function save_vector(values: EditorValues, editing: boolean, expiry_changed: boolean, save_only: boolean): string[] {
  const source = values.location === "local" ? LOCAL_SOURCE : values.lan_address.trim();
  const args = [
    "share",
    editing ? "update" : "add",
    values.name,
    "--target",
    `${source}:${Number(values.service_port.trim())}`,
    "--worker",
    values.worker,
    "--port",
    String(Number(values.worker_port.trim())),
    "--access",
    values.local_only ? "worker" : "private",
  ];
  const sends_expiry = editing ? expiry_changed && values.duration !== "keep" : values.duration !== "keep";
  if (sends_expiry) args.push("--expires", values.duration);
  if (!editing && save_only) args.push("--disabled");
  return args;
}

/** What a field that breaks its rule says: a text of the table and its values. */
export interface FieldProblem {
  text: string;
  values?: Values;
}

const WHOLE_NUMBER = "Enter a whole number from {min} to {max}.";

function port_problem(text: string, min: number, max: number): FieldProblem | null {
  return port_number(text, min, max) === null ? { text: WHOLE_NUMBER, values: { min, max } } : null;
}

/** Why each field is invalid (null for a valid one), by the editor's field rules. */
export function editor_problems(values: EditorValues, editing: boolean): Record<keyof EditorValues, FieldProblem | null> {
  const lan_address = values.lan_address.trim();
  return {
    name:
      editing || is_port_name(values.name)
        ? null
        : { text: "Use 1 to 64 letters, digits, hyphens or underscores, beginning with a letter or digit." },
    duration: null,
    location: null,
    lan_address: values.location === "lan" && !is_private_ipv4(lan_address) ? { text: "Enter a valid private IPv4 address." } : null,
    service_port: port_problem(values.service_port, 1, 65535),
    worker: values.worker ? null : { text: "Choose a Worker" },
    worker_port: port_problem(values.worker_port, 1024, 65535),
    local_only: null,
  };
}

// ---- the page -------------------------------------------------------------------------------

let next_label_id = 0;

// The field is named by its caption and hint only, so an error shown in the label later is read
// as its description, not as part of its name.
function field_label(text: string, control: HTMLElement, hint?: string): HTMLLabelElement {
  const caption = el("span", { cls: "caption", text, attrs: { id: `share-field-${++next_label_id}` } });
  const label = el("label", { cls: "field", children: [caption] });
  label.appendChild(control);
  const names = [caption.id];
  if (hint) {
    const hint_node = el("span", { cls: "caption field-hint", data: hint, attrs: { id: `share-field-${++next_label_id}` } });
    label.appendChild(hint_node);
    names.push(hint_node.id);
  }
  control.setAttribute("aria-labelledby", names.join(" "));
  return label;
}

/** Shows the field's problem under it, in the page's words; none clears it. */
function mark_field(field: HTMLInputElement | HTMLSelectElement, problem: FieldProblem | null): void {
  if (!problem) {
    clear_field_error(field);
    return;
  }
  const label = field.closest("label");
  show_field_error(field, () => translate(problem.text, problem.values), label?.lastElementChild ?? field);
}

function option(value: string, text: string, translated = true): HTMLOptionElement {
  const node = translated ? el("option", { text }) : el("option", { data: text });
  node.value = value;
  return node;
}

class SharingPage {
  private status: ShareStatus | null = null;
  private editing: SharedService | null = null;
  private expiry_changed = false;
  private busy = false;
  private limits_filled = false;
  private worker_fingerprint = "";

  // Named for assistive technology only: a tooltip on the whole panel would cover its content.
  readonly panel = el("div", { cls: "share-panel", attrs: { role: "region", "aria-label": translate("Port publishing") } });
  private readonly intro = el("p", { cls: "caption", text: "Publish a local or LAN service to your Worker." });
  private readonly state_caption = el("p", { cls: "caption share-state" });
  private readonly message = el("div", { cls: "caption share-message error-text", attrs: { role: "status" } });
  private readonly heading: HTMLElement;
  private readonly pause_all: HTMLButtonElement;
  private readonly publish_new: HTMLButtonElement;
  private readonly list = el("div", { cls: "share-list" });
  private readonly limits: HTMLDetailsElement;
  private readonly note = el("p", {
    cls: "caption",
    text: "Keep this Device connected and the source service running. After a disconnect, published ports recover; existing TCP connections must reconnect.",
  });

  // The editor.
  private readonly form = el("form", { cls: "list share-editor", attrs: { novalidate: "" } });
  private readonly editor_title = el("div", { cls: "label" });
  private readonly presets: HTMLButtonElement[] = [];
  private readonly name_field = el("input", { attrs: { type: "text", maxlength: "64", spellcheck: "false", autocomplete: "off" } });
  private readonly duration = el("select");
  private readonly location = el("select");
  private readonly service_port = el("input", { attrs: { type: "text", inputmode: "numeric", autocomplete: "off" } });
  private readonly lan_row: HTMLElement;
  private readonly lan_address = el("input", { attrs: { type: "text", spellcheck: "false", autocomplete: "off", placeholder: "192.168.1.20" } });
  private readonly worker = el("select");
  private readonly worker_port = el("input", { attrs: { type: "text", inputmode: "numeric", autocomplete: "off" } });
  private readonly advanced = el("details");
  private readonly local_only = el("input", { attrs: { type: "checkbox" } });
  private readonly access_caption = el("p", { cls: "caption" });
  private readonly preview = el("p", { cls: "caption mono share-preview" });
  private readonly ssh_caption = el("p", {
    cls: "caption",
    text: "Use the source computer's account to sign in to SSH. The SSH service must already be running.",
  });
  private readonly save_main: HTMLButtonElement;
  private readonly save_only: HTMLButtonElement;
  private readonly cancel: HTMLButtonElement;

  // The limits form.
  private readonly upload = el("input", { attrs: { type: "number", min: "0", max: "10000", step: "1", required: "" } });
  private readonly download = el("input", { attrs: { type: "number", min: "0", max: "10000", step: "1", required: "" } });
  private readonly max_connections = el("input", { attrs: { type: "number", min: "1", max: "256", step: "1", required: "" } });
  private readonly save_limits: HTMLButtonElement;

  constructor() {
    this.pause_all = set_focus_key(el("button", { cls: "link", text: "Pause all", on_click: () => this.toggle_all() }), "share:pause-all");
    this.publish_new = set_focus_key(el("button", { cls: "link", text: "Publish port", on_click: () => this.open_editor(null) }), "share:new");
    this.heading = el("div", {
      cls: "row share-heading",
      children: [el("span", { cls: "label grow", text: "Published ports" }), this.pause_all, this.publish_new],
    });

    // Editor fields.
    for (const [label, name, service, worker] of [
      ["Local SSH", "ssh", "22", "2223"],
      ["Local Web", "web", "3000", "3000"],
      ["Custom TCP", "tcp", "", ""],
    ] as const) {
      this.presets.push(
        set_focus_key(
          el("button", { cls: "link", text: label, on_click: () => this.apply_preset(name, service, worker) }),
          `share:preset:${name}`,
        ),
      );
    }
    this.name_field.placeholder = translate("e.g. dev-web");
    this.name_field.required = true;
    this.location.append(option("local", "This device"), option("lan", "LAN device"));
    this.service_port.required = true;
    this.worker.required = true;
    this.worker_port.required = true;
    this.lan_row = el("div", {
      cls: "share-lan",
      children: [
        field_label("LAN address", this.lan_address),
        el("p", { cls: "caption", text: "Enter a private IPv4 address this computer can reach." }),
      ],
    });
    this.advanced.append(
      el("summary", { text: "Advanced" }),
      el("label", { cls: "row", children: [this.local_only, el("span", { text: "Only accessible locally on the Worker" })] }),
    );
    this.save_main = set_focus_key(
      el("button", { cls: "primary", text: "Publish port", attrs: { type: "submit" } }),
      "share:save",
    );
    this.save_main.type = "submit";
    this.save_only = set_focus_key(el("button", { cls: "link", text: "Save only", on_click: () => void this.save(true) }), "share:save-only");
    this.cancel = set_focus_key(el("button", { cls: "secondary", text: "Cancel", on_click: () => this.close_editor() }), "share:cancel");
    this.form.addEventListener("submit", (event) => {
      event.preventDefault();
      void this.save(false);
    });
    this.form.append(
      this.editor_title,
      el("div", { cls: "row btnrow share-presets", children: this.presets }),
      el("div", { cls: "name-grid", children: [field_label("Port name", this.name_field), field_label("Duration", this.duration)] }),
      el("div", {
        cls: "target-grid",
        children: [field_label("Service location", this.location), field_label("Service port", this.service_port, "1–65535")],
      }),
      this.lan_row,
      el("div", {
        cls: "target-grid",
        children: [field_label("Publish to Worker", this.worker), field_label("Worker port", this.worker_port, "1024–65535")],
      }),
      this.advanced,
      this.access_caption,
      this.preview,
      this.ssh_caption,
      el("div", { cls: "row btnrow share-actions", children: [this.save_main, this.save_only, this.cancel] }),
    );
    this.form.hidden = true;
    for (const input of [this.lan_address, this.service_port, this.worker_port, this.name_field]) {
      input.addEventListener("input", () => this.recompute());
    }
    for (const select of [this.location, this.worker]) select.addEventListener("change", () => this.recompute());
    this.local_only.addEventListener("change", () => this.recompute());
    this.duration.addEventListener("change", () => {
      this.expiry_changed = true;
    });

    // Limits.
    this.upload.value = "10";
    this.download.value = "10";
    this.max_connections.value = "32";
    this.save_limits = set_focus_key(el("button", { cls: "link", text: "Save limits", on_click: () => void this.store_limits() }), "share:limits");
    this.limits = el("details", { cls: "share-limits" });
    this.limits.append(
      el("summary", { text: "Shared traffic limits" }),
      el("div", {
        cls: "share-limits-form",
        children: [
          field_label("Upload Mbps (0 unlimited)", this.upload),
          field_label("Download Mbps (0 unlimited)", this.download),
          field_label("Maximum connections", this.max_connections),
          el("div", { cls: "row", children: [this.save_limits] }),
        ],
      }),
    );

    this.message.hidden = true;
    this.panel.append(this.intro, this.state_caption, this.message, this.heading, this.list, this.form, this.limits, this.note);
    this.render_list();
    this.refresh_buttons();
  }

  // ---- commands ----

  private set_message(text: string): void {
    this.message.textContent = text;
    this.message.hidden = text === "";
  }

  /** Runs one share command; true when it succeeded. Ignored (false) while another runs. */
  private async run_share(args: string[], name: string | null, next: string[] = []): Promise<boolean> {
    if (this.busy) return false;
    // Every button is disabled while the command runs; the focus comes back to the one that had
    // it (drawn again by the new list), or to `next` when that one is gone.
    const had_focus = note_focus();
    this.busy = true;
    this.set_message("");
    this.refresh_buttons();
    let done = false;
    try {
      const envelope = await run_cli_json(...args);
      this.apply(read_share_status(envelope.data));
      done = true;
    } catch (error) {
      try {
        this.apply(read_share_status((await run_cli_json("share", "status")).data));
      } catch {
        // The list keeps the last status.
      }
      const text = error instanceof Error ? error.message : String(error);
      if (text.includes("rule_saved=true")) {
        const service = name ? this.status?.services.find((s) => s.name === name) : undefined;
        const reason = service ? reason_text(service) : "";
        this.set_message(translate("Saved, not published") + (reason ? `. ${reason}` : ""));
      } else {
        this.set_message(message_line_error(error));
      }
    } finally {
      this.busy = false;
      this.refresh_buttons();
      return_focus(had_focus, ...next);
    }
    return done;
  }

  private toggle_all(): void {
    const paused = this.status?.all_paused === true;
    void this.run_share(["share", paused ? "resume" : "pause", "--all"], null);
  }

  async poll(): Promise<void> {
    if (this.busy) return;
    try {
      const envelope = await run_cli_json("share", "status");
      if (this.busy) return;
      this.apply(read_share_status(envelope.data));
    } catch (error) {
      if (!this.busy) this.set_message(message_line_error(error));
    }
  }

  // ---- applying a status ----

  apply(status: ShareStatus): void {
    this.status = status;
    keep_focus(() => {
      this.state_caption.textContent = status.all_paused
        ? translate("All publishing is paused. Resume publishing to publish a new port; drafts can still be saved.")
        : status.reason || translate("This Device is connected.");
      this.pause_all.textContent = translate(status.all_paused ? "Resume publishing" : "Pause all");
      // Resuming must stay possible with no services: a new port cannot be published while paused.
      this.pause_all.hidden = status.services.length === 0 && !status.all_paused;
      this.update_workers(status);
      if (!this.limits_filled) {
        this.limits_filled = true;
        if (status.upload_mbps !== null) this.upload.value = String(status.upload_mbps);
        if (status.download_mbps !== null) this.download.value = String(status.download_mbps);
        if (status.max_connections !== null) this.max_connections.value = String(status.max_connections);
      }
      this.render_list();
      this.refresh_buttons();
    });
  }

  private update_workers(status: ShareStatus): void {
    const fingerprint = JSON.stringify(status.workers.map((w) => [w.id, w.name]));
    if (fingerprint === this.worker_fingerprint && this.worker.options.length > 0) return;
    this.worker_fingerprint = fingerprint;
    const kept =
      this.worker.value || this.editing?.worker_id || (status.workers.length === 1 ? status.workers[0]!.id : "");
    this.fill_workers(status.workers, kept);
  }

  private fill_workers(workers: readonly ShareWorker[], kept: string): void {
    this.worker.replaceChildren(option("", "Choose a Worker"));
    for (const w of workers) this.worker.appendChild(option(w.id, w.name || w.id, false));
    if (kept && !workers.some((w) => w.id === kept)) this.worker.appendChild(option(kept, kept, false));
    this.worker.value = kept;
  }

  private worker_label(id: string): string {
    const known = this.status?.workers.find((w) => w.id === id);
    return known ? known.name || known.id : id;
  }

  private render_list(): void {
    const services = this.status?.services ?? [];
    if (services.length === 0) {
      this.list.replaceChildren(el("p", { cls: "caption pad", text: "No published ports yet. Add SSH, Web or a custom TCP port." }));
      return;
    }
    this.list.replaceChildren(...services.map((service) => this.service_box(service)));
  }

  private action(text: string, key: string, on_click: () => void): HTMLButtonElement {
    const b = set_focus_key(el("button", { cls: "link share-action", text, on_click }), key);
    return b;
  }

  private copy_link(text: string, key: string, value: string): HTMLButtonElement {
    return this.action(text, key, () => {
      copy_to_clipboard(value).catch((error: unknown) => this.set_message(message_line_error(error)));
    });
  }

  /** Where the focus goes once a removed service is gone: the next box's Remove, else the one before, else "Publish port". */
  private after_removal(service: SharedService): string[] {
    const services = this.status?.services ?? [];
    const at = services.findIndex((s) => s.name === service.name);
    const neighbours = [services[at + 1], services[at - 1]].filter((s): s is SharedService => !!s);
    return [...neighbours.map((s) => `share:${s.name}:remove`), "share:new"];
  }

  private service_box(service: SharedService): HTMLElement {
    const key = (what: string): string => `share:${service.name}:${what}`;
    const badge = el("span", {
      cls: service.state === "published" ? "tag share-badge active" : "tag share-badge",
      text: service_badge(service.state),
    });
    const box = el("div", {
      cls: "list share-service service",
      children: [
        el("div", { cls: "row", children: [el("span", { cls: "label grow", data: service.name }), badge] }),
        el("div", { cls: "mono", data: `${service.target} → Worker :${service.port}` }),
        el("div", {
          cls: "caption",
          data: `${this.worker_label(service.worker_id)} · ${expiry_text(service, Date.now())}`,
        }),
      ],
    });
    for (const [label, reach, what] of [
      ["From other devices", service.worker_private, "private"],
      ["On the Worker", service.worker_local, "local"],
    ] as const) {
      if (!reach.ready || !reach.address) continue;
      const line = el("div", { cls: "row btnrow", children: [el("span", { cls: "mono grow", data: reach.address })] });
      line.appendChild(this.copy_link("Copy address", key(`copy-${what}`), reach.address));
      const command = service.target.endsWith(":22") ? ssh_command(service.port, reach.address) : null;
      if (command) line.appendChild(this.copy_link("Copy SSH command", key(`ssh-${what}`), command));
      box.append(el("div", { cls: "caption", text: label }), line);
    }
    const reason = reason_text(service);
    if (reason) box.appendChild(el("div", { cls: service.state === "error" ? "caption error-text" : "caption", data: reason }));
    box.appendChild(el("div", { cls: "caption", data: traffic_text(service) }));
    const actions = el("div", { cls: "row btnrow share-service-actions" });
    actions.appendChild(
      this.action(service.reason_code === "port_unavailable" ? "Change port" : "Edit", key("edit"), () => this.open_editor(service)),
    );
    actions.appendChild(
      this.action(service.enabled ? "Pause" : "Publish port", key("toggle"), () => {
        void this.run_share(["share", service.enabled ? "pause" : "resume", service.name], service.name);
      }),
    );
    actions.appendChild(
      this.action("Remove", key("remove"), () => void this.run_share(["share", "remove", service.name], service.name, this.after_removal(service))),
    );
    box.appendChild(actions);
    return box;
  }

  private refresh_buttons(): void {
    const supported = this.status?.supported === true;
    const paused = this.status?.all_paused === true;
    for (const b of this.panel.querySelectorAll<HTMLButtonElement>(".share-action")) b.disabled = this.busy;
    for (const b of this.presets) b.disabled = this.busy;
    this.pause_all.disabled = this.busy;
    this.publish_new.disabled = this.busy || !supported;
    this.cancel.disabled = this.busy;
    this.save_limits.disabled = this.busy;
    const editing = this.editing;
    const main_text = !editing ? "Publish port" : editing.enabled && !paused ? "Save and apply" : "Save only";
    this.save_main.textContent = translate(main_text);
    this.save_main.disabled = this.busy || !supported || (!editing && paused);
    this.save_only.hidden = editing !== null;
    this.save_only.disabled = this.busy || !supported;
  }

  // ---- the editor ----

  private values(): EditorValues {
    return {
      name: this.name_field.value,
      duration: this.duration.value,
      location: this.location.value === "lan" ? "lan" : "local",
      lan_address: this.lan_address.value,
      service_port: this.service_port.value,
      worker: this.worker.value,
      worker_port: this.worker_port.value,
      local_only: this.local_only.checked,
    };
  }

  private recompute(): void {
    const v = this.values();
    const lan = v.location === "lan";
    this.lan_row.hidden = !lan;
    this.lan_address.required = lan;
    const trimmed = v.lan_address.trim();
    this.access_caption.textContent = translate(
      v.local_only
        ? "Only programs on the Worker can connect directly."
        : "Programs on the Worker and devices with private access to this Worker can connect.",
    );
    const port = v.service_port.trim() || "…";
    const source = lan ? `${trimmed || "…"}:${port}` : `${LOCAL_SOURCE}:${port}`;
    const worker = v.worker ? this.worker_label(v.worker) : translate("Worker");
    // The two addresses wrap as wholes, never at a hyphen or a colon inside them.
    this.preview.replaceChildren(
      document.createTextNode(`${translate("Preview — not published")}: `),
      el("span", { cls: "keep", data: source }),
      document.createTextNode(" → "),
      el("span", { cls: "keep", data: `${worker}:${v.worker_port.trim() || "…"}` }),
    );
    this.ssh_caption.hidden = v.service_port.trim() !== "22";
  }

  private fill_durations(editing: boolean): void {
    this.duration.replaceChildren();
    if (editing) this.duration.appendChild(option("keep", "Keep current expiry"));
    this.duration.append(option("persistent", "Until disabled"), option("1h", "One hour"), option("session", "This connection session"));
    this.duration.value = editing ? "keep" : "persistent";
  }

  open_editor(service: SharedService | null): void {
    this.editing = service;
    this.expiry_changed = false;
    this.editor_title.textContent = translate(service ? "Edit port" : "Publish port");
    this.fill_durations(service !== null);
    this.name_field.readOnly = service !== null;
    this.set_validity_messages(null);
    if (service) {
      const at = service.target.lastIndexOf(":");
      const host = at >= 0 ? service.target.slice(0, at) : service.target;
      const port = at >= 0 ? service.target.slice(at + 1) : "";
      this.name_field.value = service.name;
      this.location.value = host === LOCAL_SOURCE ? "local" : "lan";
      this.lan_address.value = host === LOCAL_SOURCE ? "" : host;
      this.service_port.value = port;
      this.worker_port.value = service.port;
      this.fill_workers(this.status?.workers ?? [], service.worker_id);
      this.local_only.checked = service.access === "worker";
    } else {
      this.name_field.value = "";
      this.location.value = "local";
      this.lan_address.value = "";
      this.service_port.value = "";
      this.worker_port.value = "";
      const workers = this.status?.workers ?? [];
      this.fill_workers(workers, this.worker.value || (workers.length === 1 ? workers[0]!.id : ""));
      this.local_only.checked = false;
    }
    this.advanced.open = this.local_only.checked;
    for (const part of [this.intro, this.heading, this.list, this.limits, this.note]) part.hidden = true;
    this.form.hidden = false;
    this.recompute();
    this.refresh_buttons();
    (service ? this.service_port : this.name_field).focus({ preventScroll: true });
  }

  close_editor(): void {
    const was = this.editing;
    this.editing = null;
    this.form.hidden = true;
    for (const part of [this.intro, this.heading, this.list, this.limits, this.note]) part.hidden = false;
    this.refresh_buttons();
    const wanted = was ? `share:${was.name}:edit` : "";
    const back = [...this.panel.querySelectorAll<HTMLElement>("[data-focus-key]")].find((n) => n.getAttribute("data-focus-key") === wanted);
    (back ?? this.publish_new).focus({ preventScroll: true });
  }

  private apply_preset(name: string, service_port: string, worker_port: string): void {
    this.location.value = "local";
    this.service_port.value = service_port;
    this.worker_port.value = worker_port;
    if (!this.editing) this.name_field.value = name;
    this.recompute();
    this.service_port.focus({ preventScroll: true });
  }

  /** Shows the field rules' verdicts under the fields (none clears them) and moves the focus to
   * the first field that breaks its rule; true when every field keeps it. */
  private set_validity_messages(values: EditorValues | null): boolean {
    const problems = values ? editor_problems(values, this.editing !== null) : null;
    const fields: Array<[keyof EditorValues, HTMLInputElement | HTMLSelectElement]> = [
      ["name", this.name_field],
      ["service_port", this.service_port],
      ["lan_address", this.lan_address],
      ["worker", this.worker],
      ["worker_port", this.worker_port],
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

  private async save(save_only: boolean): Promise<void> {
    if (this.busy) return;
    if (save_only ? this.save_only.disabled : this.save_main.disabled) return;
    const values = this.values();
    if (!this.set_validity_messages(values)) return;
    const editing = this.editing;
    const args = save_vector(values, editing !== null, this.expiry_changed, save_only);
    const ok = await this.run_share(args, values.name);
    if (ok) {
      this.close_editor();
      return;
    }
    if (!editing) {
      // The program may have kept a new port as a draft: carry on editing that one.
      const draft = this.status?.services.find((s) => s.name === values.name);
      if (draft) {
        this.editing = draft;
        this.editor_title.textContent = translate("Edit port");
        this.fill_durations(true);
        this.expiry_changed = false;
        this.name_field.readOnly = true;
        this.refresh_buttons();
      }
    }
  }

  private async store_limits(): Promise<void> {
    if (this.busy) return;
    let first: HTMLInputElement | null = null;
    for (const field of [this.upload, this.download, this.max_connections]) {
      const problem = field.checkValidity() ? null : { text: WHOLE_NUMBER, values: { min: field.min, max: field.max } };
      mark_field(field, problem);
      if (problem && !first) first = field;
    }
    if (first) {
      first.focus();
      return;
    }
    const value = (field: HTMLInputElement): string => String(Number(field.value));
    await this.run_share(
      ["share", "limits", "--upload-mbps", value(this.upload), "--download-mbps", value(this.download), "--max-connections", value(this.max_connections)],
      null,
    );
  }
}

export function build_sharing_page(page: PageContext): void {
  const view = new SharingPage();
  page.body.replaceChildren(view.panel);
  page.foot.replaceChildren();
  // At once, then 1,500 ms after each poll ends, for as long as the panel is in the document.
  const cycle = (): void => {
    if (!view.panel.isConnected) return;
    void view.poll().finally(() => {
      if (view.panel.isConnected) setTimeout(cycle, SHARE_POLL_EVERY_MS);
    });
  };
  cycle();
}

register_page("sharing", build_sharing_page);
