// The status record of the command-line program as the web UI reads it ("status --json" and
// "status --local --json"). Everything here comes from another program, so every reader
// tolerates missing or mistyped members.

import { as_list, as_text, is_object, type JsonObject } from "../bridge/json_scan";

export interface WorkerSummary {
  state?: string;
  overlay_ip?: string;
}

export interface StatusCondition {
  code?: string;
  severity?: string;
  title?: string;
  detail?: string;
  remedy?: string;
}

export interface InternetExit {
  via?: string;
  status?: string;
  message?: string;
}

export interface ProfileChange {
  source?: string;
  revision?: number | string;
  operation_id?: string;
  changed_at_unix_ms?: number;
  kind?: string;
}

export interface CliStatus {
  logged_in?: boolean;
  account?: string;
  device_id?: string;
  version?: string;
  network_access?: string;
  captive_portal_available?: boolean;
  connection_state?: string;
  connection_reason?: string;
  tunnel_running?: boolean;
  tunnel_starting?: boolean;
  tunnel_owner?: string;
  boot_owner?: string;
  tunnel_version?: string;
  peers?: number;
  last_handshake_age_seconds?: number;
  lifecycle_state?: string;
  start_phase?: string;
  last_start_error?: string;
  intent_connected?: boolean;
  intent_since_unix?: number;
  workers?: WorkerSummary[];
  workers_unavailable?: boolean;
  conditions?: StatusCondition[];
  capture_degraded?: boolean;
  egress_health?: string;
  internet_exit?: InternetExit;
  overlay_ip?: string;
  network?: string;
  proxy_address?: string;
  routing?: string;
  smart_policy?: string;
  rules?: number;
  profile_revision?: number | string;
  last_profile_change?: ProfileChange;
  session_expired?: unknown;
  compatibility_error?: unknown;
  last_capture_error?: unknown;
  [key: string]: unknown;
}

/** Takes the `data` of a status envelope; anything but an object is not a status. */
export function read_status(data: unknown): CliStatus {
  if (!is_object(data)) throw new Error("the status answer carries no record");
  return { ...data } as CliStatus;
}

export function is_signed_in(status: CliStatus): boolean {
  return status.logged_in === true;
}

/** The account a status belongs to: empty when signed out or when the program gives none. */
export function status_account(status: CliStatus): string {
  return is_signed_in(status) ? as_text(status.account) : "";
}

export function first_worker(status: CliStatus): WorkerSummary | null {
  const first = as_list(status.workers)[0];
  return is_object(first) ? (first as WorkerSummary) : null;
}

export function worker_state(worker: WorkerSummary): string {
  return as_text(worker.state);
}

export function worker_is_ready(state: string): boolean {
  return state === "ready" || state === "running";
}

export function worker_is_preparing(state: string): boolean {
  return state === "provisioning" || state === "registering" || state === "rebuilding";
}

export function status_conditions(status: CliStatus): StatusCondition[] {
  return as_list(status.conditions).filter(is_object) as StatusCondition[];
}

export function internet_exit(status: CliStatus): InternetExit | null {
  return is_object(status.internet_exit) ? (status.internet_exit as InternetExit) : null;
}

export function status_field(status: CliStatus, key: string): unknown {
  return (status as JsonObject)[key];
}
