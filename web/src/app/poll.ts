// The status poll: one status query at a time (a full one with Workers at least every 15 s, the
// local one in between), the interval of the moment, and what each accepted status updates:
// intent, start-error memo, Wi-Fi latch, tray, home view.

import { invoke } from "../bridge/bridge";
import { apply_profile_change, sync_captive_latch } from "../flows/captive";
import { read_cli_envelope, run_cli_command } from "../model/cli";
import { disconnect_settled, is_transitioning } from "../model/display_state";
import { error_details } from "../model/errors";
import { as_text, same_json } from "../bridge/json_scan";
import { is_full_query, poll_interval } from "../model/poll_timing";
import { refresh_region_status, region_account_seen } from "../views/home/region";
import { current_intent, note_status_asked, status_predates_intent, status_query_mark, status_reading, ui, type StatusReading } from "../model/state";
import { read_status, status_account, type CliStatus } from "../model/status";
import { apply_post_update_rule } from "../flows/updates";

/** What a refresh draws, supplied by the home view. */
export interface RefreshView {
  render_home_if_changed(reading: StatusReading): void;
  show_home_error(text: string): void;
}

let view: RefreshView = { render_home_if_changed: () => {}, show_home_error: () => {} };

export function set_refresh_view(next: RefreshView): void {
  view = next;
}

let last_full_start = 0;
let running: Promise<void> | null = null;
let again_workers = false;
let again_fresh = false;
let last_pushed_tray = "";
let poll_timer: ReturnType<typeof setTimeout> | null = null;

// The two status queries as the poll sends them, made once: the poll asks every 2 s.
const FULL_STATUS_ARGS: readonly string[] = ["status", "--json"];
const LOCAL_STATUS_ARGS: readonly string[] = ["status", "--local", "--json"];

/**
 * The last output of one of the two queries and the status it gave; a local answer's status also
 * depends on the status it took the Workers from (`base`). The program prints the same text for
 * the same status, so the same output again on the same base gives that status again: it is
 * taken as it stands instead of being parsed afresh, and an idle page makes next to nothing for
 * its garbage collector.
 */
interface StatusOutput {
  output: string;
  base: CliStatus | null;
  status: CliStatus;
}

let last_full_output: StatusOutput | null = null;
let last_local_output: StatusOutput | null = null;

/** The status that a query's output gives, read afresh only when that output is new. */
function status_of_output(output: string, full: boolean, previous: CliStatus | null): CliStatus {
  const base = full ? null : previous;
  const known = full ? last_full_output : last_local_output;
  if (known && known.output === output && known.base === base) return known.status;
  let status = read_status(read_cli_envelope(output).data);
  if (base && status_account(base) === status_account(status)) {
    if ("workers" in base) status.workers = base.workers;
    if ("workers_unavailable" in base) status.workers_unavailable = base.workers_unavailable;
  }
  // A status that says all that the last one said is the last one: the full and the local
  // answers then give one and the same record, and the next of each is known by its text.
  if (previous && same_json(status, previous)) status = previous;
  const read = { output, base, status };
  if (full) last_full_output = read;
  else last_local_output = read;
  return status;
}

/**
 * The class the root element gets two frames after the home view first drew a status. Buttons
 * fade between their states, but the first status is no change the user watched: the style
 * sheet lets the home's main buttons fade only once this class is set, so the first status is
 * painted at once.
 */
export const HOME_SETTLED_CLASS = "home-settled";
let settling = false;

function settle_home_after_first_status(): void {
  if (settling || typeof document === "undefined") return;
  settling = true;
  const mark = (): void => document.documentElement.classList.add(HOME_SETTLED_CLASS);
  // Two frames: the first one paints the status without fading, the class lands after it.
  if (typeof requestAnimationFrame !== "function") setTimeout(mark, 0);
  else requestAnimationFrame(() => requestAnimationFrame(mark));
}

