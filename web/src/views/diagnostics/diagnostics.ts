// The Diagnostics page: the conditions of the moment, then the command-line program's checks and
// three local ones with their remedies, the live activity log while they run, the text report,
// the diagnostic snapshot and the enhanced network test (the files beside this one).

import { invoke } from "../../bridge/bridge";
import { as_text, is_object } from "../../bridge/json_scan";
import { read_boot_service_state } from "../../flows/autostart";
import { active_conditions } from "../../model/active_conditions";
import { activity_lines, newest_activity_sequence } from "../../model/activity";
import { run_cli_json, run_cli_report } from "../../model/cli";
import { error_text } from "../../model/errors";
import { translate } from "../../texts/i18n";
import { el } from "../../widgets/dom";
import { keep_focus, note_focus, return_focus, set_focus_key } from "../../widgets/focus";
import { register_page, type PageContext } from "../../widgets/pages";
import { copy_to_clipboard, dismissible_error, set_button_busy } from "../../widgets/widgets";
import { check_row } from "./check_row";
import { collect_checks, report_text, summary_text, type DoctorCheck } from "./checks";
import { open_enhanced } from "./enhanced";
import { draw_feedback_form } from "./feedback";
import { DiagnosticSnapshot } from "./snapshot";
import type { Owners, RemedyHost } from "./takeover";

export const LIVE_LOG_EVERY_MS = 100;
export const COPIED_FOR_MS = 1_200;

/** The home's conditions of the moment, with a mark by their tone; nothing when there are none. */
function conditions_part(): HTMLElement[] {
  const conditions = active_conditions();
  if (!conditions.length) return [];
  const list = el("div", { cls: "list" });
  for (const condition of conditions) {
    const mark = condition.tone === "info" ? "·" : condition.tone === "warn" ? "⚠" : "✕";
    list.appendChild(
      el("div", {
        cls: "listrow",
        children: [el("span", { cls: `checkmark ${condition.tone}`, data: mark }), el("span", { cls: "grow", data: condition.text })],
      }),
    );
  }
  return [el("p", { cls: "caption", text: "Active conditions" }), list];
}

class DiagnosticsPage {
  private running = false;
  private report = "";
  private live_timer: ReturnType<typeof setInterval> | undefined;
  private owners: Owners = { tunnel: "", boot: "" };

  private readonly summary = el("p", { cls: "caption diag-summary" });
  private readonly result = el("div", { cls: "diag-result" });
  private readonly trouble: HTMLElement;
  private readonly run_again: HTMLButtonElement;
  private readonly copy: HTMLButtonElement;
  private readonly snapshot: DiagnosticSnapshot;
  private readonly remedies: RemedyHost = { owners: () => this.owners, run_again: () => void this.run() };

  constructor(private readonly page: PageContext) {
    this.run_again = set_focus_key(el("button", { cls: "primary", text: "Run again", on_click: () => void this.run() }), "diag:run");
    this.copy = set_focus_key(el("button", { cls: "secondary", text: "Copy report", on_click: () => void this.copy_report() }), "diag:copy");
    this.snapshot = new DiagnosticSnapshot({
      run_again: this.run_again,
      running: () => this.running,
      open_feedback: (id) => {
        this.stop_live_log();
        draw_feedback_form(this.page.body, this.page.foot, id);
      },
    });
    this.copy.disabled = true;
    const enhanced = set_focus_key(
      el("button", {
        cls: "link",
        text: "Enhanced diagnostics",
        on_click: () => {
          this.stop_live_log();
          open_enhanced(this.page);
        },
      }),
      "diag:enhanced",
    );
    this.trouble = el("p", { cls: "caption row", children: [el("span", { text: "Still having network trouble?" }), enhanced] });
    this.trouble.hidden = true;
  }

