// "Test a destination": where the program would send a domain or address (Enter in the field
// or the Test button), with the rule or policy that decides it.

import { run_cli_json } from "../../model/cli";
import { error_text } from "../../model/errors";
import { translate } from "../../texts/i18n";
import { el } from "../../widgets/dom";
import { set_focus_key } from "../../widgets/focus";
import { is_key } from "../../widgets/keys";
import { dismissible_error, set_button_busy } from "../../widgets/widgets";
import { RULE_WAIT, test_result_texts } from "./routing_rules";

export function test_box(): HTMLElement {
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
    run_cli_json("routing", "test", destination, ...RULE_WAIT)
      .then(
        (envelope) => {
          const texts = test_result_texts(envelope.data);
          result.replaceChildren(el("div", { cls: "result", data: texts.line }), el("div", { cls: "caption", data: texts.reason }));
        },
        (error) => result.replaceChildren(dismissible_error(error_text(error))),
      )
      .finally(() => {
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
  return el("div", {
    cls: "testbox",
    children: [el("div", { cls: "label", text: "Test a destination" }), el("div", { cls: "row", children: [field, test] }), result],
  });
}
