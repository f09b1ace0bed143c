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
  return result;
}
