// The box of the Rules page where the user pastes or types new rule lines. What draws the page
// again from outside it (the notice of settings changed from the command line) asks first
// whether the box holds typed lines, which drawing the page again would lose.

import { el } from "./dom";
import { set_focus_key } from "./focus";
import { translate } from "../texts/i18n";

const PROMPT = "Paste Clash/Surge lines as-is (multi-line OK), or type a domain / IP / CIDR";

// The box of the page drawn last; a page that is gone counts as an empty box.
let shown_rule_box: HTMLTextAreaElement | null = null;

/** Makes the box for new rule lines: from now on it is the one `rule_box_empty` looks at. */
export function rule_box(): HTMLTextAreaElement {
  const area = set_focus_key(
    el("textarea", {
      cls: "mono",
      attrs: { rows: "3", spellcheck: "false", placeholder: translate(PROMPT), "aria-label": translate(PROMPT) },
    }),
    "rules:add-text",
  );
  shown_rule_box = area;
  return area;
}

/** Whether the Rules page holds no typed rule lines, so drawing it again loses nothing. */
export function rule_box_empty(): boolean {
  return !shown_rule_box?.isConnected || shown_rule_box.value.trim() === "";
}
