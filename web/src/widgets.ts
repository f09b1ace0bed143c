// Widgets shared by every view: dialogs, switches, busy buttons, closable errors, skeleton rows
// and the clipboard. Every text they show is looked up in the text table.

import { append, clear, el, icon, spinner } from "./dom";
import { UiError } from "./errors";
import { translate } from "./i18n";

interface DialogParts {
  overlay: HTMLDivElement;
  modal: HTMLDivElement;
  actions: HTMLDivElement;
}

function dialog_frame(title: string, body: string): DialogParts {
  const actions = el("div", { cls: "modal-actions" });
  const modal = el("div", {
    cls: "modal",
    attrs: { role: "dialog", "aria-modal": "true" },
    children: [el("div", { cls: "modal-title", text: title }), el("div", { cls: "modal-body", text: body })],
  });
  const overlay = el("div", { cls: "overlay", children: [modal] });
  return { overlay, modal, actions };
}

/** Listens to keys ahead of the page's own shortcuts while a dialog is open. */
function capture_keys(handler: (event: KeyboardEvent) => void): () => void {
  window.addEventListener("keydown", handler, true);
  return () => window.removeEventListener("keydown", handler, true);
}

export function confirm_dialog(
  title: string,
  body: string,
  confirm: string,
  cancel?: string | null,
  danger = false,
): Promise<boolean> {
  return new Promise((resolve) => {
    const { overlay, modal, actions } = dialog_frame(title, body);
    let release = (): void => {};
    const answer = (value: boolean): void => {
      release();
      overlay.remove();
      resolve(value);
    };
    if (cancel) actions.appendChild(el("button", { cls: "secondary", text: cancel, on_click: () => answer(false) }));
    const ok = el("button", { cls: danger ? "danger" : "primary", text: confirm, on_click: () => answer(true) });
    actions.appendChild(ok);
    modal.appendChild(actions);
    overlay.addEventListener("click", (event) => {
      if (event.target === overlay && cancel) answer(false);
    });
    release = capture_keys((event) => {
      if (event.key === "Escape" && cancel) {
        event.preventDefault();
        event.stopPropagation();
        answer(false);
      } else if (event.key === "Enter" && !danger) {
        event.preventDefault();
        event.stopPropagation();
        answer(true);
      }
    });
    document.body.appendChild(overlay);
    ok.focus();
  });
}

export interface InputDialogOptions {
  title: string;
  body: string;
  placeholder: string;
  confirm: string;
  cancel: string;
  validate: (text: string) => boolean;
  destructive?: boolean;
  initial?: string;
  max_length?: number;
  input_mode?: string;
  autocomplete?: string;
  submit_on_enter?: boolean;
}

export function input_dialog(options: InputDialogOptions): Promise<string | null> {
  return new Promise((resolve) => {
    const destructive = options.destructive ?? true;
    const { overlay, modal, actions } = dialog_frame(options.title, options.body);
    const field = el("input", {
      cls: destructive ? "modal-confirm mono" : "modal-confirm",
      attrs: {
        type: "text",
        spellcheck: "false",
        autocomplete: options.autocomplete ?? "off",
        placeholder: translate(options.placeholder),
      },
    });
    if (options.initial !== undefined) field.value = options.initial;
    if (options.max_length !== undefined) field.maxLength = options.max_length;
    if (options.input_mode) field.setAttribute("inputmode", options.input_mode);
    let release = (): void => {};
    const answer = (value: string | null): void => {
      release();
      overlay.remove();
      resolve(value);
    };
    const ok = el("button", {
      cls: destructive ? "danger" : "primary",
      text: options.confirm,
      on_click: () => {
        if (!ok.disabled) answer(field.value);
      },
    });
    const revalidate = (): void => {
      ok.disabled = !options.validate(field.value);
    };
    field.addEventListener("input", revalidate);
    revalidate();
    actions.append(el("button", { cls: "secondary", text: options.cancel, on_click: () => answer(null) }), ok);
    modal.append(field, actions);
    overlay.addEventListener("click", (event) => {
      if (event.target === overlay) answer(null);
    });
    release = capture_keys((event) => {
      if (event.key === "Escape") {
        event.preventDefault();
        event.stopPropagation();
        answer(null);
      } else if (event.key === "Enter") {
        event.preventDefault();
        event.stopPropagation();
        if (options.submit_on_enter && !ok.disabled) answer(field.value);
      }
    });
    document.body.appendChild(overlay);
    field.focus();
  });
}

export function set_switch(button: HTMLButtonElement, on: boolean, busy = false, disabled = false): void {
  button.classList.add("switch");
  button.setAttribute("role", "switch");
  button.setAttribute("aria-checked", on ? "true" : "false");
  button.classList.toggle("on", on);
  button.setAttribute("aria-busy", busy ? "true" : "false");
  button.disabled = busy || disabled;
}

export function set_button_busy(button: HTMLButtonElement, busy: boolean, idle_text: string, busy_text: string): void {
  button.disabled = busy;
  button.classList.toggle("pending", busy);
  button.setAttribute("aria-busy", busy ? "true" : "false");
  clear(button);
  if (busy) append(button, spinner(), document.createTextNode(translate(busy_text)));
  else button.textContent = translate(idle_text);
}

export function dismissible_error(text: string): HTMLDivElement {
  const box = el("div", { cls: "error dismissible-message", attrs: { role: "alert" } });
  box.append(
    el("span", { cls: "grow", text }),
    el("button", { cls: "notice-dismiss", text: "×", label: "Close", on_click: () => box.remove() }),
  );
  return box;
}

export function skeleton_rows(count = 4): HTMLDivElement {
  const block = el("div", { cls: "skel", attrs: { "aria-hidden": "true" } });
  for (let i = 0; i < count; i++) block.appendChild(el("div", { cls: "skelrow" }));
  return block;
}

export function close_icon_button(on_click: () => void, size = 14): HTMLButtonElement {
  const b = el("button", { cls: "notice-dismiss", label: "Close", on_click });
  b.appendChild(icon("close", size));
  return b;
}

function copy_with_command(text: string): boolean {
  const had_focus = document.activeElement as HTMLElement | null;
  const area = el("textarea", { cls: "clipboard-buffer", attrs: { readonly: "", "aria-hidden": "true", tabindex: "-1" } });
  area.value = text;
  document.body.appendChild(area);
  let copied = false;
  try {
    area.select();
    copied = typeof document.execCommand === "function" && document.execCommand("copy");
  } catch {
    copied = false;
  } finally {
    area.remove();
    had_focus?.focus?.();
  }
  return copied;
}

export async function copy_to_clipboard(text: string): Promise<void> {
  if (copy_with_command(text)) return;
  const clipboard = globalThis.navigator?.clipboard;
  if (clipboard && typeof clipboard.writeText === "function") {
    await clipboard.writeText(text);
    return;
  }
  throw new UiError("Clipboard access is unavailable.");
}
