// The home view: the connection state as title and caption, the main button, the ranked
// banners, the controls, the Worker card and the footer. Drawn from the last status and the web
// UI's own state, and drawn again only when something it shows has changed.

import { render_error_box, run_action, set_action_error } from "../../flows/actions";
import { note_active_conditions } from "../../model/active_conditions";
import { banner_identity, collect_banners, is_collapsible, visible_banners, type Banner, type BannerAction } from "./banners";
import { dismiss_profile_change, end_sign_in_mode, open_sign_in_page, profile_change_ids } from "../../flows/captive";
import type { DisplayState } from "../../model/display_state";
import { append, button, el, icon, spinner, worker_mark } from "../../widgets/dom";
import { home_panel, open_view, redraw_head, set_account_caption } from "../../widgets/frame";
import { keep_focus, set_focus_key } from "../../widgets/focus";
import { current_language, translate } from "../../texts/i18n";
import { as_list, as_text, is_object, same_json } from "../../bridge/json_scan";
import { home_title_caption, main_button, version_line } from "../../model/home_model";
import { controls_fingerprint, region_caption, region_status, render_region_control, render_routing_control, render_traffic_control, smart_policy_kind } from "./region";
import { report_milestone } from "../../model/reports";
import { connection_change, final_state, set_home_redraw, status_reading, ui, type StatusReading } from "../../model/state";
import { first_worker, is_signed_in, worker_is_ready, worker_state, type CliStatus, type StatusCondition } from "../../model/status";
import { install_update_now, update_home_values, update_state } from "../../flows/updates";
import { confirm_dialog, close_icon_button, skeleton_rows } from "../../widgets/widgets";
import { dismiss_worker_message, open_worker_home_action, open_worker_terminal_action, show_worker_notice, terminal_blocker, worker_action_state } from "../../model/worker_actions";

export { active_conditions, type ActiveCondition } from "../../model/active_conditions";

export const SLOW_CONNECT_MS = 5_000;
export const LONG_RECONNECT_MS = 10_000;
const MARK_REDRAW_SLACK_MS = 100;

interface HomeHead {
  head: HTMLElement;
  title: HTMLElement;
  caption: HTMLElement;
  main: HTMLButtonElement;
  sign_in: HTMLButtonElement;
}

let home_head: HomeHead | null = null;
let rendered_once = false;
let connecting_since: number | null = null;
let reconnecting_since: number | null = null;
let connecting_timer: ReturnType<typeof setTimeout> | undefined;
let reconnecting_timer: ReturnType<typeof setTimeout> | undefined;
const collapsed = new Set<string>();
let current_banners: Banner[] = [];
let refresh: (options?: { workers?: boolean; fresh?: boolean }) => Promise<void> = () => Promise.resolve();

function busy(): boolean {
  return ui.action_in_flight || connection_change.pending;
}

function app_element(): HTMLElement | null {
  return document.getElementById("app");
}

function on_main_click(): void {
  const status = ui.last_status;
  if (!status) return;
  const main = main_button(final_state(status), busy());
  if (!main.verb) return;
  const verb = main.verb;
  const owner = as_text(status.tunnel_owner);
  if (verb === "disconnect" && owner) {
    void confirm_dialog(
      "Disconnect the tunnel?",
      translate("This tunnel is run by {holder}. Disconnecting stops it for every Halvoran app on this machine.", {
        holder: translate(owner),
      }),
      "Disconnect",
      "Cancel",
    ).then((yes) => {
      if (yes) void run_action(verb);
    });
    return;
  }
  void run_action(verb);
}

