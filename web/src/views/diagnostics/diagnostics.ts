// The Diagnostics page: the command-line program's checks and three local ones with their
// remedies, the live activity log while they run, the text report, the diagnostic snapshot and
// the enhanced network test.

import { active_conditions } from "../../model/active_conditions";
import { activity_lines, begin_activity, newest_activity_sequence } from "../../model/activity";
import { boot_service_holder, change_automatic_connection, read_boot_service_state, type AutostartState } from "../../flows/autostart";
import { invoke } from "../../bridge/bridge";
import { run_cli_json, run_cli_report } from "../../model/cli";
import { el } from "../../widgets/dom";
import { error_text } from "../../model/errors";
import { draw_feedback_form } from "./feedback";
import { keep_focus, note_focus, return_focus, set_focus_key } from "../../widgets/focus";
import { format_time_of_day, translate } from "../../texts/i18n";
import { as_list, as_text, is_object, type JsonObject } from "../../bridge/json_scan";
import { register_page, type PageContext } from "../../widgets/pages";
import { confirm_dialog, copy_to_clipboard, dismissible_error, set_button_busy } from "../../widgets/widgets";

export interface DoctorCheck {
  name: string;
  status: string;
  detail: string;
  hint: string;
  remedy: string;
}

export const LIVE_LOG_EVERY_MS = 100;
export const COPIED_FOR_MS = 1_200;
export const ENHANCED_PHASE_EVERY_MS = 8_000;
export const ENHANCED_PHASES = [
  "Preparing the network check…",
  "Checking network connectivity…",
  "Checking connection stability…",
  "Finishing the diagnostic…",
] as const;

const OK = "CHECK_STATUS_OK";
const WARN = "CHECK_STATUS_WARN";
const FAIL = "CHECK_STATUS_FAIL";

export function check_mark(status: string): { mark: string; tone: string } {
  if (status === OK) return { mark: "✓", tone: "ok" };
  if (status === WARN) return { mark: "⚠", tone: "warn" };
  if (status === FAIL) return { mark: "✕", tone: "fail" };
  return { mark: "·", tone: "" };
}

function read_check(value: JsonObject): DoctorCheck {
  return {
    name: as_text(value.name),
    status: as_text(value.status),
    detail: as_text(value.detail),
    hint: as_text(value.hint),
    remedy: as_text(value.remedy),
  };
}

function uninspected(name: string, error: unknown): DoctorCheck {
  return { name, status: WARN, detail: "could not inspect", hint: error_text(error), remedy: "" };
}

function ok_check(name: string, detail: string, hint = ""): DoctorCheck {
  return { name, status: OK, detail, hint, remedy: "" };
}

/** The settled answers of one run's five queries. */
export interface RunAnswers {
  doctor: PromiseSettledResult<unknown>;
  login: PromiseSettledResult<unknown>;
  boot: PromiseSettledResult<AutostartState>;
  shell: PromiseSettledResult<unknown>;
}

/** The list of one run: the program's checks (or one that says it could not ask) and the three local ones. */
export function collect_checks(answers: RunAnswers): DoctorCheck[] {
  const checks: DoctorCheck[] = [];
  if (answers.doctor.status === "fulfilled") {
    const data = is_object(answers.doctor.value) ? answers.doctor.value.data : undefined;
    const record = is_object(data) ? data : {};
    for (const check of as_list(record.checks)) if (is_object(check)) checks.push(read_check(check));
  } else {
    checks.push(uninspected("Diagnostics", answers.doctor.reason));
  }

  if (answers.login.status === "fulfilled") {
    const enabled = is_object(answers.login.value) && answers.login.value.enabled === true;
    checks.push(ok_check("Desktop login item", enabled ? "enabled" : "disabled"));
  } else {
    checks.push(uninspected("Desktop login item", answers.login.reason));
  }

  if (answers.boot.status === "fulfilled") {
    const boot = answers.boot.value;
    const standing = boot.supported !== true ? "not supported" : boot.installed !== true ? "not installed" : "installed";
    checks.push(ok_check("Tunnel boot service", `${translate(standing)} · ${as_text(boot.state)}`, as_text(boot.registration)));
  } else {
    checks.push(uninspected("Tunnel boot service", answers.boot.reason));
  }

  if (answers.shell.status === "fulfilled") {
    const shell: JsonObject = is_object(answers.shell.value) ? answers.shell.value : {};
    const reloads = typeof shell.watchdog_reloads === "number" ? shell.watchdog_reloads : 0;
    const detail = `${translate("WebView runtime")} ${as_text(shell.webview_runtime)} · ${translate("watchdog active")} · ${reloads} ${translate("reloads")}`;
    const log_path = as_text(shell.log_path);
    checks.push(ok_check("Desktop renderer", detail, log_path ? `${translate("Shell log")}: ${log_path}` : ""));
  } else {
    checks.push(uninspected("Desktop renderer", answers.shell.reason));
  }
  return checks;
}

