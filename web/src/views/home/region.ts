// The Device traffic, Routing and Internet region controls of the home view, with the region
// status cache they work from. Traffic and routing changes go through the action runner; the
// region control runs the program's "exit" commands itself and keeps the last answer for 10 s.

import { ACTION_WAIT_MS, run_action, STILL_RUNNING_TEXT } from "../../flows/actions";
import { read_cli_envelope, run_cli_command, run_cli_json } from "../../model/cli";
import type { DisplayState } from "../../model/display_state";
import { el, spinner } from "../../widgets/dom";
import { UiNotice } from "../../model/errors";
import { set_focus_key } from "../../widgets/focus";
import { translate } from "../../texts/i18n";
import { as_list, as_text, is_object, same_json } from "../../bridge/json_scan";
import { is_windows } from "../../bridge/platform";
import { rerender_home, ui } from "../../model/state";
import { status_account, type CliStatus } from "../../model/status";
import { confirm_dialog } from "../../widgets/widgets";

export {
  region_caption,
  region_label,
  region_order,
  routing_caption,
  traffic_caption,
  type ExitRegionStatus,
} from "../../model/region_model";
import { region_caption, region_label, region_order, routing_caption, traffic_caption, type ExitRegionStatus } from "../../model/region_model";

export const REGION_CACHE_MS = 10_000;

interface RegionCache {
  status: ExitRegionStatus | null;
  account: string;
  stored_at: number;
  query: Promise<void> | null;
}

const cache: RegionCache = { status: null, account: "", stored_at: 0, query: null };
const pending = { traffic: "", routing: "", region: "" };
let learn_more = false;

export function region_status(): ExitRegionStatus | null {
  return cache.status;
}

function clean_region(data: unknown): ExitRegionStatus {
  const record = is_object(data) ? data : {};
  const text = (key: string): string => as_text(record[key]);
  return {
    desired: text("desired"),
    actual: text("actual"),
    status: text("status"),
    transition_phase: text("transition_phase"),
    transition_message: text("transition_message"),
    message: text("message"),
    allowed_regions: as_list(record.allowed_regions).filter((r): r is string => typeof r === "string"),
  };
}

function keep_region(status: ExitRegionStatus, account: string): void {
  cache.status = status;
  cache.account = account;
  cache.stored_at = Date.now();
  const phase = status.transition_phase;
  if (pending.region && status.desired === pending.region && (phase === "idle" || phase === "failed")) pending.region = "";
}

function store_region(data: unknown, account: string): void {
  keep_region(clean_region(data), account);
}

const REGION_QUERY_ARGS: readonly string[] = ["exit", "--json"];

// The output of the last region query and what it gave: the query runs every 10 s, and the same
// output again, while the cache still holds what it gave, is stored again without reading it.
let region_read: { output: string; status: ExitRegionStatus } | null = null;

function store_region_output(output: string, account: string): void {
  if (region_read && region_read.output === output && cache.status === region_read.status && cache.account === account) {
    keep_region(region_read.status, account);
    return;
  }
  store_region(read_cli_envelope(output).data, account);
  if (cache.status) region_read = { output, status: cache.status };
}

function in_transition(status: ExitRegionStatus | null): boolean {
  return status?.transition_phase === "preparing" || status?.transition_phase === "verifying";
}

function current_account(): string {
  return ui.last_status ? status_account(ui.last_status) : "";
}

function failure_message(failure: unknown): string {
  return failure instanceof Error ? failure.message : String(failure);
}

/** Drops the cached region status when it belongs to another account. */
export function region_account_seen(account: string): void {
  if (cache.status !== null && cache.account !== account) {
    cache.status = null;
    cache.stored_at = 0;
    pending.region = "";
  }
}

const SETTLED: Promise<void> = Promise.resolve();

/**
 * Keeps the region cache fresh. Every status refresh calls it, and most find the cache fresh:
 * those return at once, without starting anything.
 */
export function refresh_region_status(forced: boolean): Promise<void> {
  const status = ui.last_status;
  if (!status || status.logged_in !== true) {
    cache.status = null;
    cache.account = "";
    cache.stored_at = 0;
    pending.region = "";
    return SETTLED;
  }
  if (!forced && !pending.region && cache.status && Date.now() - cache.stored_at < REGION_CACHE_MS) return SETTLED;
  if (cache.query) return cache.query;
  return query_region();
}

async function query_region(): Promise<void> {
  const account = current_account();
  const before = { status: cache.status, region: pending.region, error: ui.action_error };
  const query = (async () => {
    try {
      const output = await run_cli_command(REGION_QUERY_ARGS);
      if (current_account() !== account) return;
      store_region_output(output, account);
    } catch (failure) {
      if (pending.region) {
        pending.region = "";
        ui.action_error = failure_message(failure);
        ui.failed_action = [];
      }
    }
  })();
  cache.query = query;
  try {
    await query;
  } finally {
    cache.query = null;
  }
  if (!same_json(cache.status, before.status) || pending.region !== before.region || ui.action_error !== before.error) {
    rerender_home();
  }
}

