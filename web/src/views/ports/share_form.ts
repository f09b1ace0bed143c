// The form parts the port editor and the limits share: a field with its caption and hint, the
// field's own error line, and the options of a drop-down.

import { translate } from "../../texts/i18n";
import { el } from "../../widgets/dom";
import { clear_field_error, show_field_error } from "../../widgets/field_check";
import type { FieldProblem } from "./share_fields";

let next_label_id = 0;

// The field is named by its caption and hint only, so an error shown in the label later is read
// as its description, not as part of its name.
export function field_label(text: string, control: HTMLElement, hint?: string): HTMLLabelElement {
  const caption = el("span", { cls: "caption", text, attrs: { id: `share-field-${++next_label_id}` } });
  const label = el("label", { cls: "field", children: [caption] });
  label.appendChild(control);
  const names = [caption.id];
  if (hint) {
    const hint_node = el("span", { cls: "caption field-hint", data: hint, attrs: { id: `share-field-${++next_label_id}` } });
    label.appendChild(hint_node);
    names.push(hint_node.id);
  }
  control.setAttribute("aria-labelledby", names.join(" "));
  return label;
}

/** Shows the field's problem under it, in the page's words; none clears it. */
export function mark_field(field: HTMLInputElement | HTMLSelectElement, problem: FieldProblem | null): void {
  if (!problem) {
    clear_field_error(field);
    return;
  }
  const label = field.closest("label");
  show_field_error(field, () => translate(problem.text, problem.values), label?.lastElementChild ?? field);
}

export function option(value: string, text: string, translated = true): HTMLOptionElement {
  const node = translated ? el("option", { text }) : el("option", { data: text });
  node.value = value;
  return node;
}
