// The enhanced network test: a page of its own in place of the results, which asks first, runs
// the program's deeper check for a few minutes with its phases in a live log, and then sends
// the results with a fresh diagnostic snapshot.

import { run_cli_json } from "../../model/cli";
import { error_text } from "../../model/errors";
import { translate } from "../../texts/i18n";
import { el } from "../../widgets/dom";
import { note_focus, return_focus, set_focus_key } from "../../widgets/focus";
import type { PageContext } from "../../widgets/pages";
import { confirm_dialog, dismissible_error } from "../../widgets/widgets";
import { report_id_of } from "./snapshot";

export const ENHANCED_PHASE_EVERY_MS = 8_000;
export const ENHANCED_PHASES = [
  "Preparing the network check…",
  "Checking network connectivity…",
  "Checking connection stability…",
  "Finishing the diagnostic…",
] as const;

const ENHANCED_NOTICE =
  "Halvoran will run short-lived synthetic network checks and a numeric route trace to at most two Halvoran endpoint networks for about 1–3 minutes. The live tunnel is not switched. The test is capped to a few megabytes and does not inspect browsing traffic or personal files. When it finishes, Halvoran automatically sends a bounded diagnostic summary together with a fresh standard diagnostic snapshot so support can correlate client and service behavior. The upload includes test success or failure, delivery and timing aggregates, app and connection state, bounded recent Halvoran logs, exact public route-hop and Halvoran endpoint IP addresses, and per-hop timings. Private and carrier-NAT hops are sent only as categories; reverse DNS names are not collected. Browsing hostnames, account email, personal files, and packet contents are not sent. Reports are deleted automatically after 14 days.";

/** The phase texts the enhanced test's log shows after `elapsed_ms`. */
export function enhanced_phases_at(elapsed_ms: number): string[] {
  const reached = Math.min(ENHANCED_PHASES.length, 1 + Math.floor(Math.max(0, elapsed_ms) / ENHANCED_PHASE_EVERY_MS));
  return ENHANCED_PHASES.slice(0, reached).map((phase) => translate(phase));
}

/** A list of one row: a label over its caption. */
function one_row(label: string, caption: HTMLElement): HTMLElement {
  return el("div", {
    cls: "list",
    children: [
      el("div", {
        cls: "listrow",
        children: [el("div", { cls: "grow", children: [el("div", { cls: "label", text: label }), caption] })],
      }),
    ],
  });
}

/** Sends the finished test's results; the page then says they were sent, or why not. */
async function send_results(page: PageContext, slot: HTMLElement, caption: HTMLElement): Promise<void> {
  caption.textContent = translate("Finishing the diagnostic…");
  try {
    const id = report_id_of(await run_cli_json("doctor", "--report"));
    page.body.replaceChildren(
      one_row(
        "Enhanced diagnostics complete",
        el("div", { cls: "caption", text: "Results were sent automatically · reference {id}", values: { id } }),
      ),
    );
    page.foot.replaceChildren();
  } catch (error) {
    slot.replaceChildren();
    caption.replaceChildren(
      dismissible_error(translate("Diagnostics completed, but results could not be sent automatically: {error}", { error: error_text(error) })),
    );
  }
}

async function run_enhanced(page: PageContext, start: HTMLButtonElement, slot: HTMLElement, caption: HTMLElement): Promise<void> {
  if (start.disabled) return;
  const yes = await confirm_dialog("Run enhanced network test?", ENHANCED_NOTICE, "Start enhanced test", "Cancel");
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
    await send_results(page, slot, caption);
  } catch (error) {
    slot.replaceChildren(dismissible_error(error_text(error)));
    caption.replaceChildren();
  } finally {
    clearInterval(timer);
    start.disabled = false;
    return_focus(had_focus);
  }
}

/** Puts the enhanced test's page in place of the Diagnostics results. */
export function open_enhanced(page: PageContext): void {
  const { body, foot } = page;
  const slot = el("div", { cls: "enhanced-progress" });
  const caption = el("div", { cls: "caption enhanced-caption", attrs: { "aria-live": "polite" } });
  body.replaceChildren(
    one_row(
      "Enhanced network diagnostics",
      el("div", {
        cls: "caption",
        text: "Runs a deeper network and route check for about 1–3 minutes. It does not change your current connection, uses only a few megabytes, and does not read browsing traffic or personal files.",
      }),
    ),
    slot,
    caption,
  );
  const start: HTMLButtonElement = set_focus_key(
    el("button", { cls: "primary", text: "Start enhanced test", on_click: () => void run_enhanced(page, start, slot, caption) }),
    "diag:enhanced-start",
  );
  foot.replaceChildren(el("span", { cls: "spacer" }), start);
  start.focus({ preventScroll: true });
}
