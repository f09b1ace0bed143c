// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { advance, cli_failure, deferred, FakeBridge, ok, settle } from "./fake_bridge";
import { boot, status } from "./fixtures";

let bridge: FakeBridge;

beforeEach(() => {
  vi.useFakeTimers({ now: new Date("2024-05-01T10:00:00Z") });
  bridge = new FakeBridge();
});

afterEach(() => {
  vi.useRealTimers();
  Object.defineProperty(document, "visibilityState", { configurable: true, get: () => "visible" });
});

describe("start-up", () => {
  it("keeps the first frame until the language and the post-update state have answered", async () => {
    const language = deferred<unknown>();
    const handoff = deferred<unknown>();
    bridge.on("get_language_preference", () => language.promise).on("desktop_update_handoff", () => handoff.promise);
    const booted = boot(bridge);
    // The first boot imports the whole page: on a busy machine that alone can outlast waitFor's 1 s.
    await vi.waitFor(() => expect(bridge.of("get_language_preference")).toHaveLength(1), { timeout: 120_000 });
    expect(document.querySelector(".startup-shell")).not.toBeNull();
    language.resolve({ preference: "system", effective_locale: "en" });
    await advance(0);
    expect(document.querySelector(".startup-shell")).not.toBeNull();
    handoff.resolve({ recovering: false, target_version: "" });
    await booted;
    expect(document.querySelector(".startup-shell")).toBeNull();
    expect(document.querySelector("#app > .shellhead")).not.toBeNull();
    expect(document.querySelector("#app > .track > .panel.homep")).not.toBeNull();
  });

  it("beats every 5 s and answers the watchdog's probe", async () => {
    await boot(bridge);
    const beats = (): number => bridge.of("renderer_heartbeat").length;
    expect(beats()).toBe(1);
    await advance(15_000);
    expect(beats()).toBe(4);
    window.__halvoranPing?.();
    expect(beats()).toBe(5);
  });

  it("reports the first paint with its time and uncaught errors scrubbed", async () => {
    await boot(bridge);
    await advance(50);
    expect(bridge.of("record_renderer_milestone")[0]?.args).toEqual({ milestone: "bootstrap_painted", elapsedMs: expect.any(Number) });
    window.dispatchEvent(new ErrorEvent("error", { error: new TypeError("boom at https://x.example/a") }));
    const rejection = new Event("unhandledrejection") as Event & { reason?: unknown };
    rejection.reason = "lost";
    window.dispatchEvent(rejection);
    expect(bridge.of("record_renderer_error").map((c) => c.args)).toEqual([
      { kind: "error", message: "TypeError: boom at <redacted-url>" },
      { kind: "unhandled_rejection", message: "Error: lost" },
    ]);
  });

  it("starts with a full query, marks the platform and skips the macOS service check elsewhere", async () => {
    await boot(bridge);
    expect(bridge.cli_args()[0]).toEqual(["status", "--json"]);
    expect(document.documentElement.classList.contains("plat-linux")).toBe(true);
    expect(bridge.of("get_tunnel_at_boot")).toEqual([]);
    expect(bridge.of("desktop_update_check")).toHaveLength(1);
  });

  it("checks for updates silently every 6 hours", async () => {
    bridge.on("desktop_update_check", () => Promise.reject("feed down"));
    await boot(bridge);
    await advance(21_600_000);
    expect(bridge.of("desktop_update_check")).toHaveLength(2);
    expect(document.querySelectorAll(".banner")).toHaveLength(0);
  });

  it("logs a post-update recovery and shows its state", async () => {
    bridge.on("desktop_update_handoff", () => ({ recovering: true, target_version: "0.3.0" }));
    await boot(bridge, { status: status({ connection_state: "connecting", tunnel_running: true, peers: 0 }) });
    expect(bridge.of("record_client_activity").map((c) => c.args.entry)).toContainEqual(expect.stringMatching(/Desktop update recovery 0\.3\.0 done$/));
    expect(document.querySelector(".homep .title")?.textContent).toBe("Restoring your connection…");
    expect(bridge.of("set_tray_state").map((c) => c.args.state)).toEqual(["recovering"]);
  });
});

describe("polling after start", () => {
  const status_queries = (): string[][] => bridge.cli_args().filter((a) => a[0] === "status");
  it("a hidden window still refreshes first, then polls once a minute and refreshes when shown", async () => {
    Object.defineProperty(document, "visibilityState", { configurable: true, get: () => "hidden" });
    await boot(bridge);
    expect(status_queries()).toHaveLength(1);
    await advance(59_000);
    expect(status_queries()).toHaveLength(1);
    await advance(1_000);
    expect(status_queries()).toHaveLength(2);
    Object.defineProperty(document, "visibilityState", { configurable: true, get: () => "visible" });
    document.dispatchEvent(new Event("visibilitychange"));
    await settle();
    expect(status_queries()).toHaveLength(3);
    await advance(2_000);
    expect(status_queries()).toHaveLength(4);
  });

  it("refreshes when the shell presents the window", async () => {
    await boot(bridge);
    bridge.clear();
    bridge.emit("shell-presented");
    await settle();
    expect(bridge.cli_args()).toHaveLength(1);
  });
});

describe("tray requests", () => {
  it.each<[string, () => unknown, boolean]>([
    ["quits after a Disconnect that worked", () => ok({}), true],
    ["stays when the Disconnect failed", () => cli_failure("tunnel busy", ""), false],
  ])("a Disconnect-and-Quit made before the page was ready %s", async (_name, disconnect, exits) => {
    bridge.on("take_tray_disconnect_request", () => ({ pending: true, quit: true }));
    bridge.on("run_cli", (a) => ((a.args as string[])[0] === "disconnect" ? disconnect() : ok(status())));
    await boot(bridge);
    await settle();
    expect(bridge.cli_args()).toContainEqual(["disconnect", "--json"]);
    expect(bridge.of("exit_desktop").length > 0).toBe(exits);
  });

  it("takes a Connect request on the tray's event", async () => {
    await boot(bridge);
    bridge.on("take_tray_connect_request", () => true);
    bridge.emit("connect-requested");
    await settle();
    expect(bridge.cli_args()).toContainEqual(["connect", "--json"]);
  });

  it("a tray request during another connection change does nothing", async () => {
    await boot(bridge);
    bridge.on("run_cli", (a) => ((a.args as string[])[0] === "connect" ? new Promise(() => {}) : ok(status())));
    bridge.on("take_tray_connect_request", () => true);
    bridge.on("take_tray_disconnect_request", () => ({ pending: true, quit: false }));
    bridge.emit("connect-requested");
    await settle();
    bridge.emit("disconnect-requested");
    await settle();
    expect(bridge.cli_args().filter((a) => a[0] === "connect" || a[0] === "disconnect")).toEqual([["connect", "--json"]]);
  });

  it("a failed take counts as no request", async () => {
    bridge.on("take_tray_connect_request", () => Promise.reject("gone"));
    await boot(bridge);
    bridge.emit("connect-requested");
    await settle();
    expect(bridge.cli_args().some((a) => a[0] === "connect")).toBe(false);
  });
});
