// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { advance, answer_dialog, cli_failure, deferred, dialog_title, FakeBridge, ok, settle, type CliRunResult } from "./fake_bridge";
import { load_app, type App } from "./fixtures";

let bridge: FakeBridge;
let app: App;
let refreshes: Array<{ workers?: boolean; fresh?: boolean } | undefined>;
let polls: Array<number | undefined>;

beforeEach(async () => {
  vi.useFakeTimers();
  document.body.replaceChildren();
  bridge = new FakeBridge();
  app = await load_app(bridge);
  refreshes = [];
  polls = [];
  app.actions.set_action_hooks({
    request_refresh: async (options) => void refreshes.push(options),
    schedule_poll: (ms) => void polls.push(ms),
    open_diagnostics: () => {},
  });
});

afterEach(() => {
  vi.useRealTimers();
});

/** Answers each run by its first argument; anything else succeeds. */
function runs(by_verb: Record<string, () => CliRunResult | Promise<CliRunResult>>): void {
  bridge.on("run_cli", (a) => {
    const args = a.args as string[];
    return by_verb[args[0] ?? ""]?.() ?? ok({});
  });
}

describe("one action at a time", () => {
  it("a second Connect while the first runs runs nothing", async () => {
    const run = deferred<CliRunResult>();
    runs({ connect: () => run.promise });
    const first = app.actions.run_action("connect");
    expect(await app.actions.run_action("connect")).toBe(false);
    expect(await app.actions.run_action("disconnect")).toBe(false);
    expect(await app.actions.run_action("network", "off")).toBe(false);
    run.resolve(ok({}));
    expect(await first).toBe(true);
    expect(bridge.cli_args()).toEqual([["connect", "--json"]]);
  });

  it("records the intent and asks for a fast poll for Connect and Disconnect", async () => {
    runs({});
    const run = app.actions.run_action("connect");
    expect(app.state.ui.local_intent).toBe(true);
    expect(app.state.ui.action_in_flight).toBe(true);
    await run;
    expect(polls).toEqual([450]);
    expect(refreshes).toContainEqual({ fresh: true });
    await app.actions.run_action("network", "off");
    expect(polls).toEqual([450]);
  });

  it.each([
    ["connect", true],
    ["disconnect", false],
  ] as const)("%s is announced with its intent already recorded, so no draw shows the state before it", async (verb, intent) => {
    runs({});
    const seen: unknown[] = [];
    const unsubscribe = app.state.connection_change.subscribe(() => seen.push(app.state.ui.local_intent));
    await app.actions.run_action(verb);
    unsubscribe();
    expect(seen[0]).toBe(intent);
  });

  it.each<[string, () => CliRunResult | Promise<CliRunResult>]>([
    ["success", () => ok({})],
    ["a program failure", () => cli_failure("no route", "")],
    ["a refused run", () => Promise.reject("not in the allow-list")],
  ])("frees the connection token and the in-flight mark after %s", async (_name, answer) => {
    runs({ connect: answer });
    await app.actions.run_action("connect");
    expect(app.state.connection_change.pending).toBe(false);
    expect(app.state.ui.action_in_flight).toBe(false);
    expect(await app.actions.run_action("disconnect")).not.toBeUndefined();
  });

  it("a refused run shows the shell's text with a retry", async () => {
    runs({ connect: () => Promise.reject("not in the allow-list") });
    expect(await app.actions.run_action("connect")).toBe(false);
    expect(app.state.ui.action_error).toBe("not in the allow-list");
    expect(app.state.ui.failed_action).toEqual(["connect"]);
  });
});

describe("waiting for the run", () => {
  it("Disconnect gives the shell its deadline and waits for the run itself", async () => {
    const run = deferred<CliRunResult>();
    runs({ disconnect: () => run.promise });
    const done = app.actions.run_action("disconnect");
    await advance(61_000);
    expect(app.state.ui.action_error).toBe("");
    run.resolve(cli_failure("the tunnel did not stop in time", ""));
    expect(await done).toBe(false);
    expect(bridge.of("run_cli")[0]?.args).toEqual({ args: ["disconnect", "--json"], timeoutMs: 60_000 });
    expect(app.state.ui.action_error).toBe("the tunnel did not stop in time");
  });

  it("a change that outlasts 60 s shows the background notice, then its real outcome", async () => {
    const run = deferred<CliRunResult>();
    runs({ network: () => run.promise });
    const done = app.actions.run_action("network", "tun");
    await advance(60_000);
    expect(await done).toBe(false);
    expect(app.state.ui.action_error).toBe(app.actions.STILL_RUNNING_TEXT);
    expect(app.state.ui.failed_action).toEqual(["network", "tun"]);
    expect(app.state.ui.action_in_flight).toBe(false);
    refreshes.length = 0;
    await advance(1_000);
    run.resolve(ok({}));
    await settle();
    expect(app.state.ui.action_error).toBe("");
    expect(refreshes).toContainEqual({ fresh: true });
  });

  it("a late failure replaces the notice with the program's text", async () => {
    const run = deferred<CliRunResult>();
    runs({ network: () => run.promise });
    void app.actions.run_action("network", "tun");
    await advance(60_000);
    run.resolve(cli_failure("another VPN owns the route", ""));
    await settle();
    expect(app.state.ui.action_error).toBe("another VPN owns the route");
  });

  it("a late outcome never overwrites a newer action's result", async () => {
    const slow = deferred<CliRunResult>();
    runs({ network: () => slow.promise, routing: () => cli_failure("policy rejected", "") });
    void app.actions.run_action("network", "tun");
    await advance(60_000);
    await app.actions.run_action("routing", "global");
    slow.resolve(ok({}));
    await settle();
    expect(app.state.ui.action_error).toBe("policy rejected");
  });

  it("routing waits up to 45 s in the program; the retry vector stays the user's", async () => {
    runs({ routing: () => cli_failure("bad", "") });
    await app.actions.run_action("routing", "global");
    expect(bridge.cli_args()).toEqual([["routing", "global", "--wait", "45s", "--json"]]);
    expect(app.state.ui.failed_action).toEqual(["routing", "global"]);
  });
});

