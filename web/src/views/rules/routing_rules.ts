// The user's custom routing rules as the command-line program reports them ("routing"), the
// rule lines of a pasted text and how they are added one at a time, and what a destination test
// says. Pure, but for the adding, which takes the program's run as an argument.

import { as_list, as_text, is_object, type JsonObject } from "../../bridge/json_scan";
import { translate } from "../../texts/i18n";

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
