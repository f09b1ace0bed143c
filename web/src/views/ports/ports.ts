// The Port publishing page: TCP services of this computer or its LAN published on a port of the
// user's Worker. It lists them with their state, addresses and traffic, edits, pauses, resumes
// and removes them, pauses or resumes all publishing and sets the shared limits. The
// command-line program does the publishing; the page polls its state while it is shown and
// draws every answer into the list, the editor and the limits beside this file.

import { run_cli_json } from "../../model/cli";
import { translate } from "../../texts/i18n";
import { el } from "../../widgets/dom";
import { keep_focus, note_focus, return_focus, set_focus_key } from "../../widgets/focus";
import { register_page, type PageContext } from "../../widgets/pages";
import { draw_service_list, type ServiceActions } from "./service_list";
import { ShareEditor } from "./share_editor";
import { save_vector } from "./share_fields";
import { ShareLimits } from "./share_limits";
import { read_share_status, worker_label, type SharedService, type ShareStatus } from "./share_status";
import { message_line_error, reason_text } from "./share_texts";

export const SHARE_POLL_EVERY_MS = 1_500;

class SharingPage {
  private status: ShareStatus | null = null;
  private busy = false;

  // Named for assistive technology only: a tooltip on the whole panel would cover its content.
  readonly panel = el("div", { cls: "share-panel", attrs: { role: "region", "aria-label": translate("Port publishing") } });
  private readonly intro = el("p", { cls: "caption", text: "Publish a local or LAN service to your Worker." });
  private readonly state_caption = el("p", { cls: "caption share-state" });
  private readonly message = el("div", { cls: "caption share-message error-text", attrs: { role: "status" } });
  private readonly pause_all = set_focus_key(el("button", { cls: "link", text: "Pause all", on_click: () => this.toggle_all() }), "share:pause-all");
  private readonly publish_new = set_focus_key(el("button", { cls: "link", text: "Publish port", on_click: () => this.open_editor(null) }), "share:new");
  private readonly heading = el("div", {
    cls: "row share-heading",
    children: [el("span", { cls: "label grow", text: "Published ports" }), this.pause_all, this.publish_new],
  });
  private readonly list = el("div", { cls: "share-list" });
  private readonly editor = new ShareEditor({
    workers: () => this.status?.workers ?? [],
    save: (save_only) => void this.save(save_only),
    close: () => this.close_editor(),
  });
  private readonly limits = new ShareLimits(() => void this.store_limits());
  private readonly note = el("p", {
    cls: "caption",
    text: "Keep this Device connected and the source service running. After a disconnect, published ports recover; existing TCP connections must reconnect.",
  });
  private readonly services: ServiceActions = {
    services: () => this.status?.services ?? [],
    worker_label: (id) => worker_label(this.status?.workers ?? [], id),
    edit: (service) => this.open_editor(service),
    run: (args, name, next) => void this.run_share(args, name, next),
    show_message: (text) => this.set_message(text),
  };

  constructor() {
    this.message.hidden = true;
    this.panel.append(this.intro, this.state_caption, this.message, this.heading, this.list, this.editor.parts.form, this.limits.details, this.note);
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
      await this.reload_after_failure();
      this.set_message(this.failure_line(error, name));
    } finally {
      this.busy = false;
      this.refresh_buttons();
      return_focus(had_focus, ...next);
    }
    return done;
  }

  private async reload_after_failure(): Promise<void> {
    try {
      this.apply(read_share_status((await run_cli_json("share", "status")).data));
    } catch {
      // The list keeps the last status.
    }
  }

  /** A failed command's message line: a save the program kept as a draft says so, with its reason. */
  private failure_line(error: unknown, name: string | null): string {
    const text = error instanceof Error ? error.message : String(error);
    if (!text.includes("rule_saved=true")) return message_line_error(error);
    const service = name ? this.status?.services.find((s) => s.name === name) : undefined;
    const reason = service ? reason_text(service) : "";
    return translate("Saved, not published") + (reason ? `. ${reason}` : "");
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

  // ---- drawing a status ----

  apply(status: ShareStatus): void {
    this.status = status;
    keep_focus(() => {
      this.state_caption.textContent = status.all_paused
        ? translate("All publishing is paused. Resume publishing to publish a new port; drafts can still be saved.")
        : status.reason || translate("This Device is connected.");
      this.pause_all.textContent = translate(status.all_paused ? "Resume publishing" : "Pause all");
      // Resuming must stay possible with no services: a new port cannot be published while paused.
      this.pause_all.hidden = status.services.length === 0 && !status.all_paused;
      this.editor.update_workers(status.workers);
      this.limits.fill_once(status);
      this.render_list();
      this.refresh_buttons();
    });
  }

  private render_list(): void {
    draw_service_list(this.list, this.status?.services ?? [], this.services);
  }

  private refresh_buttons(): void {
    const supported = this.status?.supported === true;
    for (const b of this.panel.querySelectorAll<HTMLButtonElement>(".share-action")) b.disabled = this.busy;
    this.pause_all.disabled = this.busy;
    this.publish_new.disabled = this.busy || !supported;
    this.limits.save.disabled = this.busy;
    this.editor.refresh_buttons(this.busy, supported, this.status?.all_paused === true);
  }

  // ---- the editor and the limits ----

  /** The editor takes the place of the list, the limits and the notes while it is open. */
  private show_editor(open: boolean): void {
    for (const part of [this.intro, this.heading, this.list, this.limits.details, this.note]) part.hidden = open;
    this.editor.parts.form.hidden = !open;
  }

  open_editor(service: SharedService | null): void {
    this.editor.fill(service);
    this.show_editor(true);
    this.editor.recompute();
    this.refresh_buttons();
    this.editor.focus_start();
  }

  close_editor(): void {
    const was = this.editor.editing;
    this.editor.editing = null;
    this.show_editor(false);
    this.refresh_buttons();
    const wanted = was ? `share:${was.name}:edit` : "";
    const back = [...this.panel.querySelectorAll<HTMLElement>("[data-focus-key]")].find((n) => n.getAttribute("data-focus-key") === wanted);
    (back ?? this.publish_new).focus({ preventScroll: true });
  }

  private async save(save_only: boolean): Promise<void> {
    if (this.busy) return;
    if (save_only ? this.editor.parts.save_only.disabled : this.editor.parts.save_main.disabled) return;
    const values = this.editor.values();
    if (!this.editor.check(values)) return;
    const editing = this.editor.editing;
    const ok = await this.run_share(save_vector(values, editing !== null, this.editor.expiry_changed, save_only), values.name);
    if (ok) {
      this.close_editor();
      return;
    }
    // The program may have kept a new port as a draft: carry on editing that one.
    const draft = editing ? undefined : this.status?.services.find((s) => s.name === values.name);
    if (draft) {
      this.editor.keep_editing(draft);
      this.refresh_buttons();
    }
  }

  private async store_limits(): Promise<void> {
    if (this.busy) return;
    const args = this.limits.checked_vector();
    if (args) await this.run_share(args, null);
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