/** Makes the home head, the skeleton and the buttons; the first status replaces the skeleton. */
export function build_home(request_refresh: typeof refresh): void {
  refresh = request_refresh;
  const title = el("div", { cls: "title" });
  const caption = el("div", { cls: "caption" });
  const main = el("button", { cls: "connect-action primary", text: "Connect", on_click: on_main_click });
  const sign_in = el("button", { cls: "connect-action primary signin", text: "Sign in", on_click: () => open_view("login") });
  sign_in.hidden = true;
  set_focus_key(main, "home:main");
  set_focus_key(sign_in, "home:sign-in");
  const head = el("div", {
    cls: "homehead",
    children: [el("div", { cls: "headtext", attrs: { "aria-live": "polite" }, children: [title, caption] }), main, sign_in],
  });
  home_head = { head, title, caption, main, sign_in };
  const bootstrap = skeleton_rows(4);
  bootstrap.classList.add("home-bootstrap");
  home_panel().replaceChildren(head, bootstrap);
  set_home_redraw(rerender_home);
}

function note_state_times(derived: DisplayState, now: number): void {
  if (derived === "connecting") connecting_since ??= now;
  else connecting_since = null;
  if (derived === "reconnecting") reconnecting_since ??= now;
  else reconnecting_since = null;
}

function lasted(since: number | null, ms: number, now: number): boolean {
  return since !== null && now - since >= ms;
}

/**
 * What the home view was last drawn from. A poll compares a new reading with it value by value,
 * never by writing the values out: the status member by member (not at all when the poll took
 * the same status again), then the page's own values. So a reading that would draw nothing new
 * is told apart without making anything, while one whose state moved with the clock or the
 * user's intent, over an unchanged status, still draws.
 */
interface Drawn {
  /** The home error shown in place of the view, when it is shown. */
  error: string | null;
  status: CliStatus | null;
  values: unknown[];
  collapsed: Set<string>;
}

const drawn: Drawn = { error: null, status: null, values: [], collapsed: new Set() };
// Filled afresh by every comparison, in place.
const next_values: unknown[] = [];

// The members of a status that the home view shows (the conditions and the smart policy's kind
// are compared apart).
const SHOWN_MEMBERS = [
  "start_phase",
  "logged_in",
  "account",
  "session_expired",
  "compatibility_error",
  "connection_reason",
  "capture_degraded",
  "egress_health",
  "internet_exit",
  "last_capture_error",
  "overlay_ip",
  "tunnel_owner",
  "tunnel_version",
  "network",
  "profile_revision",
  "network_access",
  "proxy_address",
  "routing",
  "rules",
  "workers",
  "workers_unavailable",
  "version",
] as const;

// The title counts as well: a condition without a text of our own shows its title, and a
// changed title must draw again.
function same_condition(a: StatusCondition, b: StatusCondition): boolean {
  return (
    as_text(a.code) === as_text(b.code) &&
    as_text(a.severity) === as_text(b.severity) &&
    as_text(a.detail) === as_text(b.detail) &&
    as_text(a.title) === as_text(b.title)
  );
}

function same_conditions(a: CliStatus, b: CliStatus): boolean {
  const left = as_list(a.conditions);
  const right = as_list(b.conditions);
  let i = 0;
  let j = 0;
  for (;;) {
    while (i < left.length && !is_object(left[i])) i++;
    while (j < right.length && !is_object(right[j])) j++;
    if (i === left.length || j === right.length) return i === left.length && j === right.length;
    if (!same_condition(left[i] as StatusCondition, right[j] as StatusCondition)) return false;
    i++;
    j++;
  }
}

function same_shown_status(a: CliStatus, b: CliStatus): boolean {
  if (a === b) return true;
  for (let i = 0; i < SHOWN_MEMBERS.length; i++) {
    const key = SHOWN_MEMBERS[i]!;
    if (!same_json(a[key], b[key])) return false;
  }
  return smart_policy_kind(as_text(a.smart_policy)) === smart_policy_kind(as_text(b.smart_policy)) && same_conditions(a, b);
}

function same_set(a: ReadonlySet<string>, b: ReadonlySet<string>): boolean {
  if (a.size !== b.size) return false;
  if (a.size === 0) return true;
  for (const item of a) if (!b.has(item)) return false;
  return true;
}