/**
 * Runs one region command with the action runner's wait: a command that hangs frees the other
 * actions after 60 s and shows the "still running" notice, which its late answer replaces.
 */
async function run_region_command(args: string[], on_answer: (data: unknown) => void, on_failure: () => void): Promise<void> {
  const account = current_account();
  ui.action_in_flight = true;
  ui.action_error = "";
  ui.failed_action = [];
  rerender_home();
  const sequence = ++ui.action_sequence;
  const run = run_cli_json(...args);
  run.catch(() => {});
  let timer: ReturnType<typeof setTimeout> | undefined;
  const timeout = new Promise<never>((_, reject) => {
    timer = setTimeout(() => reject(new UiNotice(STILL_RUNNING_TEXT)), ACTION_WAIT_MS);
  });
  const settle = (data: unknown, failure: unknown): void => {
    if (current_account() !== account) {
      on_failure();
      return;
    }
    if (failure === null) {
      on_answer(data);
    } else {
      on_failure();
      ui.action_error = failure_message(failure);
      ui.failed_action = [];
    }
  };
  try {
    const envelope = await Promise.race([run, timeout]);
    settle(envelope.data, null);
  } catch (failure) {
    if (failure instanceof UiNotice) {
      const notice = translate(failure.message);
      ui.action_error = notice;
      ui.failed_action = [];
      run.then(
        (envelope) => late(envelope.data, null),
        (late_failure: unknown) => late(null, late_failure),
      );
      function late(data: unknown, late_failure: unknown): void {
        if (sequence === ui.action_sequence && ui.action_error === notice) {
          ui.action_error = "";
          settle(data, late_failure);
        }
        cache.stored_at = 0;
        rerender_home();
        void refresh_region_status(true);
      }
    } else {
      settle(null, failure);
    }
  } finally {
    clearTimeout(timer);
    ui.action_in_flight = false;
    cache.stored_at = 0;
    rerender_home();
    void refresh_region_status(true);
  }
}

export async function choose_region(region: string): Promise<void> {
  if (ui.action_in_flight || pending.region) return;
  pending.region = region;
  const account = current_account();
  await run_region_command(
    ["exit", region],
    (data) => store_region(data, account),
    () => {
      pending.region = "";
    },
  );
}

export async function cancel_region_switch(): Promise<void> {
  if (ui.action_in_flight || !in_transition(cache.status)) return;
  const account = current_account();
  await run_region_command(
    ["exit", "--cancel"],
    (data) => {
      store_region(data, account);
      pending.region = "";
    },
    () => {
      pending.region = "";
    },
  );
}

/** The parts of the controls' state that the home fingerprint includes. */
export function controls_fingerprint(): {
  pending_routing: string;
  learn_more: boolean;
  pending_traffic: string;
  region: ExitRegionStatus | null;
  pending_region: string;
} {
  return { pending_routing: pending.routing, learn_more, pending_traffic: pending.traffic, region: cache.status, pending_region: pending.region };
}

/** The pending choices as the controls see them (tests). */
export function pending_choices(): { traffic: string; routing: string; region: string } {
  return { ...pending };
}

/** Which routing caption a smart policy gets. */
export function smart_policy_kind(policy: string): "cn" | "standard" | "other" {
  if (policy === "" || policy === "smart-cn-v1") return "cn";
  return policy === "smart-standard-v1" ? "standard" : "other";
}

interface SegOption {
  value: string;
  label: string;
}

function segmented(
  key: string,
  label: string,
  options: SegOption[],
  current: string,
  pending_value: string,
  show_pending: boolean,
  disabled: (value: string) => boolean,
  choose: (value: string) => void,
): { control: HTMLElement; seg: HTMLElement } {
  const seg = el("div", { cls: "seg", attrs: { role: "group", "aria-label": translate(label) } });
  for (const option of options) {
    const is_pending = show_pending && option.value === pending_value;
    const b = el("button", { cls: option.value === current || is_pending ? "on" : "" });
    set_focus_key(b, `${key}:${option.value}`);
    if (is_pending) {
      b.classList.add("pending");
      b.append(spinner(), document.createTextNode(option.label));
    } else {
      b.textContent = option.label;
    }
    b.setAttribute("aria-pressed", option.value === current || is_pending ? "true" : "false");
    b.disabled = disabled(option.value);
    b.addEventListener("click", () => choose(option.value));
    seg.appendChild(b);
  }
  const row = el("div", { cls: "row", children: [el("span", { cls: "label", text: label }), seg] });
  const control = el("div", { cls: "control", children: [row] });
  return { control, seg };
}

function caption_prefix(final: DisplayState): string {
  return final === "disconnected" ? `${translate("Saved for next connection")} · ` : "";
}

