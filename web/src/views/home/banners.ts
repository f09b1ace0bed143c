// The warnings of the moment, ranked: blocking conditions of the program first, then Worker and
// capture problems, network notes, and the update. Pure; the home view draws what comes back.

import type { DisplayState } from "../../model/display_state";
import { translate } from "../../texts/i18n";
import { as_list, as_text } from "../../bridge/json_scan";
import type { ExitRegionStatus } from "./region";
import { first_worker, internet_exit, is_signed_in, status_conditions, worker_is_preparing, worker_is_ready, worker_state, type CliStatus } from "../../model/status";

export type BannerTone = "danger" | "warn" | "info";
export type BannerAction = "diagnostics" | "update" | "sign-in" | "open-portal" | "end-sign-in" | "connect";

export interface BannerButton {
  label: string;
  style: "link" | "chipbtn" | "chiplink";
  action: BannerAction;
  disabled?: boolean;
  spinner?: boolean;
}

export interface Banner {
  key: string;
  tier: 1 | 2 | 3 | 4;
  tone: BannerTone;
  text: string;
  /** An in-progress banner: drawn with a spinner and never collapsed. */
  pending: boolean;
  buttons: BannerButton[];
}

export const CONDITION_TEXTS: Readonly<Record<string, string>> = {
  "client-outdated": "This version is no longer supported — update Halvoran to reconnect",
  "session-rejected": "Your session is no longer valid — sign in again",
  "session-expired": "Your session is due for renewal — the next command renews it",
  "not-signed-in": "Sign in to use your workspace",
  "worker-unreachable": "Your Worker could not be checked right now",
  "capture-degraded": "Your traffic setting is not in effect",
  "capture-residue": "A leftover system proxy is still pointing at Halvoran",
  "tunnel-owned-elsewhere": "The tunnel is run by another Halvoran install",
  "portal-pending": "Wi-Fi sign-in required",
  "start-failed": "The tunnel could not start",
  "carriers-down": "The tunnel is up, but nothing can get out through this network — try a different one",
  "internet-exit-unavailable": "Private network connected, but Internet Exit is unavailable",
  "config-refresh-delayed": "Network policy refresh is delayed — the last known-good policy remains active",
};

const REMEDY_BUTTONS: Readonly<Record<string, BannerButton>> = {
  UPDATE_CLIENT: { label: "Update", style: "chipbtn", action: "update" },
  SIGN_IN: { label: "Sign in", style: "chipbtn", action: "sign-in" },
  OPEN_PORTAL: { label: "Open sign-in", style: "chipbtn", action: "open-portal" },
  CONNECT: { label: "Reconnect", style: "chipbtn", action: "connect" },
  RECONNECT: { label: "Reconnect", style: "chipbtn", action: "connect" },
  TAKEOVER_TUNNEL: { label: "Details", style: "chipbtn", action: "diagnostics" },
};

const DIAGNOSE: BannerButton = { label: "Diagnose", style: "link", action: "diagnostics" };

function own<T>(table: Readonly<Record<string, T>>, key: string): T | undefined {
  return Object.prototype.hasOwnProperty.call(table, key) ? table[key] : undefined;
}

export interface BannerInput {
  status: CliStatus;
  derived: DisplayState;
  reconnecting_long: boolean;
  update: { phase: string; message: string; failure: string; version: string };
  region: ExitRegionStatus | null;
  region_caption: string;
}

function banner(key: string, tier: Banner["tier"], tone: BannerTone, text: string, buttons: BannerButton[], pending = false): Banner {
  return { key, tier, tone, text, pending, buttons };
}

/** The program's blocking conditions, each with the remedy it names when the home has a button for it. */
function condition_banners(status: CliStatus): Banner[] {
  const banners: Banner[] = [];
  for (const condition of status_conditions(status)) {
    if (condition.severity !== "blocking") continue;
    const code = as_text(condition.code);
    const fixed = own(CONDITION_TEXTS, code);
    const remedy = own(REMEDY_BUTTONS, as_text(condition.remedy));
    banners.push(banner(`condition:${code}`, 1, "danger", fixed ? translate(fixed) : as_text(condition.title), remedy ? [remedy] : []));
  }
  return banners;
}

function worker_offline_banner({ status }: BannerInput): Banner | null {
  const worker = first_worker(status);
  if (!is_signed_in(status) || !worker) return null;
  const state = worker_state(worker);
  if (worker_is_ready(state) || worker_is_preparing(state)) return null;
  return banner("worker-offline", 2, "danger", translate("Your Worker is offline — traffic can't route through it"), [DIAGNOSE]);
}

