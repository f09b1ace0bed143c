// Widgets shared by every view: dialogs, switches, busy buttons, closable errors, skeleton rows
// and the clipboard. Every text they show is looked up in the text table.

import { el, icon, set_content, set_text, spinner } from "./dom";
import { UiError } from "../model/errors";
import { dialog_opener, note_focus, offer_focus, return_focus, type FocusNote } from "./focus";
import { translate, type Values } from "../texts/i18n";
import { is_key } from "./keys";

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

// Open dialogs, the newest last. Only the topmost one answers keys, so an Enter meant for a
// dialog opened on top of another never confirms the one underneath.
const open_dialogs: HTMLElement[] = [];

function is_topmost(overlay: HTMLElement): boolean {
  return open_dialogs[open_dialogs.length - 1] === overlay;
}

/** Keeps Tab and Shift+Tab among the dialog's own controls. */
function trap_tab(modal: HTMLElement, event: KeyboardEvent): void {
  const focusable = [...modal.querySelectorAll<HTMLElement>("button, input, textarea, select, a[href]")].filter(
    (node) => !(node as HTMLButtonElement).disabled,
  );
  if (focusable.length === 0) return;
  const first = focusable[0]!;
  const last = focusable[focusable.length - 1]!;
  const active = document.activeElement;
  const inside = active instanceof HTMLElement && modal.contains(active);
  if (event.shiftKey && (active === first || !inside)) {
    event.preventDefault();
    last.focus();
  } else if (!event.shiftKey && (active === last || !inside)) {
    event.preventDefault();
    first.focus();
  }
}

/**
 * Shows a dialog and listens to keys ahead of the page's own shortcuts while it is the topmost
 * one. The returned function closes it and gives the focus back to the control it belongs to:
 * at once when that control is usable, else as soon as it is again (a button that is busy while
 * its action runs), or to the control that took its key in a redraw.
 */
function open_dialog(parts: DialogParts, handler: (event: KeyboardEvent) => void): () => void {
  const { overlay, modal } = parts;
  const opener = dialog_opener();
  const listener = (event: KeyboardEvent): void => {
    if (!is_topmost(overlay)) return;
    if (is_key(event, "Tab")) {
      trap_tab(modal, event);
      return;
    }
    handler(event);
  };
  window.addEventListener("keydown", listener, true);
  open_dialogs.push(overlay);
  document.body.appendChild(overlay);
  return () => {
    window.removeEventListener("keydown", listener, true);
    const at = open_dialogs.indexOf(overlay);
    if (at >= 0) open_dialogs.splice(at, 1);
    overlay.remove();
    const below = open_dialogs.filter((other) => other.isConnected).pop();
    // A dialog opened on top of another gives the focus back inside the one underneath.
    if (below && !(opener && below.contains(opener.element))) return;
    return_focus(opener);
  };
}

/** Whether a key went to one of the dialog's buttons other than `confirm` (Enter then presses that one). */
function on_other_button(event: KeyboardEvent, modal: HTMLElement, confirm: HTMLElement): boolean {
  const target = event.target;
  return target instanceof HTMLButtonElement && target !== confirm && modal.contains(target);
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
      resolve(value);
    };
    if (cancel) actions.appendChild(el("button", { cls: "secondary", text: cancel, on_click: () => answer(false) }));
    const ok = el("button", { cls: danger ? "danger" : "primary", text: confirm, on_click: () => answer(true) });
    actions.appendChild(ok);
    modal.appendChild(actions);
    overlay.addEventListener("click", (event) => {
      if (event.target === overlay && cancel) answer(false);
    });
    release = open_dialog({ overlay, modal, actions }, (event) => {
      if (is_key(event, "Escape") && cancel) {
        event.preventDefault();
        event.stopPropagation();
        answer(false);
      } else if (is_key(event, "Enter")) {
        // Enter on the Cancel button presses Cancel; a danger dialog is never confirmed by Enter,
        // not even by the native activation of its focused confirm button (Space still presses it).
        if (on_other_button(event, modal, ok)) return;
        event.preventDefault();
        event.stopPropagation();
        if (!danger) answer(true);
      }
    });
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
    release = open_dialog({ overlay, modal, actions }, (event) => {
      if (is_key(event, "Escape")) {
        event.preventDefault();
        event.stopPropagation();
        answer(null);
      } else if (is_key(event, "Enter")) {
        if (on_other_button(event, modal, ok)) return;
        event.preventDefault();
        event.stopPropagation();
        if (options.submit_on_enter && !ok.disabled) answer(field.value);
      }
    });
    field.focus();
  });
}

