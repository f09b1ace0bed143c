// The Rules page: the user's custom routing rules, removing one, adding pasted rule lines one
// at a time, and testing where a destination would go. The command-line program owns the rules;
// the page reloads itself after every successful change.

import { run_cli_json } from "../../model/cli";
import { el } from "../../widgets/dom";
import { restore_page_focus } from "../../widgets/page_focus";
import { register_page, type PageContext } from "../../widgets/pages";
import { add_box } from "./add_box";
import { draw_rule_list, type Removal } from "./rule_list";
import { read_routing_state, type RoutingState } from "./routing_rules";
import { test_box } from "./test_box";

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
  // A list that cannot be read again stays as it was.
  const show_added = (): void => {
    run_cli_json("routing").then(
      (envelope) => {
        if (list_nodes[0]!.isConnected) redraw_list(read_routing_state(envelope.data));
      },
      () => {},
    );
  };
  body.append(add_box(page, show_added), test_box());
  restore_page_focus(body);
}

export async function build_rules_page(page: PageContext): Promise<void> {
  const envelope = await run_cli_json("routing");
  draw_rules(page, read_routing_state(envelope.data));
}

register_page("rules", build_rules_page);