function capture_banner({ status }: BannerInput): Banner | null {
  if (status.capture_degraded !== true) return null;
  return banner("capture-degraded", 2, "danger", translate("Device traffic is not being captured — it may use your normal connection"), [DIAGNOSE]);
}

// Internet access through the Worker is degraded; an exit through the edge does not depend on it.
function egress_banner({ status }: BannerInput): Banner | null {
  if (status.connection_state !== "connected" || status.egress_health !== "degraded" || internet_exit(status)?.via === "edge") return null;
  return banner("egress-degraded", 3, "warn", translate("Private network connected — Worker-mediated Internet access is degraded"), [DIAGNOSE]);
}

// The exit the connection has is unavailable; without one reported, the chosen region is.
function exit_banner(input: BannerInput): Banner | null {
  const { status, region } = input;
  const exit = internet_exit(status);
  if (status.connection_state === "connected" && exit?.status === "unavailable") {
    const text = as_text(exit.message) || translate("Private network connected — Internet Exit is unavailable");
    return banner("effective-exit-unavailable", 2, "danger", text, [DIAGNOSE]);
  }
  if (exit || !is_signed_in(status) || !region) return null;
  if (!as_list(region.allowed_regions).some((r) => typeof r === "string") || region.status !== "unavailable") return null;
  return banner("exit-unavailable", 2, "danger", input.region_caption, [DIAGNOSE]);
}

// The Wi-Fi sign-in, the way back from it, and a reconnection that is taking long.
function network_banner({ derived, reconnecting_long }: BannerInput): Banner | null {
  const end_sign_in: BannerButton = { label: "End sign-in mode", style: "chiplink", action: "end-sign-in" };
  if (derived === "captive") {
    return banner("captive", 3, "warn", translate("Sign in to this Wi-Fi to restore Halvoran"), [
      { label: "Open sign-in", style: "chipbtn", action: "open-portal" },
      end_sign_in,
    ]);
  }
  if (derived === "recovering") {
    return banner("recovering", 3, "info", translate("Wi-Fi is online — verifying your Worker before restoring automatic capture"), [end_sign_in], true);
  }
  if (derived === "reconnecting" && reconnecting_long) {
    return banner("reconnecting", 3, "warn", translate("Still trying to restore the connection"), [DIAGNOSE]);
  }
  return null;
}

function update_banner({ update }: BannerInput): Banner | null {
  if (update.failure) {
    const detail = update.failure.split("\n")[0] ?? "";
    return banner("update-failed", 4, "danger", translate("Update failed — {detail}", { detail }), [{ label: "Retry", style: "chiplink", action: "update" }]);
  }
  if (update.phase === "checking" || update.phase === "verifying" || update.phase === "downloading" || update.phase === "restarting") {
    const button: BannerButton = { label: "Updating…", style: "chipbtn", action: "update", disabled: true, spinner: true };
    return banner("updating", 4, "info", update.message, [button], true);
  }
  if (update.phase === "available" && update.version) {
    return banner("update-available", 4, "info", translate("Update to {version} available", { version: update.version }), [
      { label: "Update", style: "chipbtn", action: "update" },
    ]);
  }
  return null;
}

/** Every other kind of banner, at most one each, in the order they are collected after the conditions. */
const BANNER_KINDS: ReadonlyArray<(input: BannerInput) => Banner | null> = [
  worker_offline_banner,
  capture_banner,
  egress_banner,
  exit_banner,
  network_banner,
  update_banner,
];

export function collect_banners(input: BannerInput): Banner[] {
  const banners = condition_banners(input.status);
  for (const kind of BANNER_KINDS) {
    const found = kind(input);
    if (found) banners.push(found);
  }
  // Stable: ties keep the order in which they were collected.
  return banners.map((b, i) => [b, i] as const).sort((x, y) => x[0].tier - y[0].tier || x[1] - y[1]).map(([b]) => b);
}

export function banner_identity(banner: Pick<Banner, "key" | "text">): string {
  return JSON.stringify([banner.key, banner.text]);
}

export const SHOWN_BANNERS = 2;

/** The banners to draw (at most two, collapsed ones left out) and how many more remain. */
export function visible_banners(ranked: readonly Banner[], collapsed: ReadonlySet<string>): { shown: Banner[]; more: number } {
  const open = ranked.filter((b) => !collapsed.has(banner_identity(b)));
  return { shown: open.slice(0, SHOWN_BANNERS), more: Math.max(0, open.length - SHOWN_BANNERS) };
}

export function is_collapsible(banner: Banner): boolean {
  return banner.key !== "updating" && banner.key !== "recovering";
}
