import { describe, expect, it } from "vitest";
import { apply_intent, derive_display_state, effective_intent, is_transitioning, type DisplayState, type IntentContext } from "../src/model/display_state";
import { is_full_query, poll_interval } from "../src/model/poll_timing";
import { connected, status } from "./fixtures";

const idle: IntentContext = { local_intent: null, action_in_flight: false, change_pending: false, post_update_recovering: false };
const NOW = 1_700_000_000_000;
const running = { tunnel_running: true, connection_state: "other", peers: 3, last_handshake_age_seconds: 5 };

describe("derive_display_state", () => {
  it.each<[string, Parameters<typeof status>[0], DisplayState]>([
    ["signed out wins over everything", { logged_in: false, network_access: "captive", connection_state: "connected" }, "signed-out"],
    ["captive network", { network_access: "captive", connection_state: "connected" }, "captive"],
    ["recovering network", { network_access: "recovering", connection_state: "connected" }, "recovering"],
    ["connected by the program", { connection_state: "connected", tunnel_running: false }, "connected"],
    ["running, program says disconnected", { ...running, connection_state: "disconnected" }, "disconnected"],
    ["running, program says connecting despite peers", { ...running, connection_state: "connecting" }, "connecting"],
    ["running, program says reconnecting", { ...running, connection_state: "reconnecting" }, "reconnecting"],
    ["running and blocked", { ...running, connection_state: "blocked" }, "blocked"],
    ["running while starting", { ...running, tunnel_starting: true }, "connecting"],
    ["running without peers", { ...running, peers: 0 }, "connecting"],
    ["handshake at the 180 s limit", { ...running, last_handshake_age_seconds: 180 }, "connected"],
    ["handshake past the limit", { ...running, last_handshake_age_seconds: 181 }, "reconnecting"],
    ["running, unknown state, fresh handshake", running, "connected"],
    ["not running, program connecting", { connection_state: "connecting" }, "connecting"],
    ["not running, blocked", { connection_state: "blocked" }, "disconnected"],
    ["not running, anything else", { connection_state: "reconnecting" }, "disconnected"],
  ])("%s", (_name, overrides, expected) => {
    expect(derive_display_state(status(overrides))).toBe(expected);
  });
});

describe("effective_intent", () => {
  it("prefers the program's intent over the local one", () => {
    expect(effective_intent(status({ intent_connected: false, tunnel_running: true }), { ...idle, local_intent: true })).toBe(false);
    expect(effective_intent(status(), { ...idle, local_intent: false })).toBe(false);
    expect(effective_intent(status(), idle)).toBeNull();
  });

  it.each<[string, Partial<IntentContext>, Parameters<typeof status>[0], boolean | null]>([
    ["stale connect intent is dropped", {}, {}, null],
    ["kept while an action runs", { action_in_flight: true }, {}, true],
    ["kept while a connection change is pending", { change_pending: true }, {}, true],
    ["kept during post-update recovery", { post_update_recovering: true }, {}, true],
    ["kept while the tunnel starts", {}, { tunnel_starting: true }, true],
    ["kept while the program is not stopped", {}, { lifecycle_state: "starting" }, true],
    ["kept over a status asked for before the click", { status_predates_intent: true }, { intent_connected: false }, true],
  ])("%s", (_name, ctx, overrides, expected) => {
    expect(effective_intent(status(overrides), { ...idle, local_intent: true, ...ctx })).toBe(expected);
  });
});