export function summary_text(checks: readonly DoctorCheck[], at: Date): string {
  const passed = checks.filter((c) => c.status === OK).length;
  return translate("Last run {time} · {passed} of {total} passed", { time: format_time_of_day(at), passed, total: checks.length });
}

export function report_text(checks: readonly DoctorCheck[], activity: string): string {
  let text = "";
  for (const check of checks) {
    text += `${check_mark(check.status).mark} ${translate(check.name)}  ${translate(check.detail)}\n`;
    if (check.hint) text += `    → ${translate(check.hint)}\n`;
  }
  text += `\n${translate("Recent activity")}\n${activity || translate("No recent activity")}\n`;
  return text;
}

/** The phase texts the enhanced test's log shows after `elapsed_ms`. */
export function enhanced_phases_at(elapsed_ms: number): string[] {
  const reached = Math.min(ENHANCED_PHASES.length, 1 + Math.floor(Math.max(0, elapsed_ms) / ENHANCED_PHASE_EVERY_MS));
  return ENHANCED_PHASES.slice(0, reached).map((phase) => translate(phase));
}

function report_id_of(envelope: { data?: unknown }): string {
  return is_object(envelope.data) ? as_text(envelope.data.report_id) : "";
}

interface Owners {
  tunnel: string;
  boot: string;
}

function holder_text(owner: string): string {
  return owner ? translate(owner) : translate("another Halvoran install");
}

class DiagnosticsPage {
  private running = false;
  private snapshot_sent = false;
  private report = "";
  private live_timer: ReturnType<typeof setInterval> | undefined;
  private owners: Owners = { tunnel: "", boot: "" };

  private readonly summary = el("p", { cls: "caption diag-summary" });
  private readonly result = el("div", { cls: "diag-result" });
  private readonly report_status = el("div", { cls: "caption diag-report-status", attrs: { "aria-live": "polite" } });
  private readonly trouble: HTMLElement;
  private readonly run_again: HTMLButtonElement;
  private readonly copy: HTMLButtonElement;
  private readonly send: HTMLButtonElement;

  constructor(private readonly page: PageContext) {
    this.run_again = set_focus_key(el("button", { cls: "primary", text: "Run again", on_click: () => void this.run() }), "diag:run");
    this.copy = set_focus_key(el("button", { cls: "secondary", text: "Copy report", on_click: () => void this.copy_report() }), "diag:copy");
    this.send = set_focus_key(
      el("button", { cls: "secondary", text: "Send diagnostics", on_click: () => void this.send_snapshot() }),
      "diag:send",
    );
    this.copy.disabled = true;
    this.send.disabled = true;
    const enhanced = set_focus_key(
      el("button", { cls: "link", text: "Enhanced diagnostics", on_click: () => this.open_enhanced() }),
      "diag:enhanced",
    );
    this.trouble = el("p", { cls: "caption row", children: [el("span", { text: "Still having network trouble?" }), enhanced] });
    this.trouble.hidden = true;
  }

