// The sign-in page: an e-mail address, then the six-digit code the service mails. The
// command-line program does every exchange; this page only gathers the address and the code.

import { run_cli_command, run_cli_json } from "../../model/cli";
import { el } from "../../widgets/dom";
import { CliError, error_text } from "../../model/errors";
import { clear_field_error, show_field_error } from "../../widgets/field_check";
import { note_focus, return_focus, set_focus_key } from "../../widgets/focus";
import { translate } from "../../texts/i18n";
import { as_text, is_object } from "../../bridge/json_scan";
import { is_key } from "../../widgets/keys";
import { registration_url } from "../../widgets/links";
import { CODE_LENGTH, sign_in_code_ready } from "../../model/mailed_code";
import type { PageContext } from "../../widgets/pages";
import { dismissible_error, set_button_busy } from "../../widgets/widgets";

export const RESEND_COUNTDOWN_SECS = 60;

export function resend_label(seconds: number): string {
  return seconds > 0 ? translate("Resend code ({seconds} s)", { seconds }) : translate("Resend code");
}

function registration_link(text: string): HTMLAnchorElement {
  const link = el("a", {
    cls: "link",
    text,
    attrs: { href: registration_url(), target: "_blank", rel: "noopener noreferrer" },
  });
  return link;
}

interface SignInPage {
  page: PageContext;
  container: HTMLElement;
  remembered: string;
  timer: ReturnType<typeof setInterval> | undefined;
}

function stop_timer(state: SignInPage): void {
  if (state.timer !== undefined) clearInterval(state.timer);
  state.timer = undefined;
}

function check_address(field: HTMLInputElement): string | null {
  const address = field.value.trim();
  field.value = address;
  // The field's own rule judges the address; the page says what is wrong, in its language.
  if (!address || !field.checkValidity()) {
    const message = address ? "Enter a valid email address, such as name@example.com." : "Enter your email and we'll send you a 6-digit code.";
    show_field_error(field, () => translate(message), field.closest(".row") ?? field);
    field.focus();
    return null;
  }
  clear_field_error(field);
  return address;
}

/** The address step's controls, shared by its actions. */
interface EmailStep {
  state: SignInPage;
  field: HTMLInputElement;
  send: HTMLButtonElement;
  have_code: HTMLButtonElement;
  slot: HTMLElement;
}

function set_email_busy(step: EmailStep, on: boolean): void {
  step.field.disabled = on;
  step.have_code.disabled = on;
  set_button_busy(step.send, on, "Send code", "Sending…");
}

async function send_code(step: EmailStep): Promise<void> {
  const { state, field, send, slot } = step;
  if (send.disabled) return;
  const address = check_address(field);
  if (address === null) return;
  // Sent with Enter from the field, the field itself is disabled too: the focus goes back to it.
  const had_focus = note_focus();
  set_email_busy(step, true);
  slot.replaceChildren();
  try {
    await run_cli_command(["login", "--email", address, "--send-code", "--json"]);
    draw_code_step(state, address, "sent");
  } catch (failure) {
    set_email_busy(step, false);
    slot.replaceChildren(dismissible_error(error_text(failure)));
    return_focus(had_focus);
  }
}

/** The note that this device remembers the account, with the way to forget it. */
function remembered_line(step: EmailStep): HTMLElement {
  const { state, field, send, slot } = step;
  const forget = set_focus_key(el("button", { cls: "link", text: "Forget" }), "login:forget");
  const line = el("div", { cls: "row caption remembered", children: [el("span", { text: "Account remembered on this device" }), forget] });
  forget.addEventListener("click", async () => {
    if (forget.disabled || send.disabled) return;
    set_button_busy(forget, true, "Forget", "Forgetting…");
    try {
      await run_cli_command(["remembered-account", "forget"]);
      state.remembered = "";
      field.value = "";
      line.remove();
      field.focus();
    } catch (failure) {
      set_button_busy(forget, false, "Forget", "Forgetting…");
      slot.replaceChildren(dismissible_error(error_text(failure)));
    }
  });
  return line;
}

function email_field(prefill: string): HTMLInputElement {
  const field = el("input", {
    attrs: { type: "email", autocomplete: "email", placeholder: "name@example.com", "aria-labelledby": "signin-email-help", required: "" },
  });
  set_focus_key(field, "login:email");
  field.value = prefill;
  return field;
}

function draw_email_step(state: SignInPage, prefill: string, from_memory: boolean): void {
  stop_timer(state);
  const field = email_field(prefill);
  const send = set_focus_key(el("button", { cls: "primary", text: "Send code" }), "login:send");
  const have_code = set_focus_key(el("button", { cls: "link", text: "I already have a code" }), "login:have-code");
  const step: EmailStep = { state, field, send, have_code, slot: el("div", { cls: "error-slot" }) };
  send.addEventListener("click", () => send_code(step));
  field.addEventListener("keydown", (event) => {
    if (is_key(event, "Enter")) {
      event.preventDefault();
      send.click();
    }
  });
  have_code.addEventListener("click", () => {
    const address = check_address(field);
    if (address !== null) draw_code_step(state, address, "entered");
  });

  const children: HTMLElement[] = [
    el("div", { cls: "caption", children: [document.createTextNode(translate("New here? ")), registration_link(translate("Create account on Web"))] }),
    el("div", { cls: "caption", text: "Enter your email and we'll send you a 6-digit code.", attrs: { id: "signin-email-help" } }),
    el("div", { cls: "row", children: [field, send] }),
    el("div", { cls: "row", children: [have_code] }),
  ];
  if (from_memory && prefill) children.push(remembered_line(step));
  children.push(step.slot);
  state.container.replaceChildren(...children);
  field.focus();
}

