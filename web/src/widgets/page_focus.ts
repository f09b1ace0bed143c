// A page that reloads after a change is drawn anew from its data, which drops the keyboard focus
// long before the new controls exist. The reload notes the focused control's key first; the
// page gives the focus to the control with that key once it has drawn itself again.

const FOCUS_KEY_ATTRIBUTE = "data-focus-key";

let pending_key: string | null = null;

/** The focus key of the control that has the focus now, if it carries one. */
export function current_focus_key(): string | null {
  const active = document.activeElement;
  if (!(active instanceof HTMLElement) || active === document.body) return null;
  return active.closest<HTMLElement>(`[${FOCUS_KEY_ATTRIBUTE}]`)?.getAttribute(FOCUS_KEY_ATTRIBUTE) ?? null;
}

/**
 * Reloads the page, remembering which control had the focus, or the control `key` names when
 * the focused one will not come back (a removed row's button).
 */
export function reload_keeping_focus(reload: () => void, key: string | null = null): void {
  pending_key = key ?? current_focus_key();
  reload();
}

/** Called by a page once it has drawn: puts the focus back on the remembered control. */
export function restore_page_focus(root: ParentNode, fallback: string | null = null): void {
  const key = pending_key;
  pending_key = null;
  const wanted = key ?? fallback;
  if (!wanted) return;
  for (const candidate of root.querySelectorAll<HTMLElement>(`[${FOCUS_KEY_ATTRIBUTE}]`)) {
    if (candidate.getAttribute(FOCUS_KEY_ATTRIBUTE) !== wanted) continue;
    if (candidate.hasAttribute("disabled")) return;
    candidate.focus({ preventScroll: true });
    return;
  }
}