/** Writes the page's own values that the home view shows into `into`, in a fixed order. */
function home_values(reading: StatusReading, into: unknown[]): void {
  const { display, now } = reading;
  const controls = controls_fingerprint();
  const profile = profile_change_ids();
  const worker = worker_action_state();
  const update = update_home_values(update_state());
  let n = 0;
  into[n++] = display;
  into[n++] = reading.final;
  into[n++] = reading.intent;
  into[n++] = controls.pending_routing;
  into[n++] = controls.learn_more;
  into[n++] = ui.start_error_memo;
  into[n++] = ui.start_error_dismissed;
  into[n++] = profile.shown;
  into[n++] = profile.dismissed;
  into[n++] = ui.action_in_flight;
  into[n++] = ui.action_error;
  into[n++] = ui.failed_action[0] ?? "";
  into[n++] = lasted(connecting_since, SLOW_CONNECT_MS, now);
  into[n++] = lasted(reconnecting_since, LONG_RECONNECT_MS, now);
  into[n++] = worker.message;
  into[n++] = worker.pending;
  into[n++] = controls.pending_traffic;
  into[n++] = controls.region;
  into[n++] = controls.pending_region;
  into[n++] = update.in_progress;
  into[n++] = update.message;
  into[n++] = update.failure;
  into[n++] = update.version;
  into[n++] = ui.app_version;
  // Every text is drawn in the interface language: a language changed in Settings draws the
  // home view again when it is next shown.
  into[n++] = current_language();
  into.length = n;
}

/** Whether the reading would draw the home view differently from how it was last drawn. */
function home_changed(reading: StatusReading): boolean {
  note_state_times(reading.display, reading.now);
  if (drawn.error !== null || drawn.status === null || !same_shown_status(drawn.status, reading.status)) return true;
  home_values(reading, next_values);
  for (let i = 0; i < next_values.length; i++) if (!same_json(next_values[i], drawn.values[i])) return true;
  return !same_set(collapsed, drawn.collapsed);
}

/** Notes what this render draws from, before it draws. */
function note_drawn(reading: StatusReading): void {
  note_state_times(reading.display, reading.now);
  drawn.error = null;
  drawn.status = reading.status;
  home_values(reading, drawn.values);
  drawn.collapsed = new Set(collapsed);
}

export function render_home_if_changed(reading: StatusReading): void {
  if (home_changed(reading)) render_home(reading);
}

export function rerender_home(): void {
  if (ui.current_view === "home" && ui.last_status) render_home(status_reading(ui.last_status));
}

export function show_home_error(text: string): void {
  if (drawn.error === text) return;
  drawn.error = text;
  drawn.status = null;
  home_panel().replaceChildren(el("div", { cls: "error", data: text }));
  app_element()?.removeAttribute("aria-busy");
}

function update_main_button(main: HTMLButtonElement, state: DisplayState): void {
  const shape = main_button(state, busy());
  main.className = `connect-action ${shape.tone} ${state}`;
  main.disabled = shape.disabled;
  main.replaceChildren();
  if (shape.tone === "pending") {
    main.setAttribute("aria-busy", "true");
    main.append(spinner(), document.createTextNode(translate(shape.label)));
  } else {
    main.removeAttribute("aria-busy");
    main.textContent = translate(shape.label);
  }
}

function schedule_mark_redraw(since: number | null, ms: number, now: number, previous: ReturnType<typeof setTimeout> | undefined): ReturnType<typeof setTimeout> | undefined {
  clearTimeout(previous);
  if (since === null || now - since >= ms) return undefined;
  return setTimeout(rerender_home, since + ms - now + MARK_REDRAW_SLACK_MS);
}

function run_banner_action(action: BannerAction): void {
  switch (action) {
    case "diagnostics":
      open_view("diagnostics");
      break;
    case "update":
      void install_update_now();
      break;
    case "sign-in":
      open_view("login");
      break;
    case "open-portal":
      open_sign_in_page(false).catch(set_action_error);
      break;
    case "end-sign-in":
      void end_sign_in_mode(() => void refresh({ fresh: true }));
      break;
    case "connect":
      void run_action("connect");
      break;
  }
}

