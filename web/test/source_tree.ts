// The web UI's modules as the tests of its structure read them: each .ts file below src/, named
// by its path there without the extension ("model/state"), with the modules it imports, each
// resolved from the importing module's own folder.

import { readdirSync, readFileSync } from "node:fs";
import { dirname, join, posix } from "node:path";
import { fileURLToPath } from "node:url";

export const SRC_DIR = join(dirname(fileURLToPath(import.meta.url)), "..", "src");

// `import … from "./x"`, `export … from "../y/x"` (also spread over several lines) and `import "./x"`.
const LOCAL_IMPORT = /^\s*(?:(?:import|export)\b[^;]*?\bfrom\s*|import\s*)"(\.\.?\/[^"]+)"/gm;

export type Graph = Map<string, string[]>;

/** The local specifiers a source imports, as written. */
export function local_imports(source: string): string[] {
  return [...source.matchAll(LOCAL_IMPORT)].map((match) => match[1] ?? "");
}

/** The module that `specifier` names when `from` imports it. */
export function resolve_import(from: string, specifier: string): string {
  return posix.normalize(posix.join(posix.dirname(from), specifier)).replace(/\.[jt]s$/, "");
}

function module_files(folder: string): string[] {
  const found: string[] = [];
  for (const entry of readdirSync(join(SRC_DIR, folder), { withFileTypes: true })) {
    const path = folder ? `${folder}/${entry.name}` : entry.name;
    if (entry.isDirectory()) found.push(...module_files(path));
    else if (entry.name.endsWith(".ts")) found.push(path);
  }
  return found;
}

/** Every module of src/ with the modules it imports (style sheets left out). */
export function source_graph(): Graph {
  const graph: Graph = new Map();
  for (const file of module_files("").sort()) {
    const module = file.replace(/\.ts$/, "");
    const targets = local_imports(readFileSync(join(SRC_DIR, file), "utf8"))
      .filter((specifier) => !specifier.endsWith(".css"))
      .map((specifier) => resolve_import(module, specifier));
    graph.set(module, targets);
  }
  return graph;
}
