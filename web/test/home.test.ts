// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { CliStatus } from "../src/model/status";
import { advance, answer_dialog, cli_failure, deferred, dialog_title, FakeBridge, settle } from "./fake_bridge";
import { boot, connected, status, type App } from "./fixtures";

let bridge: FakeBridge;
let app: App;
let current: CliStatus;

beforeEach(() => {
  vi.useFakeTimers({ now: new Date("2024-05-01T10:00:00Z") });
  bridge = new FakeBridge();
  current = status();
});

afterEach(() => {
  vi.useRealTimers();
});

async function start(options: Parameters<typeof boot>[1] = {}): Promise<void> {
  app = await boot(bridge, { status: () => current, ...options });
}

/** Shows a new status through the poll. */
async function show(next: CliStatus): Promise<void> {
  current = next;
  await app.poll.request_refresh();
  await settle();
}

const panel = (): HTMLElement => document.querySelector(".homep")!;
const text = (selector: string): string | null => panel().querySelector(selector)?.textContent ?? null;
const main_button = (): HTMLButtonElement => panel().querySelector<HTMLButtonElement>(".homehead .connect-action:not(.signin)")!;
const banners = (): string[] => [...panel().querySelectorAll(".banner")].map((b) => b.querySelector(".grow")?.textContent ?? "");

describe("the home head by display state", () => {
  const running = { connection_state: "other", tunnel_running: true, lifecycle_state: "running", peers: 1, last_handshake_age_seconds: 5, overlay_ip: "100.64.0.9" };
  it.each<[string, Partial<CliStatus>, string, string, string]>([
    ["disconnected", {}, "Not connected", "Your settings are saved", "Connect"],
    ["connecting with a start phase", { connection_state: "connecting", start_phase: "fetching-config" }, "Connecting…", "Fetching your workspace config", "Connecting…"],
    ["connecting without a known phase", { connection_state: "connecting", start_phase: "warp" }, "Connecting…", "Bringing up the tunnel", "Connecting…"],
    ["connected", { ...running, connection_state: "connected" }, "Connected", "100.64.0.9 · Worker online", "Disconnect"],
    ["connected on a slow link", { ...running, connection_state: "connected", connection_reason: "link_slow" }, "Connected", "100.64.0.9 · This network is slow — traffic is still going through", "Disconnect"],
    ["connected, run by another install", { ...running, connection_state: "connected", tunnel_owner: "the command-line client" }, "Connected", "Run by the command-line client · 100.64.0.9", "Disconnect"],
    ["reconnecting", { ...running, last_handshake_age_seconds: 400 }, "Reconnecting…", "Trying to restore the connection", "Disconnect"],
    ["captive", { network_access: "captive" }, "Wi-Fi sign-in required", "Automatic capture is paused until you sign in", "Disconnect"],
    ["blocked with a known reason", { ...running, connection_state: "blocked", connection_reason: "client.carriers_down" }, "Needs your attention", "nothing can get out through this network — try a different one", "Disconnect"],
    ["disconnecting", { ...running, connection_state: "connected", intent_connected: false }, "Disconnecting…", "Stopping the tunnel", "Disconnecting…"],
    ["disconnect stalled", { ...running, connection_state: "connected", intent_connected: false, intent_since_unix: Date.parse("2024-05-01T09:59:00Z") / 1000 }, "Disconnect not complete", "The tunnel has not stopped. Retry disconnect or open Diagnostics.", "Retry disconnect"],
  ])("%s", async (_name, overrides, title, caption, label) => {
    current = status(overrides);
    await start();
    const state = app.state.final_state(current);
    expect(panel().querySelector(".title")?.className).toBe(`title ${state}`);
    expect(text(".title")).toBe(title);
    expect(text(".headtext .caption")).toBe(caption);
    expect(main_button().textContent).toBe(label);
    expect(main_button().hidden).toBe(false);
  });

  it("a Disconnect that stalls while the status stays the same turns the home and the tray together", async () => {
    // Only the clock moves: the program keeps answering the same status, 25 s after the Disconnect.
    const since = Date.parse("2024-05-01T09:59:35Z") / 1000;
    current = connected({ intent_connected: false, intent_since_unix: since });
    await start();
    const tray = (): unknown => bridge.of("set_tray_state").at(-1)?.args.state;
    expect([text(".title"), tray()]).toEqual(["Disconnecting…", "disconnecting"]);
    await advance(4_500);
    expect([text(".title"), tray()]).toEqual(["Disconnecting…", "disconnecting"]);
    await advance(1_000);
    expect([text(".title"), panel().querySelector(".title")?.className, main_button().textContent, tray()]).toEqual([
      "Disconnect not complete",
      "title disconnect-stalled",
      "Retry disconnect",
      "disconnect-stalled",
    ]);
  });

  it("signed out shows Sign in and no Worker card", async () => {
    current = status({ logged_in: false });
    await start();
    expect(text(".title")).toBe("Sign in to connect");
    expect(main_button().hidden).toBe(true);
    expect(panel().querySelector<HTMLButtonElement>(".signin")?.hidden).toBe(false);
    expect(panel().querySelector(".worker")).toBeNull();
    expect(document.querySelector(".shellhead .account")?.textContent).toBe("Not signed in");
    panel().querySelector<HTMLButtonElement>(".signin")!.click();
    expect(app.state.ui.current_view).toBe("login");
  });

  it("shows the skeleton until the first status, then reports the first render", async () => {
    const first = deferred<unknown>();
    bridge.on("run_cli", () => first.promise);
    await start();
    expect(panel().querySelector(".home-bootstrap .skelrow")).not.toBeNull();
    expect(document.getElementById("app")?.getAttribute("aria-busy")).toBe("true");
    first.resolve({ code: 0, stdout: JSON.stringify({ data: status() }), stderr: "" });
    await advance(100);
    expect(panel().querySelector(".home-bootstrap")).toBeNull();
    expect(document.getElementById("app")?.hasAttribute("aria-busy")).toBe(false);
    expect(bridge.of("record_renderer_milestone").map((c) => c.args.milestone)).toContain("first_status_rendered");
  });

  it("draws the view once for two identical statuses", async () => {
    await start();
    const footer = panel().querySelector(".homefoot");
    await show(status());
    expect(panel().querySelector(".homefoot")).toBe(footer);
    await show(status({ rules: 5 }));
    expect(panel().querySelector(".homefoot")).not.toBe(footer);
  });

  it.each([
    [null, "CLI 1.2.3"],
    ["0.2.193", "v0.2.193 · CLI 1.2.3"],
  ])("with the application version %s the footer reads %s", async (app_version, line) => {
    await start({ app_version });
    expect(text(".versionline")).toBe(line);
  });

  it("writes data as text, never as markup", async () => {
    current = status({ account: "<img src=x onerror=alert(1)>", conditions: [{ code: "x", severity: "blocking", title: "<b>bold</b>" }] });
    await start();
    expect(document.querySelector(".shellhead .account")?.textContent).toBe("<img src=x onerror=alert(1)>");
    expect(document.querySelector("img, b")).toBeNull();
    expect(banners()).toContain("<b>bold</b>");
  });
});

