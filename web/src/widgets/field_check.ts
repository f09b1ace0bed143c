// A field that the page refuses says why in the page's own words, under the field, instead of
// the engine's validation bubble: the bubble speaks the system's language, not the one chosen
// in Settings, and vanishes on the next key. The message stays until the field is changed.

import { el, set_text } from "./dom";

type Field = HTMLInputElement | HTMLSelectElement | HTMLTextAreaElement;

const shown = new WeakMap<Field, { message: HTMLElement; stop: AbortController }>();
let next_id = 0;

/** Shows `text` as the field's error, after `after` (the field itself unless given). */
export function show_field_error(field: Field, text: () => string, after: Element = field): void {
  let entry = shown.get(field);
  if (!entry || !entry.message.isConnected) {
    if (entry) clear_field_error(field);
    const message = el("div", { cls: "caption error-text field-error", attrs: { role: "alert", id: `field-error-${++next_id}` } });
    const stop = new AbortController();
    entry = { message, stop };
    shown.set(field, entry);
    after.after(message);
    for (const type of ["input", "change"]) field.addEventListener(type, () => clear_field_error(field), { signal: stop.signal });
  }
  set_text(entry.message, text);
  field.setAttribute("aria-invalid", "true");
  field.setAttribute("aria-describedby", entry.message.id);
}

/** Takes the field's error away, if it shows one. */
export function clear_field_error(field: Field): void {
  const entry = shown.get(field);
  if (!entry) return;
  shown.delete(field);
  entry.stop.abort();
  entry.message.remove();
  field.removeAttribute("aria-invalid");
  if (field.getAttribute("aria-describedby") === entry.message.id) field.removeAttribute("aria-describedby");
}
