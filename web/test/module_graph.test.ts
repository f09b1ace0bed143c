// The web UI's modules import one another one way only: a circle of imports makes the order in
// which they are first evaluated decide what a module sees of the others.

import { existsSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";
import { local_imports, resolve_import, source_graph, SRC_DIR, type Graph } from "./source_tree";

/** The first circle found, as the modules along it with the first repeated at the end, or null. */
function find_cycle(graph: Graph): string[] | null {
  const done = new Set<string>();
  const path: string[] = [];
  const visit = (module: string): string[] | null => {
    const at = path.indexOf(module);
    if (at >= 0) return [...path.slice(at), module];
    if (done.has(module)) return null;
    path.push(module);
    for (const target of graph.get(module) ?? []) {
      const cycle = visit(target);
      if (cycle) return cycle;
    }
    path.pop();
    done.add(module);
    return null;
  };
  for (const module of graph.keys()) {
    const cycle = visit(module);
    if (cycle) return cycle;
  }
  return null;
}

describe("the module graph", () => {
  it("reads each form of local import", () => {
    const source = [
      'import { a } from "./one";',
      'import type { B } from "../model/two";',
      "import {\n  c,\n  d,\n} from \"./three\";",
      'export { e } from "../../widgets/four";',
      'import "../styles.css";',
      'import { f } from "other-package";',
    ].join("\n");
    expect(local_imports(source)).toEqual(["./one", "../model/two", "./three", "../../widgets/four", "../styles.css"]);
  });

  it.each([
    { from: "views/home/home", specifier: "./banners", module: "views/home/banners" },
    { from: "views/home/home", specifier: "../../model/state", module: "model/state" },
    { from: "app/main", specifier: "../views/ports/ports.ts", module: "views/ports/ports" },
    { from: "model/state", specifier: "../model/./status", module: "model/status" },
  ])("resolves $specifier from $from", ({ from, specifier, module }) => {
    expect(resolve_import(from, specifier)).toBe(module);
  });

  it.each([
    { name: "a chain", edges: { a: ["b"], b: ["c"], c: [] }, cycle: null },
    { name: "a diamond", edges: { a: ["b", "c"], b: ["d"], c: ["d"], d: [] }, cycle: null },
    { name: "two modules", edges: { a: ["b"], b: ["a"] }, cycle: ["a", "b", "a"] },
    { name: "a longer circle off a chain", edges: { a: ["b"], b: ["c"], c: ["d"], d: ["b"] }, cycle: ["b", "c", "d", "b"] },
  ])("walks $name", ({ edges, cycle }) => {
    expect(find_cycle(new Map(Object.entries(edges)))).toEqual(cycle);
  });

  it("has every local import resolve to a module of src", () => {
    const graph = source_graph();
    expect(graph.get("app/startup")?.length).toBeGreaterThan(0);
    for (const [module, targets] of graph) {
      for (const target of targets) {
        expect(!target.startsWith("..") && existsSync(join(SRC_DIR, `${target}.ts`)), `${module} imports ${target}`).toBe(true);
      }
    }
  });

  it("has no circle among the modules of src", () => {
    expect(find_cycle(source_graph())).toBeNull();
  });
});