describe("an idle home", () => {
  // The program prints the same text for the same state, as the stand-in program does.
  const outputs: Record<string, string> = {
    "status --json": JSON.stringify({ data: status() }),
    "status --local --json": JSON.stringify({ data: status({ workers: undefined, workers_unavailable: undefined }) }),
    "exit --json": JSON.stringify({ data: { desired: "worker", actual: "worker", status: "ready", transition_phase: "idle", allowed_regions: ["worker", "us"] } }),
  };

  it("reads, writes out and draws nothing while the program keeps answering the same", async () => {
    bridge.on("run_cli", (a) => ({ code: 0, stdout: outputs[(a.args as string[]).join(" ")] ?? '{"data":{}}', stderr: "" }));
    await start();
    await advance(20_000);
    expect(panel().querySelector(".exit-control")).not.toBeNull();
    let mutations = 0;
    const observer = new MutationObserver((records) => void (mutations += records.length));
    observer.observe(document, { subtree: true, childList: true, attributes: true, characterData: true });
    const parse = vi.spyOn(JSON, "parse");
    const stringify = vi.spyOn(JSON, "stringify");
    const create = vi.spyOn(document, "createElement");
    bridge.clear();
    // Full and local queries, region queries and heartbeats: 32 s of them.
    await advance(32_000);
    observer.disconnect();
    const outputs_read = parse.mock.calls.filter(([text]) => Object.values(outputs).includes(text)).length;
    const written = stringify.mock.results.filter((r) => typeof r.value === "string" && /ada@example\.com|allowed_regions/.test(r.value)).length;
    expect(new Set(bridge.cli_args().map((a) => a.join(" ")))).toEqual(new Set(Object.keys(outputs)));
    expect({ outputs_read, written, created: create.mock.calls.length, mutations }).toEqual({ outputs_read: 0, written: 0, created: 0, mutations: 0 });
  });
});

