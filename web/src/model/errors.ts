// Turning failures into the text the user sees. The command-line program's failure reasons map
// to fixed texts; anything else shows its own message, marked as a failure in Chinese.

import { translate, current_language } from "../texts/i18n";

/** A failed run of the command-line program. */
export class CliError extends Error {
  override name = "CliError";
  constructor(
    message: string,
    readonly exitCode: number | null,
    readonly reason: string,
    readonly hint: string,
  ) {
    super(message);
  }
}

/** A failure whose message is one of the web UI's own fixed texts (translated when shown). */
export class UiError extends Error {
  override name = "UiError";
}

/**
 * Not a failure: a notice that an outcome is still to come (an action running on in the
 * background, a permission prompt with no answer yet). Shown translated, never with the
 * failure prefix.
 */
export class UiNotice extends Error {
  override name = "UiNotice";
}

export const REASON_TEXTS: Readonly<Record<string, string>> = {
  "registration-required":
    "No Halvoran account was found for this email. Finish registration on the Web, then return here to sign in.",
  "invite-required":
    "No Halvoran account was found for this email. Finish registration on the Web, then return here to sign in.",
  "login-code-rejected": "That code didn't match — check the email and try again.",
  "account-deletion-code-rejected":
    "That deletion code is wrong, expired, or already used — request a fresh code and try again.",
  "elevation-required": "Administrator access is required for this change.",
  "handoff-preflight-unavailable":
    "The update is ready, but Halvoran cannot reach the control plane yet. Your current tunnel is still running; Halvoran will retry before replacing it.",
  "permission-denied": "You don't have permission to make this change.",
};

const FAILURE_PREFIX_ZH = "操作失败：";

export function error_text(failure: unknown): string {
  if (failure instanceof UiNotice) return translate(failure.message);
  if (failure instanceof CliError && Object.prototype.hasOwnProperty.call(REASON_TEXTS, failure.reason)) {
    return translate(REASON_TEXTS[failure.reason]!);
  }
  let text: string;
  if (failure instanceof UiError) text = translate(failure.message);
  else if (failure instanceof Error) text = failure.message;
  else text = String(failure);
  return current_language() === "zh-CN" ? FAILURE_PREFIX_ZH + text : text;
}

/**
 * The failure's text with what the program advises on a line of its own: an error object of
 * the command-line program can carry a hint ("Run: sudo systemctl start halvoran"). Used where
 * the home view shows a failure.
 */
export function error_details(failure: unknown): string {
  const text = error_text(failure);
  if (!(failure instanceof CliError)) return text;
  const hint = failure.hint.trim();
  return hint ? `${text}\n${translate(hint)}` : text;
}