/** The code step's controls, shared by its actions. */
interface CodeStep {
  state: SignInPage;
  email: string;
  field: HTMLInputElement;
  slot: HTMLElement;
  resend: HTMLButtonElement;
  /** Seconds left before the code can be sent again. */
  seconds: number;
}

function show_resend(step: CodeStep): void {
  const { resend, seconds } = step;
  resend.classList.remove("pending");
  resend.removeAttribute("aria-busy");
  resend.textContent = resend_label(seconds);
  resend.disabled = seconds > 0;
}

function tick(step: CodeStep): void {
  const { state } = step;
  if (!step.resend.isConnected || !state.container.isConnected) {
    stop_timer(state);
    return;
  }
  step.seconds = Math.max(0, step.seconds - 1);
  show_resend(step);
  if (step.seconds === 0) stop_timer(state);
}

function start_countdown(step: CodeStep): void {
  stop_timer(step.state);
  step.seconds = RESEND_COUNTDOWN_SECS;
  show_resend(step);
  step.state.timer = setInterval(() => tick(step), 1_000);
}

// No account for the address: the way on is the registration on the Web.
function registration_box(): HTMLElement {
  return el("div", {
    cls: "error",
    attrs: { role: "alert" },
    children: [
      document.createTextNode(`${translate("No Halvoran account was found for this email. Finish registration on the Web, then return here to sign in.")} `),
      registration_link(translate("Open registration")),
    ],
  });
}

function show_sign_in_failure(step: CodeStep, failure: unknown): void {
  const { field, slot } = step;
  const reason = failure instanceof CliError ? failure.reason : "";
  if (reason === "registration-required" || reason === "invite-required") {
    slot.replaceChildren(registration_box());
  } else if (reason === "login-code-rejected") {
    slot.appendChild(dismissible_error(translate("That code didn't match — check the email and try again.")));
    field.focus();
  } else {
    slot.appendChild(dismissible_error(error_text(failure)));
  }
}

async function submit_code(step: CodeStep, submit: HTMLButtonElement): Promise<void> {
  const { state, email, field, slot } = step;
  if (submit.disabled) return;
  const code = field.value.trim();
  if (!sign_in_code_ready(code)) return;
  const had_focus = note_focus();
  submit.disabled = true;
  slot.replaceChildren();
  try {
    await run_cli_json("login", "--email", email, "--code", code);
    stop_timer(state);
    state.page.close();
  } catch (failure) {
    submit.disabled = false;
    show_sign_in_failure(step, failure);
    return_focus(had_focus);
  }
}

async function resend_code(step: CodeStep): Promise<void> {
  const { email, field, slot, resend } = step;
  if (resend.disabled) return;
  const had_focus = note_focus();
  resend.disabled = true;
  set_button_busy(resend, true, "Resend code", "Sending…");
  slot.replaceChildren();
  try {
    await run_cli_command(["login", "--email", email, "--send-code", "--json"]);
    field.value = "";
    field.focus();
    start_countdown(step);
  } catch (failure) {
    step.seconds = 0;
    show_resend(step);
    slot.replaceChildren(dismissible_error(error_text(failure)));
    return_focus(had_focus);
  }
}

function code_field(): HTMLInputElement {
  const field = el("input", {
    cls: "codein mono",
    attrs: {
      type: "text",
      inputmode: "numeric",
      autocomplete: "one-time-code",
      pattern: "[0-9]{6}",
      maxlength: String(CODE_LENGTH),
      placeholder: "······",
      "aria-label": translate("6-digit code"),
    },
  });
  set_focus_key(field, "login:code");
  return field;
}

function draw_code_step(state: SignInPage, email: string, form: "sent" | "entered"): void {
  stop_timer(state);
  const message =
    form === "sent"
      ? translate("We sent a 6-digit code to {email} (give it a minute; check spam too).", { email })
      : translate("Enter the latest 6-digit code from your email for {email}.", { email });
  const change = set_focus_key(el("button", { cls: "link", text: "Change email" }), "login:change-email");
  change.addEventListener("click", () => draw_email_step(state, email, false));
  const field = code_field();
  const submit = set_focus_key(el("button", { cls: "primary", text: "Sign in" }), "login:submit");
  const slot = el("div", { cls: "error-slot" });
  const resend = set_focus_key(el("button", { cls: "link resend" }), "login:resend");
  const step: CodeStep = { state, email, field, slot, resend, seconds: 0 };

  submit.addEventListener("click", () => submit_code(step, submit));
  field.addEventListener("keydown", (event) => {
    if (is_key(event, "Enter")) {
      event.preventDefault();
      submit.click();
    }
  });
  resend.addEventListener("click", () => resend_code(step));

  state.container.replaceChildren(
    el("div", { cls: "row caption code-for", children: [el("span", { cls: "grow", data: message }), change] }),
    el("div", { cls: "row", children: [field, submit] }),
    resend,
    slot,
    el("div", { cls: "caption keynote", text: "Keys are generated on this device. Your private key never leaves it." }),
  );
  if (form === "sent") start_countdown(step);
  else show_resend(step);
  field.focus();
}

export async function build_sign_in(page: PageContext): Promise<void> {
  let remembered = "";
  try {
    const envelope = await run_cli_json("remembered-account");
    remembered = is_object(envelope.data) ? as_text(envelope.data.email) : "";
  } catch {
    remembered = "";
  }
  const container = el("div", { cls: "signin-page" });
  const state: SignInPage = { page, container, remembered, timer: undefined };
  page.body.replaceChildren(container);
  draw_email_step(state, remembered, remembered !== "");
}
