// Records every argument vector the web UI hands to `run_cli` and `run_elevated` in the tests,
// and merges them into test-output/cli-vectors.json, so the shell's allow-list contract test can
// check each one. Every test file that uses the fake bridge adds its own vectors when it ends.

import { existsSync, rmSync, mkdirSync, readFileSync, readdirSync, renameSync, rmdirSync, writeFileSync, mkdtempSync } from "node:fs";
import { basename, dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

export type VectorKind = "run_cli" | "run_elevated";

// A path, not a URL object: under jsdom the global URL is the DOM's, which node:url refuses.
export const OUTPUT_DIR = join(dirname(fileURLToPath(import.meta.url)), "..", "test-output");
export const VECTORS_FILE = join(OUTPUT_DIR, "cli-vectors.json");
const PARTS_DIR = join(OUTPUT_DIR, "cli-vectors.parts");
const LOCK_DIR = join(OUTPUT_DIR, "cli-vectors.lock");

const recorded: Record<VectorKind, Map<string, string[]>> = { run_cli: new Map(), run_elevated: new Map() };

export function record_vector(kind: VectorKind, args: unknown): void {
  if (!Array.isArray(args) || !args.every((a) => typeof a === "string")) return;
  recorded[kind].set(JSON.stringify(args), [...args]);
}

export function recorded_vectors(kind: VectorKind): string[][] {
  return [...recorded[kind].values()];
}

function sorted(vectors: Iterable<string[]>): string[][] {
  const byKey = new Map<string, string[]>();
  for (const v of vectors) byKey.set(JSON.stringify(v), v);
  return [...byKey.entries()].sort(([a], [b]) => (a < b ? -1 : a > b ? 1 : 0)).map(([, v]) => v);
}

function with_lock(body: () => void): void {
  const deadline = Date.now() + 10_000;
  for (;;) {
    try {
      mkdirSync(LOCK_DIR);
      break;
    } catch {
      if (Date.now() > deadline) throw new Error("cli-vectors lock stays taken");
      Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, 20);
    }
  }
  try {
    body();
  } finally {
    rmdirSync(LOCK_DIR);
  }
}

function write_atomically(path: string, text: string): void {
  const dir = mkdtempSync(join(OUTPUT_DIR, ".tmp-"));
  const tmp = join(dir, basename(path));
  writeFileSync(tmp, text);
  renameSync(tmp, path);
  rmdirSync(dir);
}

/** One vector a line, so a change in the dump reads as a change of lines. */
function format(merged: Record<VectorKind, string[][]>): string {
  const list = (vectors: string[][]): string =>
    vectors.length ? `[\n${vectors.map((v) => `    ${JSON.stringify(v)}`).join(",\n")}\n  ]` : "[]";
  return `{\n  "run_cli": ${list(merged.run_cli)},\n  "run_elevated": ${list(merged.run_elevated)}\n}\n`;
}

/** Writes this file's vectors as its part and rebuilds the merged file from all parts. */
export function flush_vectors(test_file: string): void {
  const part_file = join(PARTS_DIR, `${basename(test_file)}.json`);
  const empty = recorded.run_cli.size === 0 && recorded.run_elevated.size === 0;
  if (empty && !existsSync(part_file)) return;
  mkdirSync(PARTS_DIR, { recursive: true });
  const part = {
    run_cli: sorted(recorded.run_cli.values()),
    run_elevated: sorted(recorded.run_elevated.values()),
  };
  with_lock(() => {
    if (empty) rmSync(part_file, { force: true });
    else write_atomically(part_file, JSON.stringify(part));
    const all: Record<VectorKind, string[][]> = { run_cli: [], run_elevated: [] };
    for (const name of readdirSync(PARTS_DIR)) {
      if (!name.endsWith(".json")) continue;
      const data = JSON.parse(readFileSync(join(PARTS_DIR, name), "utf8")) as Record<VectorKind, string[][]>;
      all.run_cli.push(...data.run_cli);
      all.run_elevated.push(...data.run_elevated);
    }
    const merged = { run_cli: sorted(all.run_cli), run_elevated: sorted(all.run_elevated) };
    write_atomically(VECTORS_FILE, format(merged));
  });
}
