// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { CaptiveWindowLatch, profile_change_decision } from "../src/flows/captive";
import type { ProfileChange } from "../src/model/status";
import { FakeBridge, ok, settle } from "./fake_bridge";
import { load_app, status } from "./fixtures";

describe("the Wi-Fi sign-in latch", () => {
  it("opens once per captive episode and closes on the first online refresh after it", () => {
    const latch = new CaptiveWindowLatch();
    const answers = [0, 2, 4, 6, 8].map((t) => latch.sync(true, t * 1000));
    expect(answers.filter((a) => a.autoOpen)).toHaveLength(1);
    expect(latch.sync(false, 10_000)).toEqual({ autoOpen: false, close: true });
    expect(latch.sync(false, 12_000)).toEqual({ autoOpen: false, close: false });
  });

  it.each([
    ["20 s online", 20_000, false],
    ["30 s online", 30_000, true],
  ])("a new episode after %s opens again: %s", (_name, online_for, reopens) => {
    const latch = new CaptiveWindowLatch();
    latch.sync(true, 0);
    latch.sync(false, 1_000);
    latch.sync(false, 1_000 + online_for);
    expect(latch.sync(true, 2_000 + online_for).autoOpen).toBe(reopens);
  });

  it("never closes a window the user opened by hand", () => {
    const latch = new CaptiveWindowLatch();
    expect(latch.sync(false, 0).close).toBe(false);
  });
});

describe("opening the sign-in page by itself", () => {
  let bridge: FakeBridge;
  beforeEach(() => {
    vi.useFakeTimers({ now: new Date("2024-05-01T10:00:00Z") });
    bridge = new FakeBridge();
  });
  afterEach(() => vi.useRealTimers());

  it("opens without the focus, at most once per host in 10 minutes", async () => {
    const app = await load_app(bridge);
    const captive = await import("../src/flows/captive");
    bridge.on("run_cli", () => ok({ status: "captive", available: true, url: "http://portal.example/a", host: "portal.example" }));
    const episode = async (start: number): Promise<void> => {
      captive.sync_captive_latch(status({ network_access: "captive", captive_portal_available: true }), start);
      await settle();
      captive.sync_captive_latch(status(), start + 1_000);
      captive.sync_captive_latch(status(), start + 40_000);
    };
    await episode(Date.now());
    await vi.advanceTimersByTimeAsync(60_000);
    await episode(Date.now());
    expect(bridge.of("open_captive_portal_window").map((c) => c.args)).toEqual([{ url: "http://portal.example/a", focus: false }]);
    expect(bridge.of("close_captive_portal_window").length).toBeGreaterThan(0);
    void app;
  });

  it("reports a portal without a page as the home view's error", async () => {
    const app = await load_app(bridge);
    const captive = await import("../src/flows/captive");
    captive.set_sign_in_failure_handler(app.actions.set_action_error);
    bridge.on("run_cli", () => ok({ status: "online", available: false, url: "" }));
    captive.sync_captive_latch(status({ network_access: "captive", captive_portal_available: true }));
    await settle();
    expect(app.state.ui.action_error).toBe("No Wi-Fi sign-in page is available yet.");
    expect(bridge.of("open_captive_portal_window")).toEqual([]);
  });
});

describe("profile_change_decision", () => {
  const NOW = 1_714_557_600_000;
  const change = (o: Partial<ProfileChange> = {}): ProfileChange => ({
    source: "cli",
    revision: 7,
    operation_id: "op-1",
    changed_at_unix_ms: NOW - 120_000,
    kind: "network",
    ...o,
  });

  it.each<[string, number | undefined, number, ProfileChange | null, string, ReturnType<typeof profile_change_decision>]>([
    ["a change seen at the first status, 2 minutes old", undefined, 7, change(), "", { show: "op-1" }],
    ["a change 11 minutes old at the first status", undefined, 7, change({ changed_at_unix_ms: NOW - 660_000 }), "", { clear: false }],
    ["a change more than a minute in the future", undefined, 7, change({ changed_at_unix_ms: NOW + 61_000 }), "", { clear: false }],
    ["a new revision while the page runs", 6, 7, change({ changed_at_unix_ms: NOW - 3_600_000 }), "", { show: "op-1" }],
    ["a change of another revision", 6, 7, change({ revision: 6 }), "", { clear: true }],
    ["a change made elsewhere", 6, 7, change({ source: "desktop" }), "", { clear: true }],
    ["a dismissed operation", 6, 7, change(), "op-1", { clear: true }],
    ["no change record but a new revision", 6, 7, null, "", { clear: true }],
    ["the same revision again", 7, 7, change(), "", { clear: false }],
  ])("%s", (_name, previous, revision, record, dismissed, expected) => {
    expect(profile_change_decision(previous, revision, record, dismissed, NOW)).toEqual(expected);
  });
});
