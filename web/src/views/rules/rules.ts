// The Rules page: the user's custom routing rules, removing one, adding pasted rule lines one
// at a time, and testing where a destination would go. The command-line program owns the rules;
// the page reloads itself after every successful change.

import { run_cli_command, run_cli_json } from "../../model/cli";
import { el, icon, spinner } from "../../widgets/dom";
import { error_text } from "../../model/errors";
import { set_focus_key } from "../../widgets/focus";
import { translate } from "../../texts/i18n";
import { as_list, as_text, is_object, type JsonObject } from "../../bridge/json_scan";
import { is_key } from "../../widgets/keys";
import { current_focus_key, reload_keeping_focus, restore_page_focus } from "../../widgets/page_focus";
import { register_page, type PageContext } from "../../widgets/pages";
import { rule_box } from "../../widgets/rule_box";
import { dismissible_error, set_button_busy } from "../../widgets/widgets";

export const RULE_WAIT = ["--wait", "45s"] as const;

export interface RoutingRule {
  index: number;
  match: string;
  action: string;
}

export interface RoutingState {
  apply_state: string;
  rules: RoutingRule[];
}

export function read_routing_state(data: unknown): RoutingState {
  const record: JsonObject = is_object(data) ? data : {};
  const rules = as_list(record.rules)
    .filter(is_object)
    .map((rule) => ({
      index: typeof rule.index === "number" ? rule.index : Number(rule.index),
      match: as_text(rule.match),
      action: as_text(rule.action),
    }))
    .filter((rule) => Number.isInteger(rule.index));
  return { apply_state: as_text(record.apply_state), rules };
}

/** The rule lines of a pasted text: one a line, trimmed, blank ones dropped. */
export function rule_lines(text: string): string[] {
  return text
    .split("\n")
    .map((line) => line.trim())
    .filter((line) => line.length > 0);
}

export interface AddOutcome {
  /** The failed line and every line after it, joined by line feeds; empty when all were added. */
  remaining: string;
  failed_line: string;
  error: unknown;
  /** How many lines the program took before the failure. */
  added: number;
}

/** Adds the lines in order, each after the previous one; stops at the first failure. */
export async function add_rule_lines(text: string, add: (line: string) => Promise<unknown>): Promise<AddOutcome | null> {
  const lines = rule_lines(text);
  for (let i = 0; i < lines.length; i++) {
    try {
      await add(lines[i]!);
    } catch (error) {
      return { remaining: lines.slice(i).join("\n"), failed_line: lines[i]!, error, added: i };
    }
  }
  return null;
}

const RUNTIME_NOTES: Readonly<Record<string, string>> = {
  "not-running": "applies after connect",
  "manual-proxy": "automatic capture off; manual proxy only",
  "captive-sign-in": "automatic capture paused for Wi-Fi sign-in",
};

