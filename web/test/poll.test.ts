// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { CliStatus } from "../src/model/status";
import { advance, cli_failure, deferred, FakeBridge, ok, settle, type CliRunResult } from "./fake_bridge";
import { connected, load_app, status, type App } from "./fixtures";

let bridge: FakeBridge;
let app: App;
let drawn: CliStatus[];
let errors: string[];
let answer: (args: string[]) => CliRunResult | Promise<CliRunResult>;

beforeEach(async () => {
  vi.useFakeTimers({ now: new Date("2024-05-01T10:00:00Z") });
  bridge = new FakeBridge();
  app = await load_app(bridge);
  drawn = [];
  errors = [];
  app.poll.set_refresh_view({ render_home_if_changed: (r) => void drawn.push(r.status), show_home_error: (t) => void errors.push(t) });
  answer = () => ok(status());
  bridge.on("run_cli", (a) => answer(a.args as string[]));
});

afterEach(() => {
  vi.useRealTimers();
  Object.defineProperty(document, "visibilityState", { configurable: true, get: () => "visible" });
});

// Status queries only: the region control asks for its own status after each refresh.
const queries = (): string[] => bridge.cli_args().filter((a) => a[0] === "status").map((a) => a.join(" "));

describe("request_refresh", () => {
  it("joins requests made while one runs into exactly one more round", async () => {
    const first = deferred<CliRunResult>();
    answer = () => first.promise;
    const running = app.poll.request_refresh();
    expect(app.poll.request_refresh()).toBe(running);
    void app.poll.request_refresh({ workers: true });
    void app.poll.request_refresh({ fresh: true });
    answer = () => ok(status());
    first.resolve(ok(status()));
    await settle();
    await advance(0);
    expect(queries()).toEqual(["status --json", "status --json"]);
  });

  it("a fresh-only request asks for one more local round", async () => {
    await app.poll.request_refresh();
    bridge.clear();
    const first = deferred<CliRunResult>();
    answer = () => first.promise;
    void app.poll.request_refresh();
    void app.poll.request_refresh({ fresh: true });
    answer = () => ok(status());
    first.resolve(ok(status()));
    await settle();
    expect(queries()).toEqual(["status --local --json", "status --local --json"]);
  });

  it("queries with Workers first, then locally, and fully again after 15 s", async () => {
    await app.poll.request_refresh();
    await advance(2_000);
    await app.poll.request_refresh();
    await advance(13_000);
    await app.poll.request_refresh();
    expect(queries()).toEqual(["status --json", "status --local --json", "status --json"]);
  });

  it("keeps the Workers across local queries of the same account", async () => {
    answer = () => ok(status({ workers: [{ state: "ready", overlay_ip: "100.64.0.2" }] }));
    await app.poll.request_refresh();
    answer = () => ok(status({ workers: undefined, workers_unavailable: undefined }));
    await app.poll.request_refresh();
    expect(app.state.ui.last_status?.workers).toEqual([{ state: "ready", overlay_ip: "100.64.0.2" }]);
    expect(queries()).toHaveLength(2);
  });

  it("a local answer that repeats itself after a full one with other Workers keeps the new Workers", async () => {
    const local: CliRunResult = { code: 0, stdout: JSON.stringify({ data: status({ workers: undefined, workers_unavailable: undefined }) }), stderr: "" };
    let workers = [{ state: "ready", overlay_ip: "100.64.0.2" }];
    answer = (args) => (args.includes("--local") ? local : ok(status({ workers })));
    await app.poll.request_refresh();
    await app.poll.request_refresh();
    workers = [{ state: "offline", overlay_ip: "100.64.0.2" }];
    await app.poll.request_refresh({ workers: true });
    await app.poll.request_refresh();
    expect(queries()).toEqual(["status --json", "status --local --json", "status --json", "status --local --json"]);
    expect(app.state.ui.last_status?.workers).toEqual([{ state: "offline", overlay_ip: "100.64.0.2" }]);
  });

  it("a local answer for another account is followed at once by a full query", async () => {
    await app.poll.request_refresh();
    answer = (args) => ok(status({ account: "grace@example.com", workers: args.includes("--local") ? undefined : [] }));
    await app.poll.request_refresh();
    await settle();
    expect(queries()).toEqual(["status --json", "status --local --json", "status --json"]);
    expect(app.state.ui.last_status?.workers).toEqual([]);
  });

  it("a failed query shows its text on home and keeps the last status", async () => {
    await app.poll.request_refresh();
    const before = app.state.ui.last_status;
    answer = () => ({ code: 0, stdout: "not json", stderr: "" });
    await app.poll.request_refresh();
    expect(app.state.ui.last_status).toBe(before);
    expect(errors).toHaveLength(1);
    app.state.ui.current_view = "devices";
    await app.poll.request_refresh();
    expect(errors).toHaveLength(1);
  });
});