function draw_banner(banner: Banner): HTMLElement {
  const node = el("div", { cls: `banner ${banner.tone}${banner.pending ? " pending" : ""}` });
  if (banner.pending) node.appendChild(spinner());
  node.appendChild(el("span", { cls: "grow", data: banner.text }));
  for (const item of banner.buttons) {
    const b = button(item.label, item.style, () => run_banner_action(item.action));
    set_focus_key(b, `banner:${banner_identity(banner)}:${item.label}`);
    if (item.disabled) b.disabled = true;
    if (item.spinner) b.prepend(spinner());
    node.appendChild(b);
  }
  if (is_collapsible(banner)) {
    const collapse = close_icon_button(() => {
      collapsed.add(banner_identity(banner));
      collapsed_at = drawn_banners(home_panel()).indexOf(node);
      rerender_home();
      collapsed_at = -1;
    });
    set_focus_key(collapse, `banner:${banner_identity(banner)}:collapse`);
    collapse.setAttribute("aria-label", translate("Collapse"));
    collapse.title = translate("Collapse");
    node.appendChild(collapse);
  }
  return node;
}

function draw_banners(panel: HTMLElement, reading: StatusReading): void {
  const region = region_status();
  const update = update_state();
  current_banners = collect_banners({
    status: reading.status,
    derived: reading.display,
    reconnecting_long: lasted(reconnecting_since, LONG_RECONNECT_MS, reading.now),
    update: { phase: update.phase, ...update_home_values(update) },
    region,
    region_caption: region ? region_caption(region) : "",
  });
  note_active_conditions(current_banners);
  const existing = new Set(current_banners.map(banner_identity));
  for (const identity of [...collapsed]) if (!existing.has(identity)) collapsed.delete(identity);
  const { shown, more } = visible_banners(current_banners, collapsed);
  for (const banner of shown) panel.appendChild(draw_banner(banner));
  if (more > 0) {
    panel.appendChild(
      el("div", {
        cls: "banner more",
        children: [
          more === 1 ? el("span", { cls: "grow", text: "1 more issue" }) : el("span", { cls: "grow", text: "{count} more issues", values: { count: more } }),
          set_focus_key(button("See all", "chiplink", () => open_view("diagnostics")), "banner:more"),
        ],
      }),
    );
  }
}

function routing_label(routing: string): string {
  return routing ? translate(routing.charAt(0).toUpperCase() + routing.slice(1)) : "";
}

function profile_notice(status: CliStatus): HTMLElement | null {
  const { shown, dismissed } = profile_change_ids();
  if (!shown || shown === dismissed) return null;
  const caption = [
    as_text(status.network).toUpperCase(),
    routing_label(as_text(status.routing)),
    `${typeof status.rules === "number" ? status.rules : 0} ${translate("rules")}`,
  ].join(" · ");
  return el("div", {
    cls: "banner info profile-notice",
    children: [
      el("div", {
        cls: "grow",
        children: [el("div", { cls: "label", text: "Settings changed from command line" }), el("div", { cls: "caption", data: caption })],
      }),
      set_focus_key(button("Close", "chiplink", dismiss_profile_change), "profile-notice:close"),
    ],
  });
}

