// Views redraw by replacing their elements, which would drop the keyboard focus on the body
// every time. A control that carries a stable focus key gets the focus back after a redraw when
// the control that had it was replaced by one with the same key.

const FOCUS_KEY_ATTRIBUTE = "data-focus-key";

export function set_focus_key<T extends HTMLElement>(element: T, key: string): T {
  track_focus();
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
  /** How many times a control outside the dialogs had taken the focus when this one had it. */
  epoch?: number;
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

/** The control that has the focus now, or none when the focus is on the body. */
export function note_focus(): FocusNote | null {
  const active = document.activeElement;
  if (!(active instanceof HTMLElement) || active === document.body) return null;
  return { element: active, key: active.closest<HTMLElement>(`[${FOCUS_KEY_ATTRIBUTE}]`)?.getAttribute(FOCUS_KEY_ATTRIBUTE) ?? null, epoch };
}

// What a busy action waits to give the focus back to: the noted control itself, else the first
// of these keys whose control is drawn. A control that is there but not usable yet (disabled
// while its action runs) is waited for; a key whose control is gone gives way to the next.
let awaited: { element: HTMLElement | null; keys: string[] } | null = null;

function keyed(key: string): HTMLElement[] {
  return [...document.querySelectorAll<HTMLElement>(`[${FOCUS_KEY_ATTRIBUTE}]`)].filter(
    (candidate) => candidate.getAttribute(FOCUS_KEY_ATTRIBUTE) === key && !candidate.hidden,
  );
}

/** Focuses what is awaited if it is usable; true when the wait is over (focused or given up). */
function try_awaited(): boolean {
  if (!awaited) return true;
  const { element, keys } = awaited;
  if (element?.isConnected && !element.hidden) {
    if (!usable(element)) return false;
    element.focus({ preventScroll: true });
    return true;
  }
  for (const key of keys) {
    const found = keyed(key);
    const ready = found.find(usable);
    if (ready) {
      ready.focus({ preventScroll: true });
      return true;
    }
    if (found.length > 0) return false;
  }
  return false;
}

/**
 * Gives the focus back after a busy action or a dialog, unless the user has put it somewhere
 * meanwhile: to the noted control, else to the control with its key, else to the first control
 * found with one of the `next` keys. One that is drawn but not usable yet, or not drawn yet,
 * takes the focus once it is (see `offer_focus`).
 */
export function return_focus(note: FocusNote | null, ...next: string[]): void {
  if (!note || !focus_is_lost()) return;
  // Another control had the focus after this one: the user moved on (or a later action gave it
  // elsewhere), and an action that ends late must not take it back.
  if (note.epoch !== undefined && note.epoch !== epoch) return;
  awaited = { element: note.element, keys: [...(note.key ? [note.key] : []), ...next] };
  if (try_awaited()) end_wait();
  else watch_for_awaited();
}

/** Called where controls become usable: a control the last action is waiting for takes the focus. */
export function offer_focus(): void {
  if (!awaited) return;
  if (!focus_is_lost() || try_awaited()) end_wait();
}

// Whatever makes the awaited control usable (a redraw, a button enabled again by its action)
// changes the document: each change offers the focus, so no caller has to remember to.
let watcher: MutationObserver | null = null;

function watch_for_awaited(): void {
  if (watcher || typeof MutationObserver === "undefined") return;
  watcher = new MutationObserver(() => offer_focus());
  watcher.observe(document.documentElement, {
    subtree: true,
    childList: true,
    attributes: true,
    attributeFilter: ["disabled", "hidden", "inert"],
  });
}

function end_wait(): void {
  awaited = null;
  watcher?.disconnect();
  watcher = null;
}

/** Forgets a focus an action is waiting for (the user went to another view). */
export function forget_awaited_focus(): void {
  end_wait();
}

// ---- the control a dialog belongs to ----------------------------------------------------------
// A dialog often opens after the control that asked for it went busy and dropped the focus (the
// main button, disabled while its run learns that administrator rights are needed). The last
// control outside any dialog that had the focus is the one the dialog gives it back to.

let anchor: FocusNote | null = null;
let epoch = 0;

function outside_dialogs(node: HTMLElement): boolean {
  return !node.closest(".overlay") && !node.classList.contains("clipboard-buffer");
}

function on_focus_in(event: FocusEvent): void {
  const target = event.target;
  if (!(target instanceof HTMLElement) || target === document.body || !outside_dialogs(target)) return;
  if (anchor?.element !== target) epoch++;
  anchor = { element: target, key: target.closest<HTMLElement>(`[${FOCUS_KEY_ATTRIBUTE}]`)?.getAttribute(FOCUS_KEY_ATTRIBUTE) ?? null, epoch };
}

// The page has one document; a test environment may hand the module a fresh one per test file.
let tracked: Document | null = null;

function track_focus(): void {
  if (typeof document === "undefined" || tracked === document) return;
  tracked = document;
  anchor = null;
  end_wait();
  document.addEventListener("focusin", on_focus_in, true);
}

track_focus();

/**
 * The control a dialog opened now belongs to: the focused one, or, when the focus is lost, the
 * last control outside the dialogs that had it.
 */
export function dialog_opener(): FocusNote | null {
  track_focus();
  if (!focus_is_lost()) return note_focus();
  return anchor;
}
