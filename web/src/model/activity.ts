// The activity log: a short, scrubbed record of what the web UI did, kept in memory for the
// Diagnostics page and mirrored line by line to the shell log. Mirroring never waits and never
// fails the caller.

import { invoke } from "../bridge/bridge";

export type ActivityPhase = "start" | "done" | "failed";

export interface ActivityEntry {
  sequence: number;
  at: string;
  action: string;
  phase: ActivityPhase;
  elapsedMs?: number;
}

export const MAX_ACTIVITY_ENTRIES = 60;
export const MAX_ACTION_CHARS = 96;
export const MAX_ERROR_CHARS = 256;

let entries: ActivityEntry[] = [];
let next_sequence = 1;

function cut(text: string, max: number): string {
  const chars = Array.from(text);
  return chars.length <= max ? text : chars.slice(0, max).join("");
}

const EMAIL = /[A-Za-z0-9._%+-]+@[A-Za-z0-9-]+(?:\.[A-Za-z0-9-]+)*\.[A-Za-z]{2,}/g;
const POSIX_HOME = /\/(?:Users|home)\/[^/\s"'<>]+/gi;
const WINDOWS_HOME = /[A-Za-z]:\\Users\\[^\\\s"'<>]+/gi;
const URL = /https?:\/\/[^\s"'<>]*/gi;
const CONTROL = /[\u0000-\u001f\u007f]/g;

function redact_people(text: string): string {
  return text
    .replace(EMAIL, "<redacted-email>")
    .replace(POSIX_HOME, "<user-home>")
    .replace(WINDOWS_HOME, "<user-home>");
}

export function scrub_action(action: string): string {
  return cut(redact_people(action.replace(/[\r\n\t]/g, " ")), MAX_ACTION_CHARS);
}

const KIND_NAME = /^[A-Za-z][A-Za-z0-9]{0,31}$/;

/** One line for any thrown value: addresses, e-mail addresses and home folders taken out. */
export function scrub_error_text(error: unknown): string {
  let name = "Error";
  let message: string;
  if (error instanceof Error) {
    if (KIND_NAME.test(error.name)) name = error.name;
    message = error.message || "no message";
  } else if (typeof error === "string") {
    message = error || "empty rejection";
  } else {
    message = "non-Error rejection";
  }
  const text = redact_people(`${name}: ${message}`.replace(URL, "<redacted-url>"))
    .replace(CONTROL, " ")
    .replace(/\s+/g, " ");
  return cut(text, MAX_ERROR_CHARS);
}

function pad4(n: number): string {
  return String(n).padStart(4, "0");
}

/** The shell's limit for one activity line (it refuses longer ones, control characters and "@"). */
export const ACTIVITY_LINE_MAX_BYTES = 160;

const utf8 = new TextEncoder();

function utf8_bytes(text: string): number {
  return utf8.encode(text).length;
}

/** The longest start of `text` that fits in `max` UTF-8 bytes, never splitting a character. */
export function cut_utf8(text: string, max: number): string {
  let used = 0;
  let out = "";
  for (const char of text) {
    const size = utf8_bytes(char);
    if (used + size > max) break;
    used += size;
    out += char;
  }
  return out;
}

/**
 * The line mirrored to the shell for one entry. The shell drops a line it refuses, so the action
 * is made to fit: control characters become spaces, "@" becomes "(at)", and the action is cut on
 * a character boundary so that the number, the phase and the time always stay.
 */
export function activity_shell_line(sequence: number, action: string, phase: ActivityPhase, elapsed_ms?: number): string {
  const head = `#${pad4(sequence)} `;
  const tail = ` ${phase}${elapsed_ms === undefined ? "" : ` ${elapsed_ms}ms`}`;
  const clean = action.replace(CONTROL, " ").replace(/@/g, "(at)");
  return head + cut_utf8(clean, ACTIVITY_LINE_MAX_BYTES - utf8_bytes(head) - utf8_bytes(tail)) + tail;
}

export function log_activity(action: string, phase: ActivityPhase, elapsed_ms?: number): void {
  const entry: ActivityEntry = {
    sequence: next_sequence++,
    at: new Date().toISOString(),
    action: scrub_action(action),
    phase,
  };
  if (elapsed_ms !== undefined) entry.elapsedMs = Math.max(0, Math.round(elapsed_ms));
  entries.push(entry);
  if (entries.length > MAX_ACTIVITY_ENTRIES) entries = entries.slice(-MAX_ACTIVITY_ENTRIES);
  const line = activity_shell_line(entry.sequence, entry.action, phase, entry.elapsedMs);
  try {
    invoke("record_client_activity", { entry: line }).catch(() => {});
  } catch {
    // The activity line is a courtesy to the shell log; the UI goes on without it.
  }
}

export function log_activity_done(action: string): void {
  log_activity(action, "done");
}

export interface Activity {
  done(): void;
  failed(error?: unknown): void;
}

export function begin_activity(label: string): Activity {
  const action = scrub_action(label);
  const started = Date.now();
  let ended = false;
  log_activity(action, "start");
  return {
    done() {
      if (ended) return;
      ended = true;
      log_activity(action, "done", Date.now() - started);
    },
    failed(error?: unknown) {
      if (ended) return;
      ended = true;
      const text = error === undefined ? action : `${action} error ${scrub_error_text(error)}`;
      log_activity(text, "failed", Date.now() - started);
    },
  };
}

export function activity_entries(): readonly ActivityEntry[] {
  return entries;
}

export function newest_activity_sequence(): number {
  return entries.length ? entries[entries.length - 1]!.sequence : 0;
}

export function activity_lines(after = 0): string {
  return entries
    .filter((e) => e.sequence > after)
    .map((e) => {
      const time = e.at.slice(11, 23);
      let line = `#${pad4(e.sequence)} ${time}  ${e.action} — ${e.phase}`;
      if (e.elapsedMs !== undefined) line += ` · ${e.elapsedMs}ms`;
      return line;
    })
    .join("\n");
}

/** The label under which a command-line run is logged; none for the frequent polls. */
export function cli_activity_label(args: readonly string[]): string | null {
  // Read by index: a destructuring would make an iterator for every poll.
  const first = args[0];
  const second = args[1];
  if (first === "status") return null;
  if (first === "share" && second === "status") return null;
  if (first === "exit" && second === "--json") return null;
  if (first === "network" || first === "routing" || first === "autostart") {
    return second === undefined ? `CLI ${first}` : `CLI ${first} ${second}`;
  }
  return `CLI ${first ?? "unknown"}`;
}

const HANDOFF_TIMING =
  /^handoff timing phase=(preflight|runtime_replace|daemon_observe|total) outcome=(ok|failed|recovering|completed) elapsed_ms=(\d{1,9})$/;

/** Turns the hand-off timing lines of an elevated run's reply into activity lines. */
export function handoff_timing_lines(text: string): string[] {
  const lines: string[] = [];
  for (const raw of text.split("\n")) {
    const match = HANDOFF_TIMING.exec(raw.replace(/\r$/, "").trim());
    if (!match) continue;
    const [, phase, outcome, ms] = match;
    lines.push(`Desktop handoff ${phase!.replace(/_/g, " ")} ${outcome} ${ms}ms`);
  }
  return lines;
}
