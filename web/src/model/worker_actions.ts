// The Worker actions (open a terminal on it, set up SSH, open Worker Home) and the one state they
// share, which the home view's Worker card and the Worker page both follow.

import { invoke } from "../bridge/bridge";
import { run_cli_command, run_cli_json } from "./cli";
import { derive_display_state } from "./display_state";
import { error_text } from "./errors";
import { translate } from "../texts/i18n";
import { is_object } from "../bridge/json_scan";
import { first_worker, worker_is_preparing, worker_is_ready, worker_state, type CliStatus } from "./status";

export type WorkerActionKind = "idle" | "opening-terminal" | "setting-up-ssh" | "opening-home";

export interface WorkerActionState {
  kind: WorkerActionKind;
  pending: boolean;
  message: string;
  error: boolean;
}

const IDLE: WorkerActionState = { kind: "idle", pending: false, message: "", error: false };

let state: WorkerActionState = IDLE;
let running: Promise<void> | null = null;
const listeners = new Set<(state: WorkerActionState) => void>();

export function worker_action_state(): WorkerActionState {
  return state;
}

export function subscribe_worker_action_state(listener: (state: WorkerActionState) => void): () => void {
  listeners.add(listener);
  listener(state);
  return () => listeners.delete(listener);
}

function set_state(next: WorkerActionState): void {
  state = next;
  for (const listener of [...listeners]) listener(state);
}

function idle_with(message: string, error = false): void {
  set_state({ kind: "idle", pending: false, message, error });
}

function run_one(kind: WorkerActionKind, message: string, body: () => Promise<void>): Promise<void> {
  if (running) return running;
  set_state({ kind, pending: true, message: translate(message), error: false });
  running = body().finally(() => {
    running = null;
  });
  return running;
}

export function open_worker_terminal_action(): Promise<void> {
  return run_one("opening-terminal", "Opening the terminal…", async () => {
    try {
      const envelope = await run_cli_json("ssh");
      const configured = is_object(envelope.data) && envelope.data.configured === true;
      if (!configured) {
        idle_with(translate("Set up SSH first, then open the terminal."));
        return;
      }
      await invoke("open_worker_terminal");
      idle_with("");
    } catch (error) {
      idle_with(`${error_text(error)} — ${translate("You can connect from any terminal: ssh halvoran")}`, true);
    }
  });
}

export function setup_ssh_action(): Promise<void> {
  return run_one("setting-up-ssh", "Setting up…", async () => {
    try {
      const output = await run_cli_command(["ssh", "setup"]);
      const first_line = output.trim().split("\n")[0]?.trim() ?? "";
      idle_with(first_line || translate("SSH is set up."));
    } catch (error) {
      idle_with(error_text(error), true);
    }
  });
}

export function open_worker_home_action(): Promise<void> {
  return run_one("opening-home", "Opening Worker Home…", async () => {
    try {
      await run_cli_command(["worker", "home", "--open", "--json"]);
      idle_with("");
    } catch (error) {
      idle_with(error_text(error), true);
    }
  });
}

/** Shows a note in the Worker message without running anything (a blocked terminal). */
export function show_worker_notice(message: string): void {
  if (state.pending) return;
  idle_with(message);
}

export function dismiss_worker_message(): void {
  if (!state.pending) set_state(IDLE);
}

/** Why the Worker terminal cannot be opened now; empty when it can. */
export function terminal_blocker(status: CliStatus): string {
  const derived = derive_display_state(status);
  if (derived === "captive") return translate("Sign in to this Wi-Fi before opening your Worker terminal.");
  if (derived === "reconnecting" || derived === "recovering") {
    return translate("Restoring your private network — try again once connected.");
  }
  if (derived !== "connected") return translate("Connect first — your Worker is only reachable over the private network.");
  const worker = first_worker(status);
  if (!worker) return "";
  const s = worker_state(worker);
  if (worker_is_ready(s)) return "";
  if (worker_is_preparing(s)) {
    return translate("Your Worker is {state} — the terminal will work once it's ready.", { state: translate(s) });
  }
  return translate("Your Worker is offline — run Diagnostics.");
}