  draw(): void {
    const { body, foot } = this.page;
    body.replaceChildren(...conditions_part());
    body.append(
      el("p", {
        cls: "caption",
        text: "Opening Diagnostics runs bounded checks on this device and uploads nothing. Send diagnostics and Enhanced diagnostics each explain their separate upload before it starts.",
      }),
      this.summary,
      this.result,
      this.snapshot.status,
      this.trouble,
    );
    foot.replaceChildren(this.run_again, this.copy, this.snapshot.button);
  }

  private stop_live_log(): void {
    if (this.live_timer !== undefined) clearInterval(this.live_timer);
    this.live_timer = undefined;
  }

  private start_live_log(after: number): void {
    const log = el("div", { cls: "activitylog", attrs: { role: "log", "aria-live": "polite" } });
    const refresh = (): void => {
      // The timer belongs to the page: it ends once the page has left the document.
      if (!this.page.body.isConnected) {
        this.stop_live_log();
        return;
      }
      log.textContent = activity_lines(after) || translate("Running checks…");
    };
    refresh();
    this.result.replaceChildren(log);
    this.live_timer = setInterval(refresh, LIVE_LOG_EVERY_MS);
  }

  /** Asks the program and the shell their five questions at once; every answer is settled. */
  private async ask(): Promise<DoctorCheck[]> {
    const [doctor, login, boot, shell, local] = await Promise.allSettled([
      run_cli_report("doctor"),
      invoke("get_launch_at_login"),
      read_boot_service_state(),
      invoke("get_shell_diagnostics"),
      run_cli_json("status", "--local"),
    ]);
    const local_status = local.status === "fulfilled" && is_object(local.value.data) ? local.value.data : {};
    this.owners = { tunnel: as_text(local_status.tunnel_owner), boot: as_text(local_status.boot_owner) };
    return collect_checks({ doctor, login, boot, shell });
  }

  async run(): Promise<void> {
    if (this.running) return;
    this.running = true;
    const had_focus = document.activeElement === this.run_again;
    for (const b of [this.run_again, this.copy, this.snapshot.button]) b.disabled = true;
    this.trouble.hidden = true;
    this.summary.textContent = translate("Running checks…");
    this.report = "";
    const after = newest_activity_sequence();
    this.start_live_log(after);

    const checks = await this.ask();
    this.stop_live_log();
    this.summary.textContent = summary_text(checks, new Date());
    const list = el("div", { cls: "list" });
    for (const check of checks) list.appendChild(check_row(check, this.remedies));
    this.report = report_text(checks, activity_lines(after));
    // A control of the old results (a remedy that has done its work) may not come back.
    const in_results = this.result.contains(document.activeElement);
    keep_focus(() => this.result.replaceChildren(list));
    this.trouble.hidden = false;
    this.copy.disabled = this.report === "";
    this.snapshot.button.disabled = this.snapshot.sent;
    this.run_again.disabled = false;
    this.running = false;
    const active = document.activeElement;
    if ((had_focus || in_results) && (!active || active === document.body)) this.run_again.focus({ preventScroll: true });
  }

  private async copy_report(): Promise<void> {
    if (!this.report || this.copy.disabled) return;
    // "Copied" keeps the button disabled a while: the focus returns when it is usable again.
    const had_focus = note_focus();
    set_button_busy(this.copy, true, "Copy report", "Copying…");
    try {
      await copy_to_clipboard(this.report);
      set_button_busy(this.copy, false, "Copy report", "Copying…");
      this.copy.textContent = translate("Copied");
      this.copy.disabled = true;
      setTimeout(() => {
        if (!this.running) {
          set_button_busy(this.copy, false, "Copy report", "Copying…");
          this.copy.disabled = this.report === "";
          return_focus(had_focus);
        }
      }, COPIED_FOR_MS);
    } catch (error) {
      set_button_busy(this.copy, false, "Copy report", "Copying…");
      this.result.prepend(dismissible_error(error_text(error)));
    }
  }
}

export function build_diagnostics_page(page: PageContext): void {
  const view = new DiagnosticsPage(page);
  view.draw();
  void view.run();
}

register_page("diagnostics", build_diagnostics_page);
