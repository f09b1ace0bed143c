// What the command-line program reports of port publishing ("share status" and the answer of
// every share command): the shared limits, the Workers a port can be published on and the
// services. Everything here comes from another program, so the reader tolerates missing or
// mistyped members.

import { as_list, as_text, is_object, type JsonObject } from "../../bridge/json_scan";

export interface ShareWorker {
  id: string;
  name: string;
}

export interface Reachability {
  ready: boolean;
  address: string;
}

export interface SharedService {
  name: string;
  state: string;
  enabled: boolean;
  target: string;
  port: string;
  worker_id: string;
  access: string;
  expiry: string;
  expires_at: string;
  duration: string;
  reason: string;
  reason_code: string;
  worker_private: Reachability;
  worker_local: Reachability;
  connections: number;
  upload_bytes: number;
  download_bytes: number;
}

export interface ShareStatus {
  supported: boolean;
  reason: string;
  all_paused: boolean;
  upload_mbps: number | null;
  download_mbps: number | null;
  max_connections: number | null;
  workers: ShareWorker[];
  services: SharedService[];
}

function number_or_null(value: unknown): number | null {
  return typeof value === "number" && Number.isFinite(value) ? value : null;
}

function whole_text(value: unknown): string {
  if (typeof value === "number" && Number.isFinite(value)) return String(value);
  return as_text(value);
}

function read_reachability(value: unknown): Reachability {
  const r: JsonObject = is_object(value) ? value : {};
  return { ready: r.ready === true, address: as_text(r.address) };
}

function read_service(s: JsonObject): SharedService {
  return {
    name: as_text(s.name),
    state: as_text(s.state),
    enabled: s.enabled === true,
    target: as_text(s.target),
    port: whole_text(s.port),
    worker_id: as_text(s.worker_id),
    access: as_text(s.access),
    expiry: as_text(s.expiry),
    expires_at: as_text(s.expires_at),
    duration: as_text(s.duration),
    reason: as_text(s.reason),
    reason_code: as_text(s.reason_code),
    worker_private: read_reachability(s.worker_private),
    worker_local: read_reachability(s.worker_local),
    connections: number_or_null(s.connections) ?? 0,
    upload_bytes: number_or_null(s.upload_bytes) ?? 0,
    download_bytes: number_or_null(s.download_bytes) ?? 0,
  };
}

export function read_share_status(data: unknown): ShareStatus {
  const d: JsonObject = is_object(data) ? data : {};
  const config: JsonObject = is_object(d.config) ? d.config : {};
  const authority: JsonObject = is_object(d.authority) ? d.authority : {};
  return {
    supported: d.supported === true,
    reason: as_text(d.reason),
    all_paused: config.all_paused === true,
    upload_mbps: number_or_null(config.upload_mbps),
    download_mbps: number_or_null(config.download_mbps),
    max_connections: number_or_null(config.max_connections),
    workers: as_list(authority.workers)
      .filter(is_object)
      .map((w) => ({ id: as_text(w.id), name: as_text(w.name) }))
      .filter((w) => w.id !== ""),
    services: as_list(d.services).filter(is_object).map(read_service),
  };
}

/** How a Worker is named on the page: by its name, else its id (also one the program no longer lists). */
export function worker_label(workers: readonly ShareWorker[], id: string): string {
  const known = workers.find((w) => w.id === id);
  return known ? known.name || known.id : id;
}
