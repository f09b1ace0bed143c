// The feedback form: a short free text sent through the shell, which feeds it to the
// command-line program on standard input. The Diagnostics page draws the same form linked to
// the report it has just sent.

import { begin_activity, log_activity_done, scrub_error_text } from "../../model/activity";
import { invoke } from "../../bridge/bridge";
import { cli_error_from_output, type CliEnvelope } from "../../model/cli";
import { el } from "../../widgets/dom";
import { error_text } from "../../model/errors";
import { set_focus_key } from "../../widgets/focus";
import { translate } from "../../texts/i18n";
import { as_text, is_object } from "../../bridge/json_scan";
import { register_page, type PageContext } from "../../widgets/pages";
import { dismissible_error, set_button_busy } from "../../widgets/widgets";

export const FEEDBACK_MAX_BYTES = 4096;

const utf8 = new TextEncoder();

// A half of a surrogate pair without its other half (a paste cut in the middle of an emoji).
const LONE_SURROGATE = /[\uD800-\uDBFF](?![\uDC00-\uDFFF])|(?<![\uD800-\uDBFF])[\uDC00-\uDFFF]/g;

/**
 * The text as it is counted and sent: trimmed, each lone surrogate replaced by U+FFFD, as the
 * UTF-8 count already reads it. Sent as it is, a lone surrogate makes the shell refuse the call.
 */
export function feedback_content(text: string): string {
  return text.trim().replace(LONE_SURROGATE, "\uFFFD");
}

/** What the limit counts: the UTF-8 bytes of the text without white space around it. */
export function feedback_bytes(text: string): number {
  return utf8.encode(feedback_content(text)).length;
}

export function feedback_sendable(text: string): boolean {
  const bytes = feedback_bytes(text);
  return bytes > 0 && bytes <= FEEDBACK_MAX_BYTES;
}

const LABEL = "CLI feedback";

export async function submit_feedback_text(text: string, report_id: string): Promise<CliEnvelope> {
  const activity = begin_activity(LABEL);
  let answer: unknown;
  try {
    answer = await invoke("submit_feedback", { content: feedback_content(text), diagnosticReportId: report_id });
  } catch (error) {
    activity.failed();
    log_activity_done(`${LABEL} error ${scrub_error_text(error)}`);
    throw error;
  }
  const record = is_object(answer) ? answer : {};
  const code = typeof record.code === "number" ? record.code : null;
  const stdout = as_text(record.stdout);
  if (code !== 0) {
    const error = cli_error_from_output(stdout, as_text(record.stderr), code);
    activity.failed();
    log_activity_done(`${LABEL} error exit=${code ?? "none"} reason=${error.reason || "none"} ${scrub_error_text(error)}`);
    throw error;
  }
  activity.done();
  const parsed: unknown = JSON.parse(stdout);
  return (is_object(parsed) ? parsed : {}) as CliEnvelope;
}

function draw_sent(body: HTMLElement, foot: HTMLElement, feedback_id: string): void {
  body.replaceChildren(
    el("div", { cls: "label", text: "Feedback sent" }),
    el("p", {
      cls: "caption",
      text: "Thank you. Halvoran keeps only your newest 100 messages, and this one expires automatically after 90 days.",
    }),
    el("p", { cls: "caption mono feedback-id", data: feedback_id }),
  );
  const another = set_focus_key(
    el("button", { cls: "primary", text: "Send another", on_click: () => draw_feedback_form(body, foot, "") }),
    "feedback:another",
  );
  foot.replaceChildren(another);
  another.focus({ preventScroll: true });
}

export function draw_feedback_form(body: HTMLElement, foot: HTMLElement, report_id: string): void {
  const caption = report_id
    ? translate(
        "Only the text you enter is added. It will be linked to diagnostic report {id}, which you already chose to send and which keeps its original 14-day expiry. No new diagnostics, logs, files, environment variables, or command history are attached. Do not include passwords, tokens, private keys, or personal information.",
        { id: report_id },
      )
    : translate(
        "Only the text you enter is sent. Halvoran does not attach diagnostics, logs, files, your current directory, environment variables, or command history. Do not include passwords, tokens, private keys, or personal information.",
      );
  const area = set_focus_key(
    el("textarea", {
      cls: "feedback-input feedback-text",
      label: "Feedback",
      attrs: { rows: "9", placeholder: translate("What should Halvoran improve?") },
    }),
    "feedback:text",
  );
  area.removeAttribute("title");
  const counter = el("div", { cls: "caption feedback-count", attrs: { "aria-live": "polite" } });
  const slot = el("div", { cls: "feedback-error" });
  let sending = false;
  const send = set_focus_key(
    el("button", {
      cls: "primary",
      text: "Send feedback",
      on_click: () => {
        if (sending || send.disabled || !feedback_sendable(area.value)) return;
        sending = true;
        set_button_busy(send, true, "Send feedback", "Sending…");
        slot.replaceChildren();
        submit_feedback_text(area.value, report_id).then(
          (envelope) => {
            const data = is_object(envelope.data) ? envelope.data : {};
            draw_sent(body, foot, as_text(data.feedback_id));
          },
          (error) => {
            sending = false;
            set_button_busy(send, false, "Send feedback", "Sending…");
            refresh();
            slot.replaceChildren(dismissible_error(error_text(error)));
          },
        );
      },
    }),
    "feedback:send",
  );
  const refresh = (): void => {
    const bytes = feedback_bytes(area.value);
    counter.textContent = translate("{bytes} of 4096 bytes", { bytes });
    counter.classList.toggle("error-text", bytes > FEEDBACK_MAX_BYTES);
    if (!sending) send.disabled = bytes === 0 || bytes > FEEDBACK_MAX_BYTES;
  };
  area.addEventListener("input", refresh);
  refresh();
  body.replaceChildren(el("p", { cls: "caption", data: caption }), area, counter, slot);
  foot.replaceChildren(send);
  area.focus({ preventScroll: true });
}

export function build_feedback_page(page: PageContext): void {
  draw_feedback_form(page.body, page.foot, "");
}

register_page("feedback", build_feedback_page);