function worker_card(status: CliStatus): HTMLElement {
  const worker = first_worker(status);
  const state = worker ? worker_state(worker) : "";
  const online = worker !== null && worker_is_ready(state);
  const caption = worker
    ? online
      ? translate("online")
      : translate(state)
    : status.workers_unavailable === true
      ? translate("can't check right now")
      : translate("none yet");
  const card = el("div", { cls: "worker" });
  card.appendChild(
    el("button", {
      cls: "row navrow",
      on_click: () => open_view("worker"),
      attrs: { "data-focus-key": "worker:open" },
      children: [
        worker_mark(online),
        el("span", { cls: "label", text: "Your Worker" }),
        el("span", { cls: "caption", data: caption }),
        el("span", { cls: "spacer" }),
        icon("chevron"),
      ],
    }),
  );
  const action = worker_action_state();
  if (worker) {
    card.appendChild(el("div", { cls: "caption", text: "Private IP {ip}", values: { ip: as_text(worker.overlay_ip) } }));
    const terminal = button("Open Terminal", "secondary", () => {
      const blocker = ui.last_status ? terminal_blocker(ui.last_status) : "";
      if (blocker) show_worker_notice(blocker);
      else void open_worker_terminal_action();
    });
    const home = button("Worker Home", "secondary", () => void open_worker_home_action());
    set_focus_key(terminal, "worker:terminal");
    set_focus_key(home, "worker:home");
    for (const [b, kind, idle] of [
      [terminal, "opening-terminal", "Open Terminal"],
      [home, "opening-home", "Worker Home"],
    ] as const) {
      if (action.pending && action.kind === kind) {
        b.disabled = true;
        b.classList.add("pending");
        b.replaceChildren(spinner(), document.createTextNode(translate("Opening…")));
      } else {
        b.textContent = translate(idle);
      }
    }
    card.appendChild(el("div", { cls: "row btnrow", children: [terminal, home] }));
  }
  if (action.message) {
    const notice = el("div", { cls: `row worker-notice${action.error ? " error-text" : ""}` });
    notice.appendChild(el("span", { cls: "grow", data: action.message }));
    if (!action.pending) notice.appendChild(set_focus_key(button("Close", "link", dismiss_worker_message), "worker:notice-close"));
    card.appendChild(notice);
  }
  return card;
}

function footer(status: CliStatus): HTMLElement {
  const count = current_banners.length;
  const diagnostics = set_focus_key(el("button", { cls: "link", on_click: () => open_view("diagnostics") }), "foot:diagnostics");
  diagnostics.textContent = count ? `${translate("Diagnostics")} · ${count}` : translate("Diagnostics");
  return el("footer", {
    cls: "homefoot",
    children: [
      el("div", {
        cls: "footlinks",
        children: [
          set_focus_key(button("Rules", "link", () => open_view("rules")), "foot:rules"),
          set_focus_key(button("Devices", "link", () => open_view("devices")), "foot:devices"),
          diagnostics,
        ],
      }),
      el("div", { cls: "versionline", data: version_line(ui.app_version, as_text(status.version)) }),
    ],
  });
}

// A control that a redraw disabled (the main button while an action runs) drops the focus; it is
// given back once a later redraw enables it again, unless the user has moved on meanwhile.
let parked_focus_key = "";

// The place of the banner whose collapse button was pressed, while the home redraws without it.
let collapsed_at = -1;

function drawn_banners(panel: HTMLElement): HTMLElement[] {
  return [...panel.querySelectorAll<HTMLElement>(":scope > .banner:not(.more):not(.profile-notice)")];
}

function focus_keys(panel: HTMLElement): string[] {
  return [...panel.querySelectorAll<HTMLElement>("[data-focus-key]")].map((node) => node.getAttribute("data-focus-key") ?? "");
}

function with_key(root: ParentNode, key: string): HTMLElement[] {
  return [...root.querySelectorAll<HTMLElement>("[data-focus-key]")].filter((node) => node.getAttribute("data-focus-key") === key);
}

function usable_control(root: ParentNode, selector: string): HTMLElement | null {
  return [...root.querySelectorAll<HTMLElement>(selector)].find((node) => !node.hidden && !(node as HTMLButtonElement).disabled) ?? null;
}

function main_control(): HTMLElement | null {
  const head = home_head;
  if (!head) return null;
  return [head.main, head.sign_in].find((b) => !b.hidden && !b.disabled) ?? null;
}

/**
 * Where the focus goes when the control that had it left the home view: the banner that took
 * the place of a collapsed one, else the control above the one that went (an error box's Close
 * goes to the control whose failure it showed), else the one below, else the main button.
 */
function focus_after_removal(gone: string, order: readonly string[], banner_at: number): HTMLElement | null {
  const panel = home_panel();
  if (banner_at >= 0) {
    const banners = drawn_banners(panel);
    const taken = banners[Math.min(banner_at, banners.length - 1)];
    return (taken && usable_control(taken, "button, a[href]")) ?? main_control();
  }
  const at = order.indexOf(gone);
  const present = (key: string): HTMLElement | null =>
    key && key !== gone ? (with_key(panel, key).find((node) => !node.hidden && !(node as HTMLButtonElement).disabled) ?? null) : null;
  for (let i = at - 1; i >= 0; i--) {
    const found = present(order[i]!);
    if (found) return found;
  }
  for (let i = at + 1; i < order.length; i++) {
    const found = present(order[i]!);
    if (found) return found;
  }
  return main_control();
}

