// The web UI's state for one page load: the last accepted status, the user's intent, the action
// in flight and its error, the view shown. Modules read and write it here; drawing stays in the
// view modules, which register how the home view is redrawn.

import { apply_intent, derive_display_state, effective_intent, type DisplayState, type Intent, type IntentContext } from "./display_state";
import type { CliStatus } from "./status";

export type ViewId =
  | "home"
  | "rules"
  | "devices"
  | "diagnostics"
  | "feedback"
  | "worker"
  | "settings"
  | "sharing"
  | "login";

export const ui = {
  last_status: null as CliStatus | null,
  local_intent: null as Intent,
  /** Counts the user's Connect and Disconnect clicks: a status asked for before the latest one is older than the intent. */
  intent_changes: 0,
  /** What the latest click asked for, and whether its run is still under way (the program may not have taken it yet). */
  click_intent: null as Intent,
  click_run_open: false,
  /** Set while the poll should run fast: the state is on its way somewhere. */
  transitioning: false,
  action_in_flight: false,
  action_error: "",
  /** The argument vector behind `action_error`, offered again by "Try again". */
  failed_action: [] as string[],
  action_sequence: 0,
  /** The program's last start error, kept while disconnected without a connect intent. */
  start_error_memo: "",
  start_error_dismissed: "",
  /** Whether an error box was drawn in the home render under way. */
  error_box_drawn: false,
  post_update_recovering: false,
  current_view: "home" as ViewId,
  account_caption: "",
  app_version: "",
};

type Listener = () => void;

export type ConnectionChangeKind = "" | "connect" | "disconnect" | "automatic-connection";

export interface ConnectionChangeHandle {
  finish(): void;
}

/** Keeps Connect, Disconnect and the automatic-connection setting from overlapping. */
class ConnectionChange {
  kind: ConnectionChangeKind = "";
  pending = false;
  private readonly listeners = new Set<Listener>();

  take(kind: Exclude<ConnectionChangeKind, "">): ConnectionChangeHandle | null {
    if (this.pending) return null;
    this.kind = kind;
    this.pending = true;
    this.announce();
    let finished = false;
    return {
      finish: () => {
        if (finished) return;
        finished = true;
        this.kind = "";
        this.pending = false;
        this.announce();
      },
    };
  }

  subscribe(listener: Listener): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  private announce(): void {
    for (const listener of [...this.listeners]) listener();
  }
}

export const connection_change = new ConnectionChange();

/** When a status query began: after how many clicks, and whether the latest one's run was still under way. */
export interface StatusQueryMark {
  changes: number;
  run_open: boolean;
}

const asked_marks = new WeakMap<CliStatus, StatusQueryMark>();

/** Records the user's Connect (true) or Disconnect (false); its run starts now. */
export function set_local_intent(intent: boolean): void {
  ui.local_intent = intent;
  ui.click_intent = intent;
  ui.click_run_open = true;
  ui.intent_changes++;
}

/** The latest click's run has answered (or been given up on): the program has had its say. */
export function end_click_run(): void {
  ui.click_run_open = false;
}

/** Taken when a status query begins. */
export function status_query_mark(): StatusQueryMark {
  return { changes: ui.intent_changes, run_open: ui.click_run_open };
}

/** Records when the query that `status` answers began. */
export function note_status_asked(status: CliStatus, mark: StatusQueryMark): void {
  asked_marks.set(status, mark);
}

/**
 * Whether the status cannot have seen the latest Connect or Disconnect: it was asked for before
 * the click, or while the click's run was still under way and it carries the opposite intent. A
 * busy program takes the request only when the run gets to it, so until the run answers, the
 * status still reports the intent from before the click.
 */
export function status_predates_intent(status: CliStatus): boolean {
  const asked = asked_marks.get(status);
  if (asked === undefined) return false;
  if (asked.changes < ui.intent_changes) return true;
  return asked.run_open && typeof status.intent_connected === "boolean" && status.intent_connected !== ui.click_intent;
}

export function intent_context(status?: CliStatus): IntentContext {
  return {
    local_intent: ui.local_intent,
    action_in_flight: ui.action_in_flight,
    change_pending: connection_change.pending,
    post_update_recovering: ui.post_update_recovering,
    status_predates_intent: status ? status_predates_intent(status) : false,
  };
}

export function current_intent(status: CliStatus): Intent {
  return effective_intent(status, intent_context(status));
}

/** The state shown for a status: derived, then overlaid with the user's intent. */
export function final_state(status: CliStatus, now_ms = Date.now()): DisplayState {
  return apply_intent(status, intent_context(status), now_ms);
}

/**
 * One status read once for everything that is drawn from it at one moment: the home's
 * fingerprint and drawing, its banners and controls, and the tray. Made once per redraw, so that
 * what decides whether to draw and what is drawn can never disagree.
 */
export interface StatusReading {
  status: CliStatus;
  /** The state the status gives by itself. */
  display: DisplayState;
  /** The state shown: `display` with the user's intent laid over it at `now`. */
  final: DisplayState;
  intent: Intent;
  now: number;
}

export function status_reading(status: CliStatus, now = Date.now()): StatusReading {
  const context = intent_context(status);
  const display = derive_display_state(status);
  const intent = effective_intent(status, context);
  return { status, display, final: apply_intent(status, context, now, display, intent), intent, now };
}

let home_redraw: Listener = () => {};

/** The home view registers here how it redraws itself from the last status. */
export function set_home_redraw(redraw: Listener): void {
  home_redraw = redraw;
}

/** Redraws the home view from the last status when it is shown. */
export function rerender_home(): void {
  home_redraw();
}

let view_redraw: Listener = () => {};

/** The frame registers here how the current view is drawn again (head bar and view). */
export function set_view_redraw(redraw: Listener): void {
  view_redraw = redraw;
}

/** Draws the head bar and the current view again. */
export function rerender_current_view(): void {
  view_redraw();
}