/** The result line and the reason caption of a destination test. */
export function test_result_texts(data: unknown): { line: string; reason: string } {
  const r: JsonObject = is_object(data) ? data : {};
  const matched_by = as_text(r.matched_by);
  const described =
    matched_by === "user-rule"
      ? translate("rule {index} ({match})", { index: r.rule_index === undefined || r.rule_index === null ? "" : String(r.rule_index), match: as_text(r.match) })
      : matched_by;
  const runtime = as_text(r.runtime);
  const note = Object.prototype.hasOwnProperty.call(RUNTIME_NOTES, runtime) ? ` · ${translate(RUNTIME_NOTES[runtime]!)}` : "";
  const line = `→ ${described} → ${as_text(r.action)}${note}`;
  let reason = translate("Reason: {reason}", { reason: as_text(r.reason) || matched_by });
  const policy = as_text(r.smart_policy) || (typeof r.smart_policy === "number" ? String(r.smart_policy) : "");
  if (policy) {
    reason += ` · ${policy}`;
    const revision = r.smart_policy_revision;
    if (revision !== undefined && revision !== null && revision !== "") reason += ` r${String(revision)}`;
  }
  return { line, reason };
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

/** One removal at a time on the page, whichever drawing of the list its button belongs to. */
interface Removal {
  running: boolean;
  /** The remove buttons of the list shown, each with the idle state it returns to. */
  buttons: Array<() => void>;
  disable_all(): void;
}

/** The policy's state and the rule list: drawn with the page, and again in place after a partial add. */
function draw_rule_list(page: PageContext, state: RoutingState, removal: Removal): DocumentFragment {
  const part = document.createDocumentFragment();
  if (state.apply_state === "pending") {
    part.appendChild(
      el("p", { cls: "caption pad", text: "Settings are saved and still applying; current traffic stays on the previous policy." }),
    );
  } else if (state.apply_state === "fail_closed" || state.apply_state === "unavailable") {
    part.appendChild(
      el("div", { cls: "error", text: "The saved routing policy is not active. Run Diagnostics before relying on these rules." }),
    );
  }

  // One removal at a time; every remove button is disabled while it runs.
  const list = el("div", { cls: "list rules-list" });
  const remove_buttons: HTMLButtonElement[] = [];
  removal.buttons = [];
  removal.disable_all = () => {
    for (const b of remove_buttons) b.disabled = true;
  };
  const idle_remove = (button: HTMLButtonElement, index: number): void => {
    button.disabled = false;
    button.classList.remove("pending");
    button.setAttribute("aria-busy", "false");
    button.replaceChildren(icon("close", 12));
    const label = translate("Remove rule {index}", { index });
    button.setAttribute("aria-label", label);
    button.title = label;
  };
  state.rules.forEach((rule, position) => {
    const slot = el("div", { cls: "rule-error" });
    const remove = set_focus_key(el("button", { cls: "x" }), remove_button_key(position));
    idle_remove(remove, rule.index);
    remove.disabled = removal.running;
    remove_buttons.push(remove);
    removal.buttons.push(() => idle_remove(remove, rule.index));
    remove.addEventListener("click", () => {
      if (removal.running) return;
      removal.running = true;
      // Where the focus goes once this row is gone: the button of the row that takes its place,
      // else the one before it, else the box for new rules.
      const remaining = state.rules.length - 1;
      const focus_after =
        position < remaining ? remove_button_key(position) : remaining > 0 ? remove_button_key(position - 1) : "rules:add-text";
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
    });
    list.appendChild(
      el("div", {
        cls: "listrow rule",
        children: [
          el("span", { cls: "caption idx", data: String(rule.index) }),
          el("span", { cls: "mono grow", children: match_parts(rule.match) }),
          el("span", { cls: `tag act-${rule.action}`, data: rule.action }),
          remove,
        ],
      }),
    );
    list.appendChild(slot);
  });
  if (state.rules.length === 0) list.appendChild(el("p", { cls: "caption pad", text: "No custom rules yet." }));
  part.appendChild(list);
  return part;
}

function draw_rules(page: PageContext, state: RoutingState): void {
  const { body } = page;
  body.replaceChildren();
  body.appendChild(
    el("p", {
      cls: "caption",
      text: "Rules apply in every routing mode. Workspace traffic stays private; unmatched private and LAN traffic goes direct.",
    }),
  );
  const removal: Removal = { running: false, buttons: [], disable_all: () => {} };
  const first_list = draw_rule_list(page, state, removal);
  let list_nodes = [...first_list.childNodes];
  body.appendChild(first_list);
  const redraw_list = (next: RoutingState): void => {
    const fresh = draw_rule_list(page, next, removal);
    const nodes = [...fresh.childNodes];
    list_nodes[0]!.before(fresh);
    for (const node of list_nodes) node.remove();
    list_nodes = nodes;
  };

  // Adding pasted lines.
  const area = rule_box();
  const add_error = el("div", { cls: "add-error" });
  let adding = false;
  const add = set_focus_key(
    el("button", {
      cls: "primary",
      text: "Add",
      on_click: () => {
        if (adding) return;
        adding = true;
        const focus_after = current_focus_key() ?? "rules:add";
        set_button_busy(add, true, "Add", "Adding…");
        add_error.replaceChildren();
        void add_rule_lines(area.value, (line) => run_cli_command(["routing", "rule", "add", line, ...RULE_WAIT])).then(
          (failure) => {
            adding = false;
            set_button_busy(add, false, "Add", "Adding…");
            if (!failure) {
              area.value = "";
              reload_keeping_focus(page.reload, focus_after);
              return;
            }
            area.value = failure.remaining;
            add_error.replaceChildren(dismissible_error(`${failure.failed_line}\n${error_text(failure.error)}`));
            area.focus({ preventScroll: true });
            // The lines before the failed one were added: the list shows what the program holds
            // now, while the unsent lines, the error and the focus stay where they are. A list
            // that cannot be read again stays as it was.
            if (failure.added > 0) {
              run_cli_json("routing").then(
                (envelope) => {
                  if (list_nodes[0]!.isConnected) redraw_list(read_routing_state(envelope.data));
                },
                () => {},
              );
            }
          },
        );
      },
    }),
    "rules:add",
  );
  body.appendChild(el("div", { cls: "addbox", children: [area, el("div", { cls: "row", children: [add] }), add_error] }));

  // Testing a destination.
  const field = set_focus_key(
    el("input", {
      cls: "mono grow",
      attrs: { type: "text", spellcheck: "false", autocomplete: "off", placeholder: "github.com", "aria-label": translate("Test a destination") },
    }),
    "rules:test-field",
  );
  const result = el("div", { cls: "test-result", attrs: { "aria-live": "polite" } });
  let testing = false;
  const run_test = (): void => {
    const destination = field.value.trim();
    if (!destination || testing) return;
    testing = true;
    set_button_busy(test, true, "Test", "Testing…");
    run_cli_json("routing", "test", destination, ...RULE_WAIT).then(
      (envelope) => {
        const texts = test_result_texts(envelope.data);
        result.replaceChildren(el("div", { cls: "result", data: texts.line }), el("div", { cls: "caption", data: texts.reason }));
      },
      (error) => result.replaceChildren(dismissible_error(error_text(error))),
    ).finally(() => {
      testing = false;
      set_button_busy(test, false, "Test", "Testing…");
    });
  };
  const test = set_focus_key(el("button", { cls: "secondary", text: "Test", on_click: run_test }), "rules:test");
  field.addEventListener("keydown", (event) => {
    if (is_key(event, "Enter")) {
      event.preventDefault();
      run_test();
    }
  });
  body.appendChild(
    el("div", {
      cls: "testbox",
      children: [el("div", { cls: "label", text: "Test a destination" }), el("div", { cls: "row", children: [field, test] }), result],
    }),
  );
  restore_page_focus(body);
}

export async function build_rules_page(page: PageContext): Promise<void> {
  const envelope = await run_cli_json("routing");
  draw_rules(page, read_routing_state(envelope.data));
}

register_page("rules", build_rules_page);