function focused_key(): string {
  const active = document.activeElement;
  if (!(active instanceof HTMLElement) || active === document.body) return "";
  return active.closest("[data-focus-key]")?.getAttribute("data-focus-key") ?? "";
}

function focus_lost(): boolean {
  const active = document.activeElement;
  return !active || active === document.body || (active instanceof HTMLButtonElement && active.disabled);
}

export function render_home(reading: StatusReading): void {
  const before = focused_key();
  const order = before ? focus_keys(home_panel()) : [];
  const banner_at = collapsed_at;
  keep_focus(() => draw_home(reading));
  if (!focus_lost()) {
    parked_focus_key = "";
    return;
  }
  if (before && order.includes(before) && with_key(document, before).length === 0) {
    parked_focus_key = "";
    focus_after_removal(before, order, banner_at)?.focus({ preventScroll: true });
    return;
  }
  if (before) parked_focus_key = before;
  if (!parked_focus_key) return;
  const target = [...document.querySelectorAll<HTMLElement>("[data-focus-key]")].find(
    (node) => node.getAttribute("data-focus-key") === parked_focus_key,
  );
  if (target && !target.hasAttribute("disabled") && !target.hidden) {
    target.focus({ preventScroll: true });
    parked_focus_key = "";
  }
}

function draw_home(reading: StatusReading): void {
  const head = home_head;
  if (!head) return;
  const { status, display, final: state, now } = reading;
  note_drawn(reading);
  ui.error_box_drawn = false;
  const signed_in = is_signed_in(status);

  set_account_caption(signed_in ? as_text(status.account) : translate("Not signed in"));
  redraw_head();

  const panel = home_panel();
  // The head stays in place, so its buttons keep the focus across redraws.
  for (const child of [...panel.children]) if (child !== head.head) child.remove();
  if (head.head.parentElement !== panel) panel.prepend(head.head);
  const automatic = connection_change.pending && connection_change.kind === "automatic-connection";
  const { title, caption } = home_title_caption(state, status, automatic);
  head.title.className = `title ${state}`;
  head.title.textContent = title;
  head.caption.textContent = caption;
  head.main.hidden = !signed_in;
  head.sign_in.hidden = signed_in;
  // Drawn in the language of this render, as every other text of the head.
  head.sign_in.textContent = translate("Sign in");
  update_main_button(head.main, state);

  if (state !== "disconnecting" && state !== "disconnect-stalled" && !ui.action_in_flight && lasted(connecting_since, SLOW_CONNECT_MS, now)) {
    panel.appendChild(
      el("div", {
        cls: "row cancelrow",
        children: [
          el("span", { cls: "grow", text: "Taking longer than usual" }),
          set_focus_key(button("Cancel", "chiplink", () => void run_action("disconnect")), "home:slow-cancel"),
        ],
      }),
    );
  }
  connecting_timer = schedule_mark_redraw(connecting_since, SLOW_CONNECT_MS, now, connecting_timer);
  reconnecting_timer = schedule_mark_redraw(reconnecting_since, LONG_RECONNECT_MS, now, reconnecting_timer);

  append(panel, render_error_box("connect", false));
  draw_banners(panel, reading);
  append(panel, profile_notice(status));

  if (signed_in) {
    append(panel, render_traffic_control(status, display, state), render_error_box("network", false));
    append(panel, render_routing_control(status, state), render_error_box("routing", false));
    const region = region_status();
    if (region) append(panel, render_region_control(region), render_error_box("exit", false));
    panel.appendChild(worker_card(status));
  }
  append(panel, render_error_box("", true));
  panel.appendChild(footer(status));

  app_element()?.removeAttribute("aria-busy");
  if (!rendered_once) {
    rendered_once = true;
    report_milestone("first_status_rendered");
  }
}

