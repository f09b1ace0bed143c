// What the Port publishing page says of a service (its badge, reason, expiry, traffic and SSH
// command) and how its message line writes a failure.

import { error_text } from "../../model/errors";
import { current_language, translate } from "../../texts/i18n";
import type { SharedService } from "./share_status";

/**
 * A failure as the message line writes it: "Error: " and the message in English; in Chinese the
 * error text with its own failure prefix, so no English word is left in the line.
 */
export function message_line_error(error: unknown): string {
  if (current_language() === "zh-CN") return error_text(error);
  return `Error: ${error instanceof Error ? error.message : String(error)}`;
}

const HOST_LABEL = "[A-Za-z0-9](?:[A-Za-z0-9-]{0,61}[A-Za-z0-9])?";
const HOST_NAME = new RegExp(`^${HOST_LABEL}(?:\\.${HOST_LABEL})*$`);

/** A host name or a dotted IPv4 address, nothing a terminal would read as more than a word. */
export function is_well_formed_host(host: string): boolean {
  if (host.length === 0 || host.length > 253) return false;
  if (/^[\d.]+$/.test(host)) {
    const groups = host.split(".");
    return groups.length === 4 && groups.every((g) => /^\d{1,3}$/.test(g) && Number(g) <= 255 && !(g.length > 1 && g.startsWith("0")));
  }
  return HOST_NAME.test(host);
}

/**
 * The SSH command for a published port, or null. It is pasted into a terminal, so it is offered
 * only for a well-formed host and an all-digit port.
 */
export function ssh_command(port: string, address: string): string | null {
  const host = address.split(":")[0] ?? "";
  if (!/^\d+$/.test(port) || !is_well_formed_host(host)) return null;
  return `ssh -p ${port} user@${host}`;
}

const BADGES: Readonly<Record<string, string>> = {
  published: "Published",
  draft: "Saved, not published",
  pending: "Publishing",
  paused: "Paused",
  expired: "Expired",
};

export function service_badge(state: string): string {
  return Object.prototype.hasOwnProperty.call(BADGES, state) ? BADGES[state]! : "Unavailable";
}

const REASON_CODE_TEXTS: Readonly<Record<string, string>> = {
  port_unavailable: "Worker port is occupied or unavailable. Choose another port.",
  worker_upgrade_required: "Upgrade the Worker to use port publishing.",
  source_unreachable: "Cannot connect to the source service.",
};

export function reason_text(service: Pick<SharedService, "reason" | "reason_code">): string {
  if (!service.reason) return "";
  const fixed = Object.prototype.hasOwnProperty.call(REASON_CODE_TEXTS, service.reason_code)
    ? REASON_CODE_TEXTS[service.reason_code]
    : undefined;
  return fixed ? translate(fixed) : service.reason;
}

export function expiry_text(service: Pick<SharedService, "expiry" | "expires_at" | "duration">, now_ms: number): string {
  if (service.expiry === "deadline") {
    const at = Date.parse(service.expires_at);
    if (Number.isFinite(at) && at > 0) {
      return translate("{minutes} min left", { minutes: Math.max(0, Math.ceil((at - now_ms) / 60_000)) });
    }
    return translate("{duration} after publishing", { duration: service.duration || "—" });
  }
  if (service.expiry === "session") return translate("This connection session");
  return translate("Until disabled");
}

export function traffic_text(service: Pick<SharedService, "connections" | "upload_bytes" | "download_bytes">): string {
  return `${translate("Connections")}: ${service.connections} · ↑ ${service.upload_bytes} B / ↓ ${service.download_bytes} B`;
}