describe("apply_intent", () => {
  const busy = { ...idle, action_in_flight: true };
  it.each<[string, Parameters<typeof status>[0], IntentContext, DisplayState]>([
    ["no intent shows the derived state", connected(), idle, "connected"],
    ["connect intent while disconnected", {}, { ...busy, local_intent: true }, "connecting"],
    ["connect intent keeps other states", { network_access: "captive" }, { ...busy, local_intent: true }, "captive"],
    ["a stale connect intent falls back to disconnected", {}, { ...idle, local_intent: true }, "disconnected"],
    ["disconnect intent once disconnected", {}, { ...idle, local_intent: false }, "disconnected"],
    ["disconnect intent while still up", connected(), { ...idle, local_intent: false }, "disconnecting"],
    ["blocked is never overlaid", { ...running, connection_state: "blocked" }, { ...idle, local_intent: false }, "blocked"],
    ["signed out is never overlaid", { logged_in: false }, { ...busy, local_intent: true }, "signed-out"],
    ["connecting during post-update recovery", { connection_state: "connecting" }, { ...idle, post_update_recovering: true }, "update-recovering"],
  ])("%s", (_name, s, ctx, expected) => {
    expect(apply_intent(status(s), ctx, NOW)).toBe(expected);
  });

  it.each<[string, number, DisplayState]>([
    ["stalled after 31 s", NOW / 1000 - 31, "disconnect-stalled"],
    ["at exactly 30 s", NOW / 1000 - 30, "disconnect-stalled"],
    ["not yet at 29 s", NOW / 1000 - 29, "disconnecting"],
    ["a zero time never stalls", 0, "disconnecting"],
  ])("a disconnect the program keeps seeing: %s", (_name, since, expected) => {
    expect(apply_intent(connected({ intent_connected: false, intent_since_unix: since }), idle, NOW)).toBe(expected);
  });

  // Hotel Wi-Fi after a Disconnect: the tunnel is down and the network asks for a sign-in. The
  // network's state is what is left to show, however old the intent is; only a tunnel still up
  // is a disconnect under way or one that stalled.
  const stopped = { tunnel_running: false, lifecycle_state: "stopped", connection_state: "disconnected" };
  const still_up = { tunnel_running: true, lifecycle_state: "running", peers: 1, last_handshake_age_seconds: 5 };
  it.each<[string, Parameters<typeof status>[0], IntentContext, DisplayState]>([
    ["captive, tunnel stopped, intent 100 s old", { ...stopped, network_access: "captive", intent_connected: false, intent_since_unix: NOW / 1000 - 100 }, idle, "captive"],
    ["recovering, tunnel stopped, intent 100 s old", { ...stopped, network_access: "recovering", intent_connected: false, intent_since_unix: NOW / 1000 - 100 }, idle, "recovering"],
    ["captive, tunnel stopped, intent just given", { ...stopped, network_access: "captive", intent_connected: false, intent_since_unix: NOW / 1000 - 1 }, idle, "captive"],
    ["captive, not running though the program says otherwise", { ...stopped, lifecycle_state: "running", network_access: "captive", intent_connected: false, intent_since_unix: NOW / 1000 - 100 }, idle, "captive"],
    ["captive, lifecycle stopped", { ...still_up, lifecycle_state: "stopped", network_access: "captive", intent_connected: false, intent_since_unix: NOW / 1000 - 100 }, idle, "captive"],
    ["captive, the user's Disconnect with the tunnel already down", { ...stopped, network_access: "captive" }, { ...idle, local_intent: false }, "captive"],
    ["captive, tunnel still up 31 s on", { ...still_up, network_access: "captive", intent_connected: false, intent_since_unix: NOW / 1000 - 31 }, idle, "disconnect-stalled"],
    ["recovering, tunnel still up 29 s on", { ...still_up, network_access: "recovering", intent_connected: false, intent_since_unix: NOW / 1000 - 29 }, idle, "disconnecting"],
    // Cancel while the program brings the tunnel up: nothing runs yet, but the start goes on.
    ["connecting before the tunnel runs", { connection_state: "connecting", lifecycle_state: "starting", tunnel_starting: true }, { ...idle, local_intent: false }, "disconnecting"],
  ])("a disconnect intent over a stopped or running tunnel: %s", (_name, s, ctx, expected) => {
    expect(apply_intent(status(s), ctx, NOW)).toBe(expected);
  });

  it("a status from before the latest Disconnect never counts as stalled", () => {
    const older = connected({ intent_connected: false, intent_since_unix: NOW / 1000 - 100 });
    expect(apply_intent(older, { ...idle, local_intent: false, status_predates_intent: true }, NOW)).toBe("disconnecting");
  });

  it("a local disconnect intent alone never counts as stalled", () => {
    expect(apply_intent(connected({ intent_since_unix: NOW / 1000 - 100 }), { ...idle, local_intent: false }, NOW)).toBe("disconnecting");
  });
});

describe("is_transitioning", () => {
  it.each<[DisplayState, boolean | null, boolean]>([
    ["connecting", null, true],
    ["reconnecting", null, true],
    ["connected", null, false],
    ["captive", null, false],
    ["signed-out", true, false],
    ["blocked", false, false],
    ["connecting", true, true],
    ["captive", true, true],
    ["connected", true, false],
    ["connected", false, true],
    ["disconnected", false, false],
  ])("%s with intent %s → %s", (base, intent, expected) => {
    expect(is_transitioning(base, intent)).toBe(expected);
  });
});

describe("poll timing", () => {
  it.each([
    [true, true, 60_000],
    [true, false, 60_000],
    [false, true, 450],
    [false, false, 2_000],
  ])("hidden %s, transitioning %s → %i ms", (hidden, transitioning, ms) => {
    expect(poll_interval(hidden, transitioning)).toBe(ms);
  });

  it.each([
    ["asked for workers", true, true, NOW - 1_000, true],
    ["first query", false, false, 0, true],
    ["15 s since the last full one", false, true, NOW - 15_000, true],
    ["just under 15 s", false, true, NOW - 14_999, false],
  ])("full query when %s", (_name, workers, has_last, last_full, expected) => {
    expect(is_full_query(workers, has_last, last_full, NOW)).toBe(expected);
  });
});
