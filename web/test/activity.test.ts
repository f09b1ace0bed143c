import { afterEach, describe, expect, it, vi } from "vitest";
import { setBridge, type NativeBridge } from "../src/bridge/bridge";
import { FakeBridge } from "./fake_bridge";

async function fresh() {
  vi.resetModules();
  const bridge = new FakeBridge();
  (await import("../src/bridge/bridge")).setBridge(bridge as unknown as NativeBridge);
  return { bridge, activity: await import("../src/model/activity") };
}

afterEach(() => {
  vi.useRealTimers();
  setBridge(null);
});

describe("scrub_error_text", () => {
  it("redacts addresses, e-mail addresses and home folders on one line", async () => {
    const { activity } = await fresh();
    const error = new TypeError("GET https://api.example.com/x?token=1 failed\nfor ada@example.com in C:\\Users\\Ada\\AppData and /home/ada/.config");
    expect(activity.scrub_error_text(error)).toBe(
      "TypeError: GET <redacted-url> failed for <redacted-email> in <user-home>\\AppData and <user-home>/.config",
    );
  });

  it.each<[string, unknown, string]>([
    ["a plain text", "refused", "Error: refused"],
    ["an empty text", "", "Error: empty rejection"],
    ["an error without a message", new RangeError(""), "RangeError: no message"],
    ["anything else", { code: 5 }, "Error: non-Error rejection"],
  ])("%s", async (_name, error, expected) => {
    const { activity } = await fresh();
    expect(activity.scrub_error_text(error)).toBe(expected);
  });

  it("falls back to 'Error' for odd kind names and cuts at 256 characters", async () => {
    const { activity } = await fresh();
    const odd = new Error("x".repeat(400));
    odd.name = "Bad Name!";
    const text = activity.scrub_error_text(odd);
    expect(text.startsWith("Error: xxx")).toBe(true);
    expect(text).toHaveLength(256);
  });
});

describe("the activity log", () => {
  it("mirrors each entry to the shell and keeps the newest 60", async () => {
    const { bridge, activity } = await fresh();
    for (let i = 1; i <= 61; i++) activity.log_activity_done(`step ${i}`);
    expect(bridge.of("record_client_activity")[0]?.args).toEqual({ entry: "#0001 step 1 done" });
    expect(activity.activity_entries()).toHaveLength(60);
    expect(activity.activity_lines(0).split("\n")[0]).toMatch(/^#0002 \d\d:\d\d:\d\d\.\d{3} {2}step 2 — done$/);
  });

  it("times an activity once and scrubs its label", async () => {
    vi.useFakeTimers({ now: new Date("2024-05-01T10:00:00.000Z") });
    const { bridge, activity } = await fresh();
    const run = activity.begin_activity("Send\tto ada@example.com");
    vi.advanceTimersByTime(42);
    run.failed(new Error("nope"));
    run.done();
    expect(bridge.of("record_client_activity").map((c) => c.args.entry)).toEqual([
      "#0001 Send to <redacted-email> start",
      "#0002 Send to <redacted-email> error Error: nope failed 42ms",
    ]);
    expect(activity.activity_lines(1)).toBe("#0002 10:00:00.042  Send to <redacted-email> error Error: nope — failed · 42ms");
  });

  it("cuts long actions to 96 characters", async () => {
    const { activity } = await fresh();
    activity.log_activity_done("a".repeat(150));
    expect(activity.activity_entries()[0]?.action).toHaveLength(96);
  });

  it.each<[string, string, string]>([
    ["an at sign that is not an e-mail address", "Open ssh user@worker", "#0001 Open ssh user(at)worker done"],
    ["a control character the action scrub keeps", "step\u0001two", "#0001 step two done"],
    ["96 characters of 4 bytes each, cut before the phase", "😀".repeat(96), `#0001 ${"😀".repeat(37)} done`],
    ["three-byte characters cut on a character boundary", "界".repeat(96), `#0001 ${"界".repeat(49)} done`],
  ])("sends a line the shell accepts for %s", async (_name, action, line) => {
    const { bridge, activity } = await fresh();
    activity.log_activity_done(action);
    const sent = bridge.of("record_client_activity")[0]?.args.entry as string;
    expect(sent).toBe(line);
    expect(new TextEncoder().encode(sent).length).toBeLessThanOrEqual(160);
    expect(sent).not.toMatch(/[@\u0000-\u001f]/);
  });

  it("keeps a timed entry's phase and time when the action is long", async () => {
    const { activity } = await fresh();
    expect(activity.activity_shell_line(12345, "x".repeat(200), "failed", 987654)).toBe(`#12345 ${"x".repeat(137)} failed 987654ms`);
  });

  it("ignores a shell that refuses the line", async () => {
    const { bridge, activity } = await fresh();
    bridge.on("record_client_activity", () => Promise.reject("line too long"));
    expect(() => activity.log_activity_done("x")).not.toThrow();
  });
});

describe("cli_activity_label", () => {
  it.each<[string[], string | null]>([
    [["status", "--json"], null],
    [["status", "--local", "--json"], null],
    [["share", "status", "--json"], null],
    [["exit", "--json"], null],
    [["exit", "us", "--json"], "CLI exit"],
    [["network", "tun", "--json"], "CLI network tun"],
    [["routing"], "CLI routing"],
    [["autostart", "status", "--json"], "CLI autostart status"],
    [["connect", "--json"], "CLI connect"],
    [[], "CLI unknown"],
  ])("%j → %s", async (args, label) => {
    const { activity } = await fresh();
    expect(activity.cli_activity_label(args)).toBe(label);
  });
});

describe("handoff_timing_lines", () => {
  it("keeps only well-formed timing lines", async () => {
    const { activity } = await fresh();
    const detail = [
      "handoff timing phase=preflight outcome=ok elapsed_ms=120\r",
      "  handoff timing phase=runtime_replace outcome=completed elapsed_ms=4500  ",
      "handoff timing phase=daemon_observe outcome=maybe elapsed_ms=1",
      "handoff timing phase=total outcome=ok elapsed_ms=1234567890",
      "handoff timing phase=total outcome=failed elapsed_ms=9",
      "other text",
    ].join("\n");
    expect(activity.handoff_timing_lines(detail)).toEqual([
      "Desktop handoff preflight ok 120ms",
      "Desktop handoff runtime replace completed 4500ms",
      "Desktop handoff total failed 9ms",
    ]);
  });
});