function push_tray(reading: StatusReading): void {
  let state: string = reading.final;
  if (state === "update-recovering") state = "recovering";
  if (state === last_pushed_tray) return;
  last_pushed_tray = state;
  const pushed = state;
  try {
    invoke("set_tray_state", { state: pushed }).catch(() => {
      // Pushed again by the next refresh rather than at once.
      if (last_pushed_tray === pushed) last_pushed_tray = "";
    });
  } catch {
    if (last_pushed_tray === pushed) last_pushed_tray = "";
  }
}

/** Pushes the state of the last status to the tray now: a click changed what it shows. */
export function push_tray_state(): void {
  if (ui.last_status) push_tray(status_reading(ui.last_status));
}

async function refresh(workers: boolean): Promise<void> {
  let handoff: (() => Promise<void>) | null = null;
  try {
    const now = Date.now();
    const asked = status_query_mark();
    const full = is_full_query(workers, ui.last_status !== null, last_full_start, now);
    if (full) last_full_start = now;
    const output = await run_cli_command(full ? FULL_STATUS_ARGS : LOCAL_STATUS_ARGS);
    const previous = ui.last_status;
    const status = status_of_output(output, full, previous);
    note_status_asked(status, asked);
    const account = status_account(status);
    // The local answer carries no Workers: after an account change, fetch them at once.
    if (!full && previous && status_account(previous) !== account) again_workers = true;
    region_account_seen(account);
    apply_profile_change(previous?.profile_revision, status);
    ui.last_status = status;
    handoff = apply_post_update_rule(status);

    // The start error is judged by the intent as it stood before this status.
    const intent_before = current_intent(status);
    // The user's intent lives until a status that can have seen the click carries the program's own.
    if (typeof status.intent_connected === "boolean" && !status_predates_intent(status)) ui.local_intent = null;
    // Read once with the intent as it stands now: the poll interval, the tray and the home agree.
    const reading = status_reading(status);
    const { display, intent } = reading;
    ui.start_error_memo = intent_before !== true && display === "disconnected" ? as_text(status.last_start_error) : "";
    if (!ui.start_error_memo) ui.start_error_dismissed = "";

    // A disconnect with nothing left to do (the tunnel is down) is not on its way anywhere.
    const moving = intent === false && disconnect_settled(status, display) ? null : intent;
    ui.transitioning = is_transitioning(display, moving) || reading.final === "recovering";
    sync_captive_latch(status);
    push_tray(reading);
    if (ui.current_view === "home") {
      view.render_home_if_changed(reading);
      settle_home_after_first_status();
    }
    void refresh_region_status(false);
  } catch (error) {
    if (ui.current_view === "home") view.show_home_error(error_details(error));
  }
  if (handoff) void handoff();
}

function refresh_settled(): void {
  running = null;
  if (again_workers || again_fresh) {
    const next_workers = again_workers;
    again_workers = false;
    again_fresh = false;
    void request_refresh({ workers: next_workers });
  }
}

/** Asks for a status refresh; while one runs, the request joins it and asks for one more round. */
export function request_refresh(options?: { workers?: boolean; fresh?: boolean }): Promise<void> {
  const workers = options?.workers === true;
  if (running) {
    again_workers ||= workers;
    again_fresh ||= options?.fresh === true;
    return running;
  }
  const current = refresh(workers).finally(refresh_settled);
  running = current;
  return current;
}

function document_hidden(): boolean {
  return typeof document !== "undefined" && document.visibilityState === "hidden";
}

// The tick and what follows it are made once: a poll allocates no functions of its own.
function poll_again(): void {
  schedule_poll();
}

function poll_tick(): void {
  poll_timer = null;
  void request_refresh().finally(poll_again);
}

export function schedule_poll(delay_ms?: number): void {
  if (poll_timer !== null) clearTimeout(poll_timer);
  const wait = delay_ms ?? poll_interval(document_hidden(), ui.transitioning);
  poll_timer = setTimeout(poll_tick, wait);
}