// A busy control that had the keyboard focus: the focus returns to it when it is usable again.
const busy_focus = new WeakMap<HTMLElement, FocusNote>();

function hold_focus_while_busy(button: HTMLButtonElement, busy: boolean): void {
  if (busy) {
    const note = note_focus();
    if (note && button.contains(note.element)) busy_focus.set(button, { ...note, element: button });
    return;
  }
  const note = busy_focus.get(button);
  if (note && !button.disabled) {
    busy_focus.delete(button);
    return_focus(note);
  }
  offer_focus();
}

export function set_switch(button: HTMLButtonElement, on: boolean, busy = false, disabled = false): void {
  button.classList.add("switch");
  button.setAttribute("role", "switch");
  button.setAttribute("aria-checked", on ? "true" : "false");
  button.classList.toggle("on", on);
  button.setAttribute("aria-busy", busy ? "true" : "false");
  if (busy) hold_focus_while_busy(button, true);
  button.disabled = busy || disabled;
  if (!busy) hold_focus_while_busy(button, false);
}

export function set_button_busy(button: HTMLButtonElement, busy: boolean, idle_text: string, busy_text: string, values?: Values): void {
  if (busy) hold_focus_while_busy(button, true);
  button.disabled = busy;
  button.classList.toggle("pending", busy);
  button.setAttribute("aria-busy", busy ? "true" : "false");
  if (busy) set_content(button, () => [spinner(), translate(busy_text)]);
  else {
    set_content(button, () => [translate(idle_text, values)]);
    hold_focus_while_busy(button, false);
  }
}

const FOCUSABLE = "button, a[href], input, select, textarea, summary, [tabindex]";

/**
 * The control that takes the focus when `gone` leaves the page: the one before it in its panel,
 * else the one after it.
 */
function neighbour_of(gone: HTMLElement): HTMLElement | null {
  const scope = gone.closest<HTMLElement>(".pagebody, .homep, .modal") ?? document.body;
  const controls = [...scope.querySelectorAll<HTMLElement>(FOCUSABLE)].filter(
    (node) => !gone.contains(node) && node.tabIndex >= 0 && !node.hidden && !(node as HTMLButtonElement).disabled && !node.closest("[hidden], [inert]"),
  );
  const before = controls.filter((node) => node.compareDocumentPosition(gone) & Node.DOCUMENT_POSITION_FOLLOWING);
  return before[before.length - 1] ?? controls.find((node) => node.compareDocumentPosition(gone) & Node.DOCUMENT_POSITION_PRECEDING) ?? null;
}

/** `text` is a fixed text (looked up), or how to make the text (asked again when the language changes). */
export function dismissible_error(text: string | (() => string)): HTMLDivElement {
  const box = el("div", { cls: "error dismissible-message", attrs: { role: "alert" } });
  const message = typeof text === "string" ? el("span", { cls: "grow", text }) : el("span", { cls: "grow" });
  if (typeof text !== "string") set_text(message, text);
  const close = (): void => {
    // Closed from the keyboard, the box takes the focus with it: it goes to the control beside it.
    const next = box.contains(document.activeElement) ? neighbour_of(box) : null;
    box.remove();
    next?.focus({ preventScroll: true });
  };
  box.append(message, el("button", { cls: "notice-dismiss", text: "×", label: "Close", on_click: close }));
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