describe("the main button", () => {
  it("runs connect --json and shows the pending state", async () => {
    await start();
    bridge.on("run_cli", (a) =>
      (a.args as string[])[0] === "connect" ? new Promise(() => {}) : { code: 0, stdout: JSON.stringify({ data: current }), stderr: "" },
    );
    main_button().click();
    await settle();
    expect(bridge.cli_args()).toContainEqual(["connect", "--json"]);
    expect(text(".title")).toBe("Connecting…");
    expect(main_button().disabled).toBe(true);
    expect(main_button().querySelector(".spin")).not.toBeNull();
  });

  it("a failing connect shows the program's text under the button, with Try again", async () => {
    await start();
    bridge.on("run_cli", (a) => {
      const args = a.args as string[];
      if (args[0] === "connect") return cli_failure("wintun driver missing", "", 1, "starting…\n");
      return { code: 0, stdout: JSON.stringify({ data: current }), stderr: "" };
    });
    main_button().click();
    await advance(10);
    const box = panel().querySelector(".errorbox");
    expect(box?.querySelector(".error")?.textContent).toBe("wintun driver missing");
    expect(box?.previousElementSibling?.classList.contains("homehead")).toBe(true);
    const labels = [...box!.querySelectorAll("button")].map((b) => b.textContent);
    expect(labels).toEqual(["Try again", "Run diagnostics", "Close"]);
    [...box!.querySelectorAll("button")].find((b) => b.textContent === "Close")!.click();
    expect(panel().querySelector(".errorbox")).toBeNull();
  });

  it("shows the program's advice under its message, after a failed action and a failed status", async () => {
    await start();
    const hint = "Run: sudo systemctl start halvoran";
    let status_fails = false;
    bridge.on("run_cli", (a) => {
      const args = a.args as string[];
      if (args[0] === "connect" || status_fails) return cli_failure("the Halvoran service is not running", "service-down", 1, "", hint);
      return { code: 0, stdout: JSON.stringify({ data: current }), stderr: "" };
    });
    main_button().click();
    await advance(10);
    expect(panel().querySelector(".errorbox .error")?.textContent).toBe(`the Halvoran service is not running\n${hint}`);
    status_fails = true;
    await app.poll.request_refresh();
    await settle();
    expect(panel().querySelector(":scope > .error")?.textContent).toBe(`the Halvoran service is not running\n${hint}`);
  });

  it("asks before stopping a tunnel that another install runs", async () => {
    current = connected({ tunnel_owner: "an older Halvoran" });
    await start();
    main_button().click();
    await settle();
    expect(dialog_title()).toBe("Disconnect the tunnel?");
    expect(document.querySelector(".overlay .modal-body")?.textContent).toContain("an older Halvoran");
    answer_dialog("Cancel");
    await settle();
    expect(bridge.cli_args()).not.toContainEqual(["disconnect", "--json"]);
  });

  it("offers Cancel once connecting takes longer than 5 s, without a new status", async () => {
    current = status({ connection_state: "connecting" });
    await start();
    await advance(4_900 - 50);
    expect(panel().querySelector(".cancelrow")).toBeNull();
    await advance(250);
    expect(text(".cancelrow .grow")).toBe("Taking longer than usual");
  });

  it("hides the slow row once a disconnect is the intent", async () => {
    current = status({ connection_state: "connecting" });
    await start();
    await advance(6_000);
    expect(panel().querySelector(".cancelrow")).not.toBeNull();
    await show(status({ connection_state: "connecting", tunnel_running: true, peers: 0, intent_connected: false }));
    expect(panel().querySelector(".cancelrow")).toBeNull();
  });
});

