// The box for new rules: pasted rule lines (or a domain, IP or CIDR) sent one at a time with
// Add. All of them taken, the page reloads; a failure keeps the failed line and the ones after
// it in the box, with the program's error under it.

import { run_cli_command } from "../../model/cli";
import { error_text } from "../../model/errors";
import { el } from "../../widgets/dom";
import { set_focus_key } from "../../widgets/focus";
import { current_focus_key, reload_keeping_focus } from "../../widgets/page_focus";
import type { PageContext } from "../../widgets/pages";
import { rule_box } from "../../widgets/rule_box";
import { dismissible_error, set_button_busy } from "../../widgets/widgets";
import { add_rule_lines, RULE_WAIT } from "./routing_rules";

/**
 * The add box; `show_added` lists what the program holds once some lines before a failed one
 * were taken.
 */
export function add_box(page: PageContext, show_added: () => void): HTMLElement {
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
        void add_rule_lines(area.value, (line) => run_cli_command(["routing", "rule", "add", line, ...RULE_WAIT])).then((failure) => {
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
          // now, while the unsent lines, the error and the focus stay where they are.
          if (failure.added > 0) show_added();
        });
      },
    }),
    "rules:add",
  );
  return el("div", { cls: "addbox", children: [area, el("div", { cls: "row", children: [add] }), add_error] });
}