describe("elevation", () => {
  beforeEach(() => runs({ connect: () => cli_failure("needs admin", "elevation-required") }));

  // Wrapped, so awaiting the prompt does not also wait for the action.
  async function reach_prompt(): Promise<{ done: Promise<boolean> }> {
    const done = app.actions.run_action("connect");
    await settle();
    expect(dialog_title()).toBe("Connecting needs administrator access");
    return { done };
  }

  it.each<[string, unknown, boolean, string]>([
    ["ok", { status: "ok", detail: "connected" }, true, ""],
    ["denied", { status: "denied", detail: "" }, false, "Administrator access was declined — nothing changed."],
    ["error with a detail", { status: "error", detail: "helper refused the vector" }, false, "helper refused the vector"],
    ["error without a detail", { status: "error", detail: "" }, false, "needs admin"],
  ])("settles %s", async (_name, answer, result, error) => {
    bridge.on("run_elevated", () => answer);
    const { done } = await reach_prompt();
    answer_dialog("Continue");
    expect(await done).toBe(result);
    expect(bridge.of("run_elevated").map((c) => c.args)).toEqual([{ args: ["connect"] }]);
    expect(app.state.ui.action_error).toBe(error);
    expect(app.state.ui.failed_action).toEqual([]);
    expect(app.state.connection_change.pending).toBe(false);
    expect(app.state.ui.action_in_flight).toBe(false);
  });

  it("keeps the connection token across the dialog", async () => {
    const { done } = await reach_prompt();
    expect(await app.actions.run_action("disconnect")).toBe(false);
    answer_dialog("Cancel");
    expect(await done).toBe(false);
    expect(bridge.of("run_elevated")).toEqual([]);
    expect(app.state.ui.action_error).toBe("");
    expect(app.state.connection_change.pending).toBe(false);
  });

  it("an answer after 200 s replaces the no-answer notice", async () => {
    const answer = deferred<unknown>();
    bridge.on("run_elevated", () => answer.promise);
    const { done } = await reach_prompt();
    answer_dialog("Continue");
    await advance(180_000);
    expect(await done).toBe(false);
    expect(app.state.ui.action_error).toBe(app.actions.NO_PROMPT_ANSWER_TEXT);
    await advance(20_000);
    answer.resolve({ status: "ok", detail: "" });
    await settle();
    expect(app.state.ui.action_error).toBe("");
  });

  it("the hand-off asks with its own texts", async () => {
    runs({ "desktop-service": () => cli_failure("needs admin", "elevation-required") });
    bridge.on("run_elevated", () => ({ status: "ok", detail: "handoff timing phase=total outcome=ok elapsed_ms=812" }));
    const done = app.actions.run_action("desktop-service", "handoff");
    await settle();
    expect(dialog_title()).toBe("Finishing the tunnel update needs administrator access");
    answer_dialog("Continue");
    expect(await done).toBe(true);
    expect(bridge.of("record_client_activity").map((c) => c.args.entry)).toContainEqual(expect.stringContaining("Desktop handoff total ok 812ms"));
  });
});

describe("the post-update hand-off", () => {
  it("an unreachable control plane shows nothing and waits 15 s before the next try", async () => {
    runs({ "desktop-service": () => cli_failure("control plane unreachable", "handoff-preflight-unavailable") });
    app.state.ui.post_update_recovering = true;
    const stale = { logged_in: true, version: "2.0.0", tunnel_running: true, tunnel_version: "1.9.0", connection_state: "connected" };
    const handoff = app.updates.apply_post_update_rule(stale);
    expect(handoff).not.toBeNull();
    await handoff!();
    expect(app.state.ui.action_error).toBe("");
    expect(app.state.ui.failed_action).toEqual([]);
    expect(app.updates.apply_post_update_rule(stale, Date.now() + 14_000)).toBeNull();
    expect(app.updates.apply_post_update_rule(stale, Date.now() + 15_000)).not.toBeNull();
  });

  it.each<[string, Record<string, unknown>, string]>([
    ["the tunnel runs the new version and is connected", { version: "2.0.0", tunnel_running: true, tunnel_version: "2.0.0", connection_state: "connected" }, "restored"],
    ["the user signed out", { logged_in: false }, "signed-out"],
  ])("ends the recovery once when %s", async (_name, s, outcome) => {
    app.state.ui.post_update_recovering = true;
    expect(app.updates.apply_post_update_rule({ logged_in: true, ...s })).toBeNull();
    expect(app.updates.apply_post_update_rule({ logged_in: true, ...s })).toBeNull();
    await settle();
    expect(bridge.of("desktop_update_handoff_complete").map((c) => c.args)).toEqual([{ outcome }]);
    expect(app.state.ui.post_update_recovering).toBe(false);
  });
});
