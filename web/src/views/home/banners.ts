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

export function collect_banners(input: BannerInput): Banner[] {
  const { status, derived } = input;
  const banners: Banner[] = [];
  const add = (key: string, tier: Banner["tier"], tone: BannerTone, text: string, buttons: BannerButton[], pending = false): void => {
    banners.push({ key, tier, tone, text, pending, buttons });
  };

  for (const condition of status_conditions(status)) {
    if (condition.severity !== "blocking") continue;
    const code = as_text(condition.code);
    const fixed = own(CONDITION_TEXTS, code);
    const remedy = own(REMEDY_BUTTONS, as_text(condition.remedy));
    add(`condition:${code}`, 1, "danger", fixed ? translate(fixed) : as_text(condition.title), remedy ? [remedy] : []);
  }

  const worker = first_worker(status);
  if (is_signed_in(status) && worker) {
    const state = worker_state(worker);
    if (!worker_is_ready(state) && !worker_is_preparing(state)) {
      add("worker-offline", 2, "danger", translate("Your Worker is offline — traffic can't route through it"), [DIAGNOSE]);
    }
  }
  if (status.capture_degraded === true) {
    add("capture-degraded", 2, "danger", translate("Device traffic is not being captured — it may use your normal connection"), [DIAGNOSE]);
  }
  const exit = internet_exit(status);
  const connected = status.connection_state === "connected";
  if (connected && status.egress_health === "degraded" && exit?.via !== "edge") {
    add("egress-degraded", 3, "warn", translate("Private network connected — Worker-mediated Internet access is degraded"), [DIAGNOSE]);
  }
  if (connected && exit?.status === "unavailable") {
    add(
      "effective-exit-unavailable",
      2,
      "danger",
      as_text(exit.message) || translate("Private network connected — Internet Exit is unavailable"),
      [DIAGNOSE],
    );
  } else if (
    !exit &&
    is_signed_in(status) &&
    input.region &&
    as_list(input.region.allowed_regions).some((r) => typeof r === "string") &&
    input.region.status === "unavailable"
  ) {
    add("exit-unavailable", 2, "danger", input.region_caption, [DIAGNOSE]);
  }

  if (derived === "captive") {
    add("captive", 3, "warn", translate("Sign in to this Wi-Fi to restore Halvoran"), [
      { label: "Open sign-in", style: "chipbtn", action: "open-portal" },
      { label: "End sign-in mode", style: "chiplink", action: "end-sign-in" },
    ]);
  } else if (derived === "recovering") {
    add(
      "recovering",
      3,
      "info",
      translate("Wi-Fi is online — verifying your Worker before restoring automatic capture"),
      [{ label: "End sign-in mode", style: "chiplink", action: "end-sign-in" }],
      true,
    );
  } else if (derived === "reconnecting" && input.reconnecting_long) {
    add("reconnecting", 3, "warn", translate("Still trying to restore the connection"), [DIAGNOSE]);
  }

  const update = input.update;
  if (update.failure) {
    const detail = update.failure.split("\n")[0] ?? "";
    add("update-failed", 4, "danger", translate("Update failed — {detail}", { detail }), [
      { label: "Retry", style: "chiplink", action: "update" },
    ]);
  } else if (update.phase === "checking" || update.phase === "verifying" || update.phase === "downloading" || update.phase === "restarting") {
    add(
      "updating",
      4,
      "info",
      update.message,
      [{ label: "Updating…", style: "chipbtn", action: "update", disabled: true, spinner: true }],
      true,
    );
  } else if (update.phase === "available" && update.version) {
    add("update-available", 4, "info", translate("Update to {version} available", { version: update.version }), [
      { label: "Update", style: "chipbtn", action: "update" },
    ]);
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