describe("what a refresh updates", () => {
  it("keeps the start error only while disconnected without a connect intent", async () => {
    answer = () => ok(status({ last_start_error: "wintun missing" }));
    await app.poll.request_refresh();
    expect(app.state.ui.start_error_memo).toBe("wintun missing");
    app.state.ui.start_error_dismissed = "wintun missing";
    answer = () => ok(status({ last_start_error: "wintun missing", lifecycle_state: "starting", intent_connected: true }));
    await app.poll.request_refresh();
    expect(app.state.ui.start_error_memo).toBe("");
    expect(app.state.ui.start_error_dismissed).toBe("");
  });

  it("drops the local intent once the program reports its own", async () => {
    app.state.ui.local_intent = true;
    answer = () => ok(status({ lifecycle_state: "starting" }));
    await app.poll.request_refresh();
    expect(app.state.ui.local_intent).toBe(true);
    answer = () => ok(connected({ intent_connected: true }));
    await app.poll.request_refresh();
    expect(app.state.ui.local_intent).toBeNull();
  });

  // A busy service answers the status slowly: the query in flight at the click began before it,
  // and its answer (the program's intent from before the click) never puts the old state back.
  it.each<[string, "connect" | "disconnect", CliStatus, CliStatus, string, string]>([
    ["Connect", "connect", status({ intent_connected: false }), connected({ intent_connected: true }), "connecting", "connected"],
    ["Disconnect", "disconnect", connected({ intent_connected: true }), status({ intent_connected: false }), "disconnecting", "disconnected"],
  ])("shows %s at once while an older status answers slowly", async (_name, verb, before, after, shown, settled) => {
    app.actions.set_action_hooks({ request_refresh: app.poll.request_refresh, schedule_poll: () => {}, open_diagnostics: () => {} });
    answer = () => ok(before);
    await app.poll.request_refresh();
    const older = deferred<CliRunResult>();
    const newer = deferred<CliRunResult>();
    const pending = [older, newer];
    bridge.on("run_cli", (a) => {
      const args = a.args as string[];
      if (args[0] !== "status") return ok({});
      return pending.shift()?.promise ?? ok(after);
    });
    const state = (): string => app.state.final_state(app.state.ui.last_status!);
    const asked_before = app.poll.request_refresh();
    await settle();
    await app.actions.run_action(verb);
    expect(state()).toBe(shown);
    older.resolve(ok(before));
    await asked_before;
    await settle();
    expect(app.state.ui.last_status).toEqual(before);
    expect(state()).toBe(shown);
    expect(app.state.ui.local_intent).toBe(verb === "connect");
    newer.resolve(ok(after));
    await settle();
    expect(state()).toBe(settled);
    expect(app.state.ui.local_intent).toBeNull();
  });

  // A busy program takes a Connect or Disconnect only when the run gets to it: until the run
  // answers, the statuses asked for after the click still carry the intent from before it.
  it.each<[string, "connect" | "disconnect", CliStatus, CliStatus, boolean, string[]]>([
    ["Connect that succeeds", "connect", status({ intent_connected: false }), connected({ intent_connected: true }), true, ["disconnected", "connecting", "connected"]],
    ["Disconnect that succeeds", "disconnect", connected({ intent_connected: true }), status({ intent_connected: false }), true, ["connected", "disconnecting", "disconnected"]],
    ["Connect that fails", "connect", status({ intent_connected: false }), status({ intent_connected: false }), false, ["disconnected", "connecting", "disconnected"]],
    ["Disconnect that fails", "disconnect", connected({ intent_connected: true }), connected({ intent_connected: true }), false, ["connected", "disconnecting", "connected"]],
  ])("a slow %s shows the click's state in the home and the tray until its run answers", async (_name, verb, before, after, succeeds, pushed) => {
    app.actions.set_action_hooks({ request_refresh: app.poll.request_refresh, schedule_poll: () => {}, open_diagnostics: () => {} });
    app.state.connection_change.subscribe(app.poll.push_tray_state);
    let program = before;
    const run = deferred<CliRunResult>();
    bridge.on("run_cli", (a) => ((a.args as string[])[0] === "status" ? ok(program) : run.promise));
    await app.poll.request_refresh();
    const state = (): string => app.state.final_state(app.state.ui.last_status!);
    const tray = (): unknown[] => bridge.of("set_tray_state").map((c) => c.args.state);

    const action = app.actions.run_action(verb);
    // The tray hears of the click with the home's first draw, before any status answers.
    expect(tray()).toEqual(pushed.slice(0, 2));
    for (let tick = 0; tick < 3; tick++) {
      await advance(450);
      await app.poll.request_refresh();
      expect(state()).toBe(pushed[1]);
      expect(app.state.ui.local_intent).toBe(verb === "connect");
    }
    program = after;
    run.resolve(succeeds ? ok({}) : cli_failure("the service did not answer", ""));
    await action;
    await settle();
    expect(state()).toBe(pushed[2]);
    expect(app.state.ui.local_intent).toBeNull();
    expect(tray()).toEqual(pushed);
  });

  it("pushes the tray state on change only, and retries a failed push on the next refresh", async () => {
    let tray_up = false;
    bridge.on("set_tray_state", () => (tray_up ? null : Promise.reject("tray not ready")));
    await app.poll.request_refresh();
    await settle();
    await app.poll.request_refresh();
    expect(bridge.of("set_tray_state")).toHaveLength(2);
    tray_up = true;
    await app.poll.request_refresh();
    await app.poll.request_refresh();
    answer = () => ok(connected());
    await app.poll.request_refresh();
    expect(bridge.of("set_tray_state").map((c) => c.args.state)).toEqual(["disconnected", "disconnected", "disconnected", "connected"]);
  });

  it("reports the post-update state to the tray as recovering", async () => {
    app.state.ui.post_update_recovering = true;
    answer = () => ok(status({ connection_state: "connecting", tunnel_running: true, tunnel_version: "1.2.3+abc", peers: 0 }));
    await app.poll.request_refresh();
    expect(bridge.of("set_tray_state").map((c) => c.args.state)).toEqual(["recovering"]);
  });

  it("lets the home's buttons fade only after the first status was painted", async () => {
    const root = document.documentElement;
    root.classList.remove(app.poll.HOME_SETTLED_CLASS);  // the document outlives each test's modules
    app.state.ui.current_view = "settings";
    await app.poll.request_refresh();
    await advance(100);
    expect(root.classList.contains(app.poll.HOME_SETTLED_CLASS)).toBe(false);
    app.state.ui.current_view = "home";
    await app.poll.request_refresh();
    expect(root.classList.contains(app.poll.HOME_SETTLED_CLASS)).toBe(false);
    await advance(100);
    expect(root.classList.contains(app.poll.HOME_SETTLED_CLASS)).toBe(true);
  });

  it("draws the home view only while it is shown", async () => {
    await app.poll.request_refresh();
    app.state.ui.current_view = "settings";
    await app.poll.request_refresh();
    expect(drawn).toHaveLength(1);
  });
});

