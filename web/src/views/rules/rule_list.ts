// The rule list of the Rules page: the policy's state when it is not simply applied, then one
// row a rule (its number, its match, its action and a remove button) with a slot under it for
// the removal's error. One removal runs at a time on the page, whichever drawing of the list its
// button belongs to; the page reloads once the program has removed the rule.

import { run_cli_command } from "../../model/cli";
import { error_text } from "../../model/errors";
import { translate } from "../../texts/i18n";
import { append, el, icon, spinner } from "../../widgets/dom";
import { set_focus_key } from "../../widgets/focus";
import { reload_keeping_focus } from "../../widgets/page_focus";
import type { PageContext } from "../../widgets/pages";
import { dismissible_error } from "../../widgets/widgets";
import { RULE_WAIT, type RoutingRule, type RoutingState } from "./routing_rules";

/** One removal at a time on the page, whichever drawing of the list its button belongs to. */
export interface Removal {
  running: boolean;
  /** The remove buttons of the list shown, each with the idle state it returns to. */
  buttons: Array<() => void>;
  disable_all(): void;
}

// A rule match wraps after its commas ("DOMAIN-SUFFIX," / "example.com"), never at the hyphen
// of its type; a part longer than the row breaks anywhere.
function match_parts(match: string): HTMLElement[] {
  return (match.match(/[^,]*(,|$)/g) ?? [match]).filter((part) => part !== "").map((part) => el("span", { cls: "keep", data: part }));
}

// Remove buttons are known by their row's place in the list, not by the rule's number: a removal
// numbers the rules after it anew, and the focus stays at the place the removed row had.
function remove_button_key(position: number): string {
  return `rules:remove:${position + 1}`;
}

function policy_note(apply_state: string): HTMLElement | null {
  if (apply_state === "pending") {
    return el("p", { cls: "caption pad", text: "Settings are saved and still applying; current traffic stays on the previous policy." });
  }
  if (apply_state === "fail_closed" || apply_state === "unavailable") {
    return el("div", { cls: "error", text: "The saved routing policy is not active. Run Diagnostics before relying on these rules." });
  }
  return null;
}

function idle_remove(button: HTMLButtonElement, index: number): void {
  button.disabled = false;
  button.classList.remove("pending");
  button.setAttribute("aria-busy", "false");
  button.replaceChildren(icon("close", 12));
  const label = translate("Remove rule {index}", { index });
  button.setAttribute("aria-label", label);
  button.title = label;
}

/** One rule's remove button and the slot for its error. */
interface RemoveControl {
  page: PageContext;
  rule: RoutingRule;
  /** The row's place in the list, and how many rows the list has. */
  position: number;
  count: number;
  remove: HTMLButtonElement;
  slot: HTMLElement;
}

function remove_rule(control: RemoveControl, removal: Removal): void {
  const { page, rule, position, count, remove, slot } = control;
  if (removal.running) return;
  removal.running = true;
  // Where the focus goes once this row is gone: the button of the row that takes its place,
  // else the one before it, else the box for new rules.
  const remaining = count - 1;
  const focus_after = position < remaining ? remove_button_key(position) : remaining > 0 ? remove_button_key(position - 1) : "rules:add-text";
  removal.disable_all();
  remove.classList.add("pending");
  remove.setAttribute("aria-busy", "true");
  const busy_label = translate("Removing rule {index}…", { index: rule.index });
  remove.setAttribute("aria-label", busy_label);
  remove.title = busy_label;
  remove.replaceChildren(spinner());
  slot.replaceChildren();
  run_cli_command(["routing", "rule", "rm", String(rule.index), ...RULE_WAIT]).then(
    () => reload_keeping_focus(page.reload, focus_after),
    (error) => {
      removal.running = false;
      for (const idle of removal.buttons) idle();
      slot.replaceChildren(dismissible_error(error_text(error)));
      remove.focus({ preventScroll: true });
    },
  );
}

function rule_row(control: RemoveControl): HTMLElement {
  const { rule, remove } = control;
  return el("div", {
    cls: "listrow rule",
    children: [
      el("span", { cls: "caption idx", data: String(rule.index) }),
      el("span", { cls: "mono grow", children: match_parts(rule.match) }),
      el("span", { cls: `tag act-${rule.action}`, data: rule.action }),
      remove,
    ],
  });
}

/** The policy's state and the rule list: drawn with the page, and again in place after a partial add. */
export function draw_rule_list(page: PageContext, state: RoutingState, removal: Removal): DocumentFragment {
  const part = document.createDocumentFragment();
  append(part, policy_note(state.apply_state));
  // One removal at a time; every remove button is disabled while it runs.
  const list = el("div", { cls: "list rules-list" });
  const remove_buttons: HTMLButtonElement[] = [];
  removal.buttons = [];
  removal.disable_all = () => {
    for (const b of remove_buttons) b.disabled = true;
  };
  state.rules.forEach((rule, position) => {
    const slot = el("div", { cls: "rule-error" });
    const remove = set_focus_key(el("button", { cls: "x" }), remove_button_key(position));
    idle_remove(remove, rule.index);
    remove.disabled = removal.running;
    remove_buttons.push(remove);
    removal.buttons.push(() => idle_remove(remove, rule.index));
    const control: RemoveControl = { page, rule, position, count: state.rules.length, remove, slot };
    remove.addEventListener("click", () => remove_rule(control, removal));
    list.append(rule_row(control), slot);
  });
  if (state.rules.length === 0) list.appendChild(el("p", { cls: "caption pad", text: "No custom rules yet." }));
  part.appendChild(list);
  return part;
}
