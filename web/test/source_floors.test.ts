// The folders of src/ stand on one another like the floors of a house: a module imports modules
// of its own folder or of a lower floor, never of one above it, so a lower floor cannot come to
// depend on what stands on it. The views share one floor, each in a folder of its own: a view
// takes what the floors below offer and nothing of another view, so no page breaks a neighbour;
// only the top floor, start-up, knows the views.

import { describe, expect, it } from "vitest";
import { source_graph, type Graph } from "./source_tree";

// Bottom to top.
const FLOORS = ["bridge", "texts", "model", "widgets", "flows", "views", "app"] as const;
const VIEWS = "views";

/** A module's floor and its folder on that floor (a view's own folder on the views' floor). */
interface Place {
  floor: number;
  folder: string;
}

function place_of(module: string): Place | null {
  const [top = "", second, ...deeper] = module.split("/");
  const floor = (FLOORS as readonly string[]).indexOf(top);
  if (floor < 0 || second === undefined) return null;
  if (top === VIEWS) return deeper.length > 0 ? { floor, folder: `${top}/${second}` } : null;
  return { floor, folder: top };
}

/** Every module without a floor and every import that points to a higher floor or into another view. */
function floor_breaks(graph: Graph): string[] {
  const breaks: string[] = [];
  for (const [module, targets] of graph) {
    const from = place_of(module);
    if (!from) {
      breaks.push(`${module}: outside the floors`);
      continue;
    }
    for (const target of targets) {
      const to = place_of(target);
      if (!to) breaks.push(`${module} imports ${target}: outside the floors`);
      else if (to.floor > from.floor) breaks.push(`${module} (${FLOORS[from.floor]}) imports ${target} (${FLOORS[to.floor]}): a higher floor`);
      else if (to.floor === from.floor && to.folder !== from.folder) breaks.push(`${module} imports ${target}: another view`);
    }
  }
  return breaks;
}

describe("the floors of src", () => {
  it.each([
    { name: "imports of lower floors", edges: { "views/home/home": ["model/state", "widgets/dom"], "model/state": ["bridge/json_scan"] }, breaks: [] },
    { name: "imports of the own folder", edges: { "model/state": ["model/status"], "views/ports/ports": ["views/ports/editor"] }, breaks: [] },
    { name: "the top floor starting the views", edges: { "app/main": ["views/rules/rules", "views/home/home"] }, breaks: [] },
    { name: "a view in a folder below its own", edges: { "views/ports/ports": ["views/ports/editor/fields"] }, breaks: [] },
    {
      name: "a planted upward import",
      edges: { "model/state": ["widgets/dom"] },
      breaks: ["model/state (model) imports widgets/dom (widgets): a higher floor"],
    },
    {
      name: "a shared flow reaching into a view",
      edges: { "flows/captive": ["views/rules/rules"] },
      breaks: ["flows/captive (flows) imports views/rules/rules (views): a higher floor"],
    },
    {
      name: "a view reaching into another view",
      edges: { "views/settings/settings": ["views/signin/signin", "views/settings/update_row"] },
      breaks: ["views/settings/settings imports views/signin/signin: another view"],
    },
    {
      name: "modules outside the floors",
      edges: { helpers: [], "views/loose": [], "util/x": [], "model/a": ["lib/b"] },
      breaks: ["helpers: outside the floors", "views/loose: outside the floors", "util/x: outside the floors", "model/a imports lib/b: outside the floors"],
    },
  ])("judges $name", ({ edges, breaks }) => {
    expect(floor_breaks(new Map(Object.entries(edges)))).toEqual(breaks);
  });

  it("has every import of src pointing down, or within its own folder", () => {
    const graph = source_graph();
    expect(graph.size).toBeGreaterThan(40);
    expect(floor_breaks(graph)).toEqual([]);
  });
});