describe("schedule_poll", () => {
  it.each<[string, () => CliStatus, boolean, number]>([
    ["idle", () => status(), false, 2_000],
    ["connecting", () => status({ connection_state: "connecting" }), false, 450],
    ["hidden, even while connecting", () => status({ connection_state: "connecting" }), true, 60_000],
    ["a Wi-Fi sign-in after a Disconnect, the tunnel down", () => status({ network_access: "captive", intent_connected: false, intent_since_unix: 1_714_557_000 }), false, 2_000],
  ])("waits by the state of the moment: %s", async (_name, make, hidden, interval) => {
    answer = () => ok(make());
    await app.poll.request_refresh();
    Object.defineProperty(document, "visibilityState", { configurable: true, get: () => (hidden ? "hidden" : "visible") });
    bridge.clear();
    app.poll.schedule_poll();
    await advance(interval - 1);
    expect(queries()).toHaveLength(0);
    await advance(1);
    expect(queries()).toHaveLength(1);
    await advance(interval);
    expect(queries()).toHaveLength(2);
  });

  it("a given delay replaces the pending tick", async () => {
    await app.poll.request_refresh();
    bridge.clear();
    app.poll.schedule_poll();
    app.poll.schedule_poll(450);
    await advance(450);
    expect(queries()).toHaveLength(1);
    await advance(1_600);
    expect(queries()).toHaveLength(1);
  });
});