  draw(): void {
    const { body, foot } = this.page;
    body.replaceChildren();
    const conditions = active_conditions();
    if (conditions.length) {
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
      body.append(el("p", { cls: "caption", text: "Active conditions" }), list);
    }
    body.append(
      el("p", {
        cls: "caption",
        text: "Opening Diagnostics runs bounded checks on this device and uploads nothing. Send diagnostics and Enhanced diagnostics each explain their separate upload before it starts.",
      }),
      this.summary,
      this.result,
      this.report_status,
      this.trouble,
    );
    foot.replaceChildren(this.run_again, this.copy, this.send);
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

  async run(): Promise<void> {
    if (this.running) return;
    this.running = true;
    const had_focus = document.activeElement === this.run_again;
    this.run_again.disabled = true;
    this.copy.disabled = true;
    this.send.disabled = true;
    this.trouble.hidden = true;
    this.summary.textContent = translate("Running checks…");
    this.report = "";
    const after = newest_activity_sequence();
    this.start_live_log(after);

    const [doctor, login, boot, shell, local] = await Promise.allSettled([
      run_cli_report("doctor"),
      invoke("get_launch_at_login"),
      read_boot_service_state(),
      invoke("get_shell_diagnostics"),
      run_cli_json("status", "--local"),
    ]);
    const local_status = local.status === "fulfilled" && is_object(local.value.data) ? local.value.data : {};
    this.owners = { tunnel: as_text(local_status.tunnel_owner), boot: as_text(local_status.boot_owner) };
    const checks = collect_checks({ doctor, login, boot, shell });

    this.stop_live_log();
    this.summary.textContent = summary_text(checks, new Date());
    const list = el("div", { cls: "list" });
    for (const check of checks) list.appendChild(this.check_row(check));
    this.report = report_text(checks, activity_lines(after));
    // A control of the old results (a remedy that has done its work) may not come back.
    const in_results = this.result.contains(document.activeElement);
    keep_focus(() => this.result.replaceChildren(list));
    this.trouble.hidden = false;
    this.copy.disabled = this.report === "";
    this.send.disabled = this.snapshot_sent;
    this.run_again.disabled = false;
    this.running = false;
    const active = document.activeElement;
    if ((had_focus || in_results) && (!active || active === document.body)) this.run_again.focus({ preventScroll: true });
  }

  private check_row(check: DoctorCheck): HTMLElement {
    const { mark, tone } = check_mark(check.status);
    const column = el("div", { cls: "grow", children: [el("div", { cls: "label", text: check.name })] });
    if (check.detail) column.appendChild(el("div", { cls: "caption checkdetail", text: check.detail }));
    const remedy = this.remedy(check.remedy);
    if (remedy) column.appendChild(remedy);
    else if (check.hint) column.appendChild(el("div", { cls: "caption hint", text: check.hint }));
    return el("div", {
      cls: "listrow checkrow",
      children: [el("span", { cls: tone ? `checkmark ${tone}` : "checkmark", data: mark }), column],
    });
  }

  private remedy(kind: string): HTMLElement | null {
    if (kind !== "REMEDY_TAKEOVER_TUNNEL" && kind !== "REMEDY_TAKEOVER_BOOT") return null;
    const tunnel = kind === "REMEDY_TAKEOVER_TUNNEL";
    const live = el("div", { cls: "caption remedy-outcome", attrs: { "aria-live": "polite" } });
    const action = set_focus_key(
      el("button", {
        cls: "chipbtn",
        text: tunnel ? "Run the tunnel from this app" : "Start it from this app at boot",
        on_click: () => void (tunnel ? this.take_over_tunnel(live, action) : this.take_over_boot(live, action)),
      }),
      `diag:remedy:${kind}`,
    );
    return el("div", {
      cls: "remedy",
      children: [
        el("div", {
          cls: "caption",
          text: tunnel
            ? "Halvoran can move it here — your connection drops for a few seconds."
            : "Halvoran can move start-at-boot here; the running tunnel is untouched.",
        }),
        el("div", { cls: "row", children: [action] }),
        live,
      ],
    });
  }

  private async take_over_tunnel(live: HTMLElement, button: HTMLButtonElement): Promise<void> {
    if (button.disabled) return;
    const holder = holder_text(this.owners.tunnel);
    const agreed = await confirm_dialog(
      "Let this app run the tunnel?",
      translate(
        "The tunnel on this machine is run by {holder}. Continuing stops it and runs the tunnel from this app, including starting it at boot. Your connection drops for a few seconds.",
        { holder },
      ),
      "Move it here",
      "Cancel",
    );
    if (!agreed) return;
    const elevated = await confirm_dialog(
      "Moving the tunnel needs administrator access",
      "Your system will ask for permission. Nothing changes if you decline.",
      "Continue",
      "Cancel",
    );
    if (!elevated) return;
    const activity = begin_activity("Tunnel takeover");
    live.textContent = translate("Waiting for permission…");
    // Disabled while it runs, the button drops the focus: it gets it back when it is usable.
    const had_focus = note_focus();
    button.disabled = true;
    try {
      const answer = await invoke("run_elevated", { args: ["connect", "--restart"] });
      const record = is_object(answer) ? answer : {};
      const status = typeof record.status === "string" ? record.status : "error";
      const detail = as_text(record.detail);
      if (status === "denied") {
        activity.failed(detail || "administrator access declined");
        live.textContent = translate("Administrator access was declined — nothing changed.");
      } else if (status === "error") {
        activity.failed(detail || "tunnel takeover failed");
        live.textContent = detail || translate("Something went wrong — run Diagnostics.");
      } else {
        activity.done();
        live.textContent = "";
        void this.run();
      }
    } catch (error) {
      activity.failed(error);
      live.textContent = error_text(error);
    } finally {
      button.disabled = false;
      // Once the tunnel was moved here the checks run again without this remedy.
      return_focus(had_focus, "diag:run");
    }
  }

  private async take_over_boot(live: HTMLElement, button: HTMLButtonElement): Promise<void> {
    if (button.disabled) return;
    const had_focus = note_focus();
    button.disabled = true;
    try {
      const outcome = await change_automatic_connection(true, live, holder_text(this.owners.boot));
      if (outcome === true || outcome === "approval") void this.run();
    } finally {
      button.disabled = false;
      return_focus(had_focus, "diag:run");
    }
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

  private async send_snapshot(): Promise<void> {
    if (this.send.disabled || this.snapshot_sent) return;
    const yes = await confirm_dialog(
      "Send diagnostic data?",
      "Halvoran will send a diagnostic snapshot linked to this device: app, version, platform, current connection and route state, diagnostics, and at most 24 hours of bounded recent Halvoran logs. Before upload, credentials, account email, browsing hostnames, user-home identity, and public IP details are redacted. If you previously ran Enhanced diagnostics, the snapshot also includes its exact public route-hop and Halvoran endpoint IP addresses and per-hop timings; private and carrier-NAT hops remain categorical. Halvoran does not read or send personal files or file contents.\n\nWe use this data only to correlate client and service behavior and improve Halvoran. Reports are deleted automatically after 14 days. Sending is limited to prevent repeated uploads.",
      "Send diagnostics",
      "Cancel",
    );
    if (!yes) return;
    set_button_busy(this.send, true, "Send diagnostics", "Sending…");
    this.run_again.disabled = true;
    this.report_status.textContent = translate("Collecting a fresh diagnostic snapshot…");
    try {
      const id = report_id_of(await run_cli_json("doctor", "--report"));
      this.snapshot_sent = true;
      set_button_busy(this.send, false, "Sent", "Sending…");
      this.send.disabled = true;
      const link = set_focus_key(
        el("button", {
          cls: "link",
          text: "Send feedback about this report",
          on_click: () => {
            this.stop_live_log();
            draw_feedback_form(this.page.body, this.page.foot, id);
          },
        }),
        "diag:feedback",
      );
      this.report_status.replaceChildren(el("span", { text: "Sent · reference {id}", values: { id } }), document.createTextNode(" "), link);
      link.focus({ preventScroll: true });
    } catch (error) {
      set_button_busy(this.send, false, "Send diagnostics", "Sending…");
      this.report_status.replaceChildren(dismissible_error(error_text(error)));
    } finally {
      this.run_again.disabled = this.running;
    }
  }

  private open_enhanced(): void {
    this.stop_live_log();
    const { body, foot } = this.page;
    const slot = el("div", { cls: "enhanced-progress" });
    const caption = el("div", { cls: "caption enhanced-caption", attrs: { "aria-live": "polite" } });
    body.replaceChildren(
      el("div", {
        cls: "list",
        children: [
          el("div", {
            cls: "listrow",
            children: [
              el("div", {
                cls: "grow",
                children: [
                  el("div", { cls: "label", text: "Enhanced network diagnostics" }),
                  el("div", {
                    cls: "caption",
                    text: "Runs a deeper network and route check for about 1–3 minutes. It does not change your current connection, uses only a few megabytes, and does not read browsing traffic or personal files.",
                  }),
                ],
              }),
            ],
          }),
        ],
      }),
      slot,
      caption,
    );
    const start: HTMLButtonElement = set_focus_key(
      el("button", { cls: "primary", text: "Start enhanced test", on_click: () => void this.run_enhanced(start, slot, caption) }),
      "diag:enhanced-start",
    );
    foot.replaceChildren(el("span", { cls: "spacer" }), start);
    start.focus({ preventScroll: true });
  }

  private async run_enhanced(start: HTMLButtonElement, slot: HTMLElement, caption: HTMLElement): Promise<void> {
    if (start.disabled) return;
    const yes = await confirm_dialog(
      "Run enhanced network test?",
      "Halvoran will run short-lived synthetic network checks and a numeric route trace to at most two Halvoran endpoint networks for about 1–3 minutes. The live tunnel is not switched. The test is capped to a few megabytes and does not inspect browsing traffic or personal files. When it finishes, Halvoran automatically sends a bounded diagnostic summary together with a fresh standard diagnostic snapshot so support can correlate client and service behavior. The upload includes test success or failure, delivery and timing aggregates, app and connection state, bounded recent Halvoran logs, exact public route-hop and Halvoran endpoint IP addresses, and per-hop timings. Private and carrier-NAT hops are sent only as categories; reverse DNS names are not collected. Browsing hostnames, account email, personal files, and packet contents are not sent. Reports are deleted automatically after 14 days.",
      "Start enhanced test",
      "Cancel",
    );
    if (!yes) return;
    const had_focus = note_focus();
    start.disabled = true;
    caption.replaceChildren();
    const log = el("div", { cls: "activitylog", attrs: { role: "log", "aria-live": "polite" } });
    slot.replaceChildren(log);
    const started = Date.now();
    const show = (lines: string[]): void => {
      log.textContent = lines.join("\n");
    };
    show(enhanced_phases_at(0));
    const timer = setInterval(() => show(enhanced_phases_at(Date.now() - started)), ENHANCED_PHASE_EVERY_MS);
    try {
      await run_cli_json("doctor", "--enhanced");
      clearInterval(timer);
      show(enhanced_phases_at(Number.MAX_SAFE_INTEGER));
      caption.textContent = translate("Finishing the diagnostic…");
      try {
        const id = report_id_of(await run_cli_json("doctor", "--report"));
        this.page.body.replaceChildren(
          el("div", {
            cls: "list",
            children: [
              el("div", {
                cls: "listrow",
                children: [
                  el("div", {
                    cls: "grow",
                    children: [
                      el("div", { cls: "label", text: "Enhanced diagnostics complete" }),
                      el("div", { cls: "caption", text: "Results were sent automatically · reference {id}", values: { id } }),
                    ],
                  }),
                ],
              }),
            ],
          }),
        );
        this.page.foot.replaceChildren();
      } catch (error) {
        slot.replaceChildren();
        caption.replaceChildren(
          dismissible_error(translate("Diagnostics completed, but results could not be sent automatically: {error}", { error: error_text(error) })),
        );
      }
    } catch (error) {
      slot.replaceChildren(dismissible_error(error_text(error)));
      caption.replaceChildren();
    } finally {
      clearInterval(timer);
      start.disabled = false;
      return_focus(had_focus);
    }
  }
}

export function build_diagnostics_page(page: PageContext): void {
  const view = new DiagnosticsPage(page);
  view.draw();
  void view.run();
}

register_page("diagnostics", build_diagnostics_page);