describe("banners", () => {
  const blocking = (code: string) => ({ code, severity: "blocking", title: code, detail: "", remedy: "" });

  it("shows two, counts the rest, and the footer counts them all", async () => {
    bridge.on("desktop_update_check", () => ({ version: "0.3.0" }));
    current = status({
      conditions: [blocking("start-failed"), blocking("capture-residue"), blocking("session-rejected"), { code: "note", severity: "info" }],
      workers: [{ state: "offline" }],
    });
    await start();
    expect(banners()).toEqual(["The tunnel could not start", "A leftover system proxy is still pointing at Halvoran", "3 more issues"]);
    expect(text(".footlinks .link:last-child")).toBe("Diagnostics · 5");
    expect(app.home.active_conditions().map((c) => c.key)).toEqual([
      "condition:start-failed",
      "condition:capture-residue",
      "condition:session-rejected",
      "worker-offline",
      "update-available",
    ]);
  });

  it("a collapsed banner stays hidden until its text changes, and still counts", async () => {
    current = status({ conditions: [{ code: "custom", severity: "blocking", title: "Quota reached" }] });
    await start();
    panel().querySelector<HTMLButtonElement>(".banner .notice-dismiss")!.click();
    expect(banners()).toEqual([]);
    expect(text(".footlinks .link:last-child")).toBe("Diagnostics · 1");
    await show(status({ conditions: [{ code: "custom", severity: "blocking", title: "Quota reached again" }] }));
    expect(banners()).toEqual(["Quota reached again"]);
  });

  it("in-progress banners cannot be collapsed", async () => {
    current = status({ network_access: "recovering" });
    await start();
    const recovering = panel().querySelector(".banner.info.pending")!;
    expect(recovering.querySelector(".notice-dismiss")).toBeNull();
    expect(recovering.querySelector(".spin")).not.toBeNull();
  });

  it("warns after 10 s of reconnecting, without a new status", async () => {
    current = connected({ connection_state: "other", last_handshake_age_seconds: 500 });
    await start();
    expect(banners()).toEqual([]);
    await advance(10_200);
    expect(banners()).toEqual(["Still trying to restore the connection"]);
  });

  it("a remedy reconnects", async () => {
    current = status({ conditions: [{ code: "carriers-down", severity: "blocking", remedy: "RECONNECT" }] });
    await start();
    [...panel().querySelectorAll<HTMLButtonElement>(".banner button")].find((b) => b.textContent === "Reconnect")!.click();
    await settle();
    expect(bridge.cli_args()).toContainEqual(["connect", "--json"]);
  });

  it("the captive banner's sign-in opens the portal page with the focus", async () => {
    current = status({ network_access: "captive" });
    bridge.on("open_captive_portal_window", () => null);
    await start();
    bridge.on("run_cli", (a) => {
      const args = a.args as string[];
      if (args[0] === "portal") return { code: 0, stdout: JSON.stringify({ data: { status: "captive", available: true, url: "http://portal.example/login", host: "portal.example" } }), stderr: "" };
      return { code: 0, stdout: JSON.stringify({ data: current }), stderr: "" };
    });
    [...panel().querySelectorAll<HTMLButtonElement>(".banner button")].find((b) => b.textContent === "Open sign-in")!.click();
    await settle();
    expect(bridge.of("open_captive_portal_window").map((c) => c.args)).toEqual([{ url: "http://portal.example/login", focus: true }]);
  });
});

describe("the Worker card", () => {
  it.each<[string, string, Partial<CliStatus>, string, boolean]>([
    ["online", "en", { workers: [{ state: "running", overlay_ip: "100.64.0.2" }] }, "online", true],
    ["rebuilding, its state looked up", "zh-CN", { workers: [{ state: "rebuilding", overlay_ip: "100.64.0.2" }] }, "正在重建", true],
    ["not answering", "zh-CN", { workers: [], workers_unavailable: true }, "暂时无法检查", false],
    ["not there yet", "zh-CN", { workers: [] }, "暂无", false],
  ])("%s (%s)", async (_name, language, overrides, caption, has_actions) => {
    current = status(overrides);
    await start({ language });
    expect(text(".worker .navrow .caption")).toBe(caption);
    expect(panel().querySelector(".worker .btnrow") !== null).toBe(has_actions);
  });

  it("explains a blocked terminal instead of opening it", async () => {
    await start();
    [...panel().querySelectorAll<HTMLButtonElement>(".worker button")].find((b) => b.textContent === "Open Terminal")!.click();
    await settle();
    expect(text(".worker-notice .grow")).toBe("Connect first — your Worker is only reachable over the private network.");
    expect(bridge.cli_args()).not.toContainEqual(["ssh", "--json"]);
    expect(bridge.of("open_worker_terminal")).toEqual([]);
  });

  it("opens the terminal when connected and SSH is set up", async () => {
    current = connected();
    await start();
    bridge.on("run_cli", (a) => {
      const args = a.args as string[];
      const data = args[0] === "ssh" ? { configured: true } : current;
      return { code: 0, stdout: JSON.stringify({ data }), stderr: "" };
    });
    [...panel().querySelectorAll<HTMLButtonElement>(".worker button")].find((b) => b.textContent === "Open Terminal")!.click();
    await settle();
    expect(bridge.of("open_worker_terminal")).toHaveLength(1);
  });
});