async function choose_traffic(option: string, current: string, derived: DisplayState): Promise<void> {
  if (option !== current && option === "tun") {
    const body = [
      "TUN takes over ALL traffic — including UDP and IPv6 — and protects DNS from tampering.",
      "On Windows and macOS, services this machine hosts stay reachable from your local network, but not from the internet, while TUN is on.",
      "If another VPN/TUN is active, Halvoran will leave it untouched and ask you to stop it or use System Proxy. Tailscale is supported alongside TUN.",
    ].join("\n\n");
    const yes = await confirm_dialog("Switch to TUN?", body, "Continue", current === "proxy" ? "Stay on Proxy" : "Cancel");
    if (!yes) return;
  }
  if (ui.action_in_flight) return;
  if (derived !== "disconnected") pending.traffic = option;
  await run_action("network", option);
}

function choose_routing(option: string): void {
  if (ui.action_in_flight) return;
  pending.routing = option;
  void run_action("routing", option);
}

export function render_traffic_control(status: CliStatus, derived: DisplayState, final: DisplayState): HTMLElement | null {
  const current = as_text(status.network);
  if (pending.traffic && (current === pending.traffic || ui.action_error || derived === "disconnected")) pending.traffic = "";
  const options: SegOption[] = [
    { value: "off", label: translate("Off") },
    { value: "proxy", label: translate(is_windows() ? "Proxy" : "System Proxy") },
    { value: "tun", label: translate("TUN") },
  ];
  const show_pending = derived !== "disconnected";
  const { control } = segmented(
    "traffic",
    "Device traffic",
    options,
    current,
    pending.traffic,
    show_pending,
    (value) => ui.action_in_flight || (show_pending && value === pending.traffic),
    (value) => void choose_traffic(value, current, derived),
  );
  const degraded = status.capture_degraded === true;
  const caption = el("div", { cls: "caption" });
  caption.textContent = caption_prefix(final) + traffic_caption(current, as_text(status.proxy_address), degraded);
  if (current === "proxy" && !degraded) {
    caption.append(" ");
    const link = el("button", {
      cls: "link",
      text: learn_more ? "Collapse" : "Learn more",
      on_click: () => {
        learn_more = !learn_more;
        rerender_home();
      },
    });
    set_focus_key(link, "traffic:learn-more");
    link.setAttribute("aria-expanded", learn_more ? "true" : "false");
    caption.appendChild(link);
  }
  control.appendChild(caption);
  if (current === "proxy" && !degraded && learn_more) {
    control.appendChild(
      el("div", {
        cls: "caption",
        text: "Background services bypass it, and terminal tools until you switch them on in Settings; no UDP, no DNS protection.",
      }),
    );
  }
  return control;
}

export function render_routing_control(status: CliStatus, final: DisplayState): HTMLElement | null {
  const routing = as_text(status.routing);
  if (pending.routing && ((!ui.action_in_flight && routing === pending.routing) || ui.action_error)) pending.routing = "";
  const shown = pending.routing || routing;
  const options: SegOption[] = ["direct", "smart", "global"].map((value) => ({
    value,
    label: translate(value.charAt(0).toUpperCase() + value.slice(1)),
  }));
  const show_pending = ui.action_in_flight && pending.routing !== "";
  const { control } = segmented(
    "routing",
    "Routing",
    options,
    shown,
    pending.routing,
    show_pending,
    (value) => ui.action_in_flight || (show_pending && value === pending.routing),
    choose_routing,
  );
  const count = typeof status.rules === "number" ? status.rules : 0;
  control.appendChild(el("div", { cls: "caption", data: caption_prefix(final) + routing_caption(shown, as_text(status.smart_policy), count) }));
  return control;
}

export function render_region_control(region: ExitRegionStatus): HTMLElement | null {
  const order = region_order(region.allowed_regions ?? []);
  const transition = in_transition(region);
  const failed_with_actual = region.transition_phase === "failed" && !!region.actual;
  const on = failed_with_actual ? region.actual ?? "" : region.desired ?? "";
  const pending_value = pending.region || (transition ? region.desired ?? "" : "");
  const disabled = ui.action_in_flight || pending.region !== "" || transition;
  const { control } = segmented(
    "region",
    "Internet region",
    order.map((id) => ({ value: id, label: translate(region_label(id)) })),
    on,
    pending_value,
    pending_value !== "",
    () => disabled,
    (value) => void choose_region(value),
  );
  control.className = "control exit-control";
  let caption: string;
  if (pending.region) {
    caption = region.actual
      ? translate("Switching to {region}… Internet remains on {active}", {
          region: translate(region_label(pending.region)),
          active: translate(region_label(region.actual)),
        })
      : translate("Connecting to {region}…", { region: translate(region_label(pending.region)) });
  } else {
    caption = region_caption(region);
  }
  control.appendChild(el("div", { cls: "caption", data: caption }));
  if (transition) {
    const cancel = el("button", { cls: "link exit-cancel", text: "Cancel switch", on_click: () => void cancel_region_switch() });
    set_focus_key(cancel, "region:cancel");
    cancel.disabled = ui.action_in_flight;
    control.appendChild(cancel);
  }
  return control;
}
