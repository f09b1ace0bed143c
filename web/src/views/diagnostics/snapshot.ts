// "Send diagnostics": after the user agreed to what it sends, a fresh diagnostic snapshot goes
// to the service once per page; the status line then shows the report's reference and offers
// feedback linked to it.

import { as_text, is_object } from "../../bridge/json_scan";
import { run_cli_json } from "../../model/cli";
import { error_text } from "../../model/errors";
import { translate } from "../../texts/i18n";
import { el } from "../../widgets/dom";
import { set_focus_key } from "../../widgets/focus";
import { confirm_dialog, dismissible_error, set_button_busy } from "../../widgets/widgets";

const SNAPSHOT_NOTICE =
  "Halvoran will send a diagnostic snapshot linked to this device: app, version, platform, current connection and route state, diagnostics, and at most 24 hours of bounded recent Halvoran logs. Before upload, credentials, account email, browsing hostnames, user-home identity, and public IP details are redacted. If you previously ran Enhanced diagnostics, the snapshot also includes its exact public route-hop and Halvoran endpoint IP addresses and per-hop timings; private and carrier-NAT hops remain categorical. Halvoran does not read or send personal files or file contents.\n\nWe use this data only to correlate client and service behavior and improve Halvoran. Reports are deleted automatically after 14 days. Sending is limited to prevent repeated uploads.";

/** The reference of a sent report ("doctor --report"). */
export function report_id_of(envelope: { data?: unknown }): string {
  return is_object(envelope.data) ? as_text(envelope.data.report_id) : "";
}

/** What sending needs of the page. */
export interface SnapshotHost {
  readonly run_again: HTMLButtonElement;
  running(): boolean;
  /** Leaves the results for the feedback form linked to the report `id`. */
  open_feedback(id: string): void;
}

export class DiagnosticSnapshot {
  /** Set once a snapshot was sent: the page sends one at most. */
  sent = false;
  readonly button = set_focus_key(
    el("button", { cls: "secondary", text: "Send diagnostics", on_click: () => void this.send() }),
    "diag:send",
  );
  readonly status = el("div", { cls: "caption diag-report-status", attrs: { "aria-live": "polite" } });

  constructor(private readonly host: SnapshotHost) {
    this.button.disabled = true;
  }

  private sent_line(id: string): void {
    const link = set_focus_key(
      el("button", { cls: "link", text: "Send feedback about this report", on_click: () => this.host.open_feedback(id) }),
      "diag:feedback",
    );
    this.status.replaceChildren(el("span", { text: "Sent · reference {id}", values: { id } }), document.createTextNode(" "), link);
    link.focus({ preventScroll: true });
  }

  async send(): Promise<void> {
    if (this.button.disabled || this.sent) return;
    const yes = await confirm_dialog("Send diagnostic data?", SNAPSHOT_NOTICE, "Send diagnostics", "Cancel");
    if (!yes) return;
    set_button_busy(this.button, true, "Send diagnostics", "Sending…");
    this.host.run_again.disabled = true;
    this.status.textContent = translate("Collecting a fresh diagnostic snapshot…");
    try {
      const id = report_id_of(await run_cli_json("doctor", "--report"));
      this.sent = true;
      set_button_busy(this.button, false, "Sent", "Sending…");
      this.button.disabled = true;
      this.sent_line(id);
    } catch (error) {
      set_button_busy(this.button, false, "Send diagnostics", "Sending…");
      this.status.replaceChildren(dismissible_error(error_text(error)));
    } finally {
      this.host.run_again.disabled = this.host.running();
    }
  }
}
