// Views redraw by replacing their elements, which would drop the keyboard focus on the body
// every time. A control that carries a stable focus key gets the focus back after a redraw when
// the control that had it was replaced by one with the same key.

const FOCUS_KEY_ATTRIBUTE = "data-focus-key";

export function set_focus_key<T extends HTMLElement>(element: T, key: string): T {
  element.setAttribute(FOCUS_KEY_ATTRIBUTE, key);
  return element;
}

function focused_key(): { element: HTMLElement; key: string } | null {
  const active = document.activeElement;
  if (!(active instanceof HTMLElement) || active === document.body) return null;
  const keyed = active.closest<HTMLElement>(`[${FOCUS_KEY_ATTRIBUTE}]`);
  const key = keyed?.getAttribute(FOCUS_KEY_ATTRIBUTE);
  return keyed && key ? { element: keyed, key } : null;
}

function find_by_key(key: string): HTMLElement | null {
  for (const candidate of document.querySelectorAll<HTMLElement>(`[${FOCUS_KEY_ATTRIBUTE}]`)) {
    if (candidate.getAttribute(FOCUS_KEY_ATTRIBUTE) === key) return candidate;
  }
  return null;
}

// Runs `redraw` and returns what it returned. The focus moves only when the focused control
// left the document: a redraw that kept it, or moved the focus on purpose, is left alone.
export function keep_focus<T>(redraw: () => T): T {
  const before = focused_key();
  const result = redraw();
  if (before && !before.element.isConnected) {
    const active = document.activeElement;
    const focus_moved_on_purpose = active instanceof HTMLElement && active !== document.body;
    const replacement = find_by_key(before.key);
    if (!focus_moved_on_purpose && replacement && !replacement.hasAttribute("disabled")) {
      replacement.focus({ preventScroll: true });
    }
  }
  offer_focus();
  return result;
}

// ---- busy actions ------------------------------------------------------------------------------
// A control that is disabled while its action runs drops the keyboard focus to the page body,
// and the browser never gives it back. The action notes the focused control before it disables
// anything and returns the focus once it is over: to the same control, to the control that took
// its key in a redraw, or to the next place the action names when that control is gone.

export interface FocusNote {
  element: HTMLElement;
  key: string | null;
}

/** Whether nothing usable has the focus: the body, a disabled or detached control, a hidden panel. */
export function focus_is_lost(): boolean {
  const active = document.activeElement;
  if (!(active instanceof HTMLElement) || active === document.body) return true;
  if (!active.isConnected || active.closest("[inert]")) return true;
  return (active as HTMLButtonElement).disabled === true;
}

function usable(node: HTMLElement | null | undefined): node is HTMLElement {
  return !!node && node.isConnected && !node.hidden && !(node as HTMLButtonElement).disabled && !node.closest("[inert]");
}

function usable_by_key(key: string): HTMLElement | null {
  for (const candidate of document.querySelectorAll<HTMLElement>(`[${FOCUS_KEY_ATTRIBUTE}]`)) {
    if (candidate.getAttribute(FOCUS_KEY_ATTRIBUTE) === key && usable(candidate)) return candidate;
  }
  return null;
}

/** The control that has the focus now, or none when the focus is on the body. */
export function note_focus(): FocusNote | null {
  const active = document.activeElement;
  if (!(active instanceof HTMLElement) || active === document.body) return null;
  return { element: active, key: active.closest<HTMLElement>(`[${FOCUS_KEY_ATTRIBUTE}]`)?.getAttribute(FOCUS_KEY_ATTRIBUTE) ?? null };
}

// Keys whose controls take the focus once they are drawn and usable, the first found first: set
// by an action whose control is not usable yet when it ends (a page drawn again after a change).
let awaited_keys: string[] = [];

/**
 * Gives the focus back after a busy action, unless the user has put it somewhere meanwhile:
 * to the noted control, else to the control with its key, else to the first control found with
 * one of the `next` keys. When none is usable yet, the first of them to be drawn usable takes it
 * (see `offer_focus`).
 */
export function return_focus(note: FocusNote | null, ...next: string[]): void {
  if (!note || !focus_is_lost()) return;
  if (usable(note.element)) {
    note.element.focus({ preventScroll: true });
    return;
  }
  const keys = [...(note.key ? [note.key] : []), ...next];
  for (const key of keys) {
    const found = usable_by_key(key);
    if (found) {
      found.focus({ preventScroll: true });
      return;
    }
  }
  awaited_keys = keys;
}

/** Called where controls become usable: a control the last action is waiting for takes the focus. */
export function offer_focus(): void {
  if (awaited_keys.length === 0) return;
  if (!focus_is_lost()) {
    awaited_keys = [];
    return;
  }
  for (const key of awaited_keys) {
    const found = usable_by_key(key);
    if (found) {
      awaited_keys = [];
      found.focus({ preventScroll: true });
      return;
    }
  }
}

/** Forgets a focus an action is waiting for (the user went to another view). */
export function forget_awaited_focus(): void {
  awaited_keys = [];
}