describe("in Simplified Chinese", () => {
  it("draws the head, the button and the footer in Chinese", async () => {
    await start({ language: "zh-CN" });
    expect(document.documentElement.lang).toBe("zh-CN");
    expect(text(".title")).toBe("未连接");
    expect(main_button().textContent).toBe("连接");
    expect(text(".footlinks .link")).toBe("规则");
  });
});

describe("keyboard focus across redraws", () => {
  it("stays on the main button and on a replaced footer link when the view draws again", async () => {
    await start();
    main_button().focus();
    await show(status({ rules: 5 }));
    expect(document.activeElement).toBe(main_button());
    panel().querySelector<HTMLButtonElement>(".footlinks .link")!.focus();
    await show(status({ rules: 6 }));
    expect(document.activeElement?.textContent).toBe("Rules");
    expect(document.activeElement?.isConnected).toBe(true);
  });

  it("follows the main button through a connect that disables it", async () => {
    await start();
    const run = deferred<unknown>();
    bridge.on("run_cli", (a) =>
      (a.args as string[])[0] === "connect" ? run.promise : { code: 0, stdout: JSON.stringify({ data: current }), stderr: "" },
    );
    main_button().focus();
    main_button().click();
    await settle();
    expect(main_button().disabled).toBe(true);
    // A web view drops the focus from a disabled button.
    (document.activeElement as HTMLElement | null)?.blur();
    run.resolve({ code: 0, stdout: "{}", stderr: "" });
    await show(connected());
    expect(main_button().disabled).toBe(false);
    expect(document.activeElement).toBe(main_button());
  });

  it("the gear button keeps the focus on every home redraw", async () => {
    await start();
    document.querySelector<HTMLButtonElement>(".shellhead .iconbtn")!.focus();
    await show(status({ rules: 9 }));
    expect(document.activeElement?.classList.contains("iconbtn")).toBe(true);
  });
});

describe("the profile-change notice", () => {
  it("shows a change from the command line once, until closed, also after a reload", async () => {
    const change = { source: "cli", revision: 4, operation_id: "op-1", changed_at_unix_ms: Date.now() - 120_000, kind: "network" };
    current = status({ network: "proxy", routing: "global", rules: 3, profile_revision: 4, last_profile_change: change });
    await start();
    const notice = (): HTMLElement | null => panel().querySelector(".profile-notice");
    expect(notice()?.querySelector(".label")?.textContent).toBe("Settings changed from command line");
    expect(notice()?.querySelector(".caption")?.textContent).toBe("PROXY · Global · 3 rules");
    [...notice()!.querySelectorAll("button")].find((b) => b.textContent === "Close")!.click();
    expect(notice()).toBeNull();
    expect(localStorage.getItem("halvoran.dismissed-profile-change.v1")).toBe("op-1");
    await start();
    expect(notice()).toBeNull();
    await show(status({ ...current, profile_revision: 5, last_profile_change: { ...change, revision: 5, operation_id: "op-2" } }));
    expect(notice()).not.toBeNull();
  });
});

describe("the home view and the language", () => {
  it.each([
    ["en", "zh-CN", "未连接", "连接"],
    ["zh-CN", "en", "Not connected", "Connect"],
  ])("is drawn in the new language on the way back from Settings (%s to %s)", async (from, to, title, button) => {
    bridge.on("set_language_preference", (a) => ({ preference: a.preference, effective_locale: a.preference }));
    await start({ language: from });
    app.frame.open_view("settings");
    await advance(20);
    const select = document.querySelector<HTMLSelectElement>(".pagebody select.language-select")!;
    select.value = to;
    select.dispatchEvent(new Event("change", { bubbles: true }));
    await settle();
    document.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true }));
    await advance(300);
    await settle();
    expect(text(".title")).toBe(title);
    expect(main_button().textContent).toBe(button);
  });
});
