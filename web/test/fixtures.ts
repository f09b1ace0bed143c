// Small status records for the tests, and a loader that gives each test fresh module state
// wired to a fake bridge.

import { vi } from "vitest";
import type { NativeBridge } from "../src/bridge/bridge";
import type { CliStatus } from "../src/model/status";
import type { FakeBridge } from "./fake_bridge";

/** Signed in, disconnected, nothing running. */
export function status(overrides: Partial<CliStatus> = {}): CliStatus {
  return {
    logged_in: true,
    account: "ada@example.com",
    version: "1.2.3+abc",
    network_access: "online",
    connection_state: "disconnected",
    tunnel_running: false,
    tunnel_starting: false,
    lifecycle_state: "stopped",
    peers: 0,
    network: "tun",
    routing: "smart",
    rules: 2,
    workers: [{ state: "ready", overlay_ip: "100.64.0.2" }],
    workers_unavailable: false,
    conditions: [],
    ...overrides,
  };
}

export function connected(overrides: Partial<CliStatus> = {}): CliStatus {
  return status({
    connection_state: "connected",
    tunnel_running: true,
    lifecycle_state: "running",
    peers: 1,
    last_handshake_age_seconds: 5,
    overlay_ip: "100.64.0.9",
    ...overrides,
  });
}

export async function load_app(bridge: FakeBridge) {
  vi.resetModules();
  const bridge_module = await import("../src/bridge/bridge");
  bridge_module.setBridge(bridge as unknown as NativeBridge);
  return {
    startup: await import("../src/app/startup"),
    state: await import("../src/model/state"),
    poll: await import("../src/app/poll"),
    actions: await import("../src/flows/actions"),
    frame: await import("../src/widgets/frame"),
    home: await import("../src/views/home/home"),
    i18n: await import("../src/texts/i18n"),
    updates: await import("../src/flows/updates"),
    activity: await import("../src/model/activity"),
    cli: await import("../src/model/cli"),
  };
}

export type App = Awaited<ReturnType<typeof load_app>>;

// One jsdom window serves every test of a file, while each boot loads the app afresh: the
// listeners of an earlier boot must not answer the next test's keys and events.
type Registration = [EventTarget, string, EventListenerOrEventListenerObject, boolean | AddEventListenerOptions | undefined];
const registrations: Registration[] = [];
let tracking = false;

function track_listeners(): void {
  if (tracking) return;
  tracking = true;
  for (const target of [window, document] as EventTarget[]) {
    const original = target.addEventListener.bind(target);
    target.addEventListener = (type: string, listener: EventListenerOrEventListenerObject | null, options?: boolean | AddEventListenerOptions) => {
      if (listener) registrations.push([target, type, listener, options]);
      original(type, listener, options);
    };
  }
}

function forget_previous_page(): void {
  track_listeners();
  for (const [target, type, listener, options] of registrations.splice(0)) target.removeEventListener(type, listener, options);
  vi.clearAllTimers();
}

export const FIRST_FRAME = '<main id="app" aria-busy="true"><section class="startup-shell">halvoran</section></main>';

export interface BootOptions {
  status?: CliStatus | (() => CliStatus);
  language?: string;
  app_version?: string | null;
}

/**
 * Starts the whole web UI on the first frame with a bridge that answers the start-up calls and
 * the status query, unless the test has set its own handlers for them.
 */
export async function boot(bridge: FakeBridge, options: BootOptions = {}): Promise<App> {
  forget_previous_page();
  document.body.innerHTML = FIRST_FRAME;
  const current = options.status ?? status();
  bridge
    .on_default("get_language_preference", () => ({ preference: "system", effective_locale: options.language ?? "en" }))
    .on_default("desktop_update_handoff", () => ({ recovering: false, target_version: "" }))
    .on_default("plugin:app|version", () => (options.app_version === null ? new Promise(() => {}) : (options.app_version ?? "0.2.193")))
    .on_default("take_tray_connect_request", () => false)
    .on_default("take_tray_disconnect_request", () => ({ pending: false, quit: false }))
    .on_default("run_cli", (a) => {
      const args = a.args as string[];
      if (args[0] === "status") {
        const record = typeof current === "function" ? current() : current;
        return { code: 0, stdout: JSON.stringify({ data: record }), stderr: "" };
      }
      return { code: 0, stdout: JSON.stringify({ data: {} }), stderr: "" };
    });
  const app = await load_app(bridge);
  await app.startup.start_app();
  for (let i = 0; i < 5; i++) await vi.advanceTimersByTimeAsync(0);
  return app;
}
