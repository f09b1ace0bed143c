// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { answer_dialog, cli_failure, dialog_title, FakeBridge, ok, settle } from "./fake_bridge";
import { status } from "./fixtures";
import { open_page, type_into } from "./pages_harness";

const NOW = Date.parse("2026-03-01T12:00:00Z");
const now_secs = NOW / 1000;

const DEVICES = [
  { id: "dev-self", name: "Work laptop", overlayIp: "100.64.0.9", lastSeenUnix: now_secs - 30 },
  { id: "dev-lab", name: "", overlayIp: "100.64.0.12", lastSeenUnix: now_secs - 47 * 3600 },
  { id: "dev-old", name: "Old phone", lastSeenUnix: 0 },
];

let bridge: FakeBridge;
let device_lists: number;

function devices_bridge(overrides: (args: string[]) => unknown = () => undefined, record_vectors = true): FakeBridge {
  device_lists = 0;
  return new FakeBridge(record_vectors).on("run_cli", (a) => {
    const args = a.args as string[];
    const special = overrides(args);
    if (special !== undefined) return special;
    if (args[0] === "status") return ok(status({ device_id: "dev-self" }));
    if (args.join(" ") === "devices --json") {
      device_lists++;
      return ok({ devices: DEVICES });
    }
    return ok({});
  });
}

const open = () => open_page(bridge, "devices", () => import("../src/views/devices/devices"));

beforeEach(() => {
  vi.useFakeTimers({ now: NOW, toFake: ["Date"] });
  bridge = devices_bridge();
});
afterEach(() => vi.useRealTimers());

describe("last seen", () => {
  it.each<[string, number, string, string]>([
    ["never seen", 0, "never seen", "从未上线"],
    ["90 seconds ago", now_secs - 90, "active now", "当前活跃"],
    ["five minutes ago", now_secs - 300, "5 minutes ago", "5分钟前"],
    ["47 hours ago", now_secs - 47 * 3600, "47 hours ago", "47小时前"],
    ["exactly 48 hours ago", now_secs - 48 * 3600, "2 days ago", "2天前"],
    ["an hour ago, written as a number", now_secs - 3600, "1 hour ago", "1小时前"],
  ])("%s", async (_name, seen, english, chinese) => {
    vi.resetModules();
    const i18n = await import("../src/texts/i18n");
    const devices = await import("../src/views/devices/devices");
    expect(devices.last_seen_text(seen, NOW)).toBe(english);
    (await import("../src/bridge/bridge")).setBridge(new FakeBridge().on("get_language_preference", () => ({ preference: "zh-CN", effective_locale: "zh-CN" })) as never);
    await i18n.fetch_language_preference();
    expect(devices.last_seen_text(seen, NOW)).toBe(chinese);
  });
});

describe("the device list", () => {
  it("marks this device, keeps it from being removed and shows ids for unnamed devices", async () => {
    const page = await open();
    const rows = [...page.body().querySelectorAll(".listrow")];
    expect(rows.map((r) => r.querySelector(".label")?.textContent)).toEqual(["Work laptop", "dev-lab", "Old phone"]);
    expect(rows[0]!.querySelector(".tag.self")?.textContent).toBe("this device");
    expect(page.buttons("Remove")).toHaveLength(2);
    expect(rows[0]!.textContent).not.toContain("Remove");
    expect(rows.map((r) => r.querySelector(".caption")?.textContent)).toEqual([
      "100.64.0.9 · active now",
      "100.64.0.12 · 47 hours ago",
      "never seen",
    ]);
    expect(page.foot().textContent).toContain("This can't be undone.");
  });

  it("signed out shows the sign-in prompt and asks only for the status", async () => {
    bridge = devices_bridge((args) => (args[0] === "status" ? ok(status({ logged_in: false })) : undefined));
    const page = await open();
    expect(page.body().textContent).toContain("Sign in to see the devices on your network.");
    expect(bridge.cli_args()).toEqual([["status", "--json"]]);
  });
});

describe("renaming", () => {
  it("sends the name as typed; the same name or Cancel sends nothing", async () => {
    const page = await open();
    const rename = page.buttons("Rename")[1]!;
    rename.click();
    await settle();
    expect(dialog_title()).toBe('Rename "dev-lab"?');
    const field = document.querySelector<HTMLInputElement>(".overlay input")!;
    expect(field.value).toBe("");
    expect(field.maxLength).toBe(128);
    const save = [...document.querySelectorAll<HTMLButtonElement>(".overlay button")].find((b) => b.textContent === "Save name")!;
    type_into(field, "   ");
    expect(save.disabled).toBe(true);
    answer_dialog("Cancel");
    await settle();

    page.buttons("Rename")[0]!.click();
    await settle();
    answer_dialog("Save name");
    await settle();
    expect(bridge.cli_args().filter((a) => a[1] === "rename")).toEqual([]);

    page.buttons("Rename")[1]!.click();
    await settle();
    type_into(document.querySelector<HTMLInputElement>(".overlay input")!, " Lab box 🧪 ");
    window.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true, cancelable: true }));
    await settle(40);
    expect(bridge.cli_args().filter((a) => a[1] === "rename")).toEqual([["devices", "rename", "dev-lab", " Lab box 🧪 "]]);
    expect(device_lists).toBe(2);
  });

  it("keeps a refused rename in its row, on a line of its own", async () => {
    bridge = devices_bridge((args) => (args[1] === "rename" ? cli_failure("the service did not answer", "") : undefined));
    const page = await open();
    page.buttons("Rename")[2]!.click();
    await settle();
    type_into(document.querySelector<HTMLInputElement>(".overlay input")!, "Phone");
    answer_dialog("Save name");
    await settle(40);
    const slots = [...page.body().querySelectorAll(".device-error")];
    expect(slots.map((s) => s.textContent)).toEqual(["", "", "the service did not answer×"]);
    // A child of the row itself, not of the name's column beside the buttons.
    expect(slots.map((s) => s.parentElement?.matches(".listrow.device"))).toEqual([true, true, true]);
    expect(page.buttons("Rename")[2]!.disabled).toBe(false);
    expect(device_lists).toBe(1);
  });

  const chinese = (n: number): string => "书".repeat(n);
  const emoji = (n: number): string => "🧪".repeat(n);
  it.each<[string, boolean, string]>([
    ["a leading hyphen", false, "-phone"],
    ["a hyphen inside", true, "my-phone"],
    ["a tab", false, "Lab\tbox"],
    ["DEL", false, "Lab\u007fbox"],
    ["a C1 control", false, "Lab\u0085box"],
    ["half a surrogate pair", false, "Lab\ud83ebox"],
    ["128 Latin letters", true, "a".repeat(128)],
    ["42 Chinese characters (126 bytes)", true, chinese(42)],
    ["43 Chinese characters (129 bytes)", false, chinese(43)],
    ["32 emoji (128 bytes)", true, emoji(32)],
    ["33 emoji (132 bytes)", false, emoji(33)],
    ["spaces only at the ends", true, " Lab box 🧪 "],
  ])("a name with %s: the shell runs it %s", async (_name, accepted, name) => {
    const devices = await import("../src/views/devices/devices");
    expect(devices.device_name_accepted(name)).toBe(accepted);
  });

  it.each([
    ["en", "A name can be up to 128 bytes — 128 Latin letters, 42 Chinese characters or about 30 emoji — and cannot begin with \"-\" or hold control characters such as tabs.×"],
    ["zh-CN", "名称最长 128 字节（128 个拉丁字母、42 个汉字或约 30 个表情符号），不能以“-”开头，也不能包含制表符等控制字符。×"],
  ])("refuses a name the shell would refuse with its own text (%s), sending nothing", async (locale, text) => {
    bridge = devices_bridge().on("get_language_preference", () => ({ preference: locale, effective_locale: locale }));
    const page = await open();
    await page.app.i18n.fetch_language_preference();
    page.body().querySelector<HTMLButtonElement>('[data-focus-key="devices:rename:dev-lab"]')!.click();
    await settle();
    type_into(document.querySelector<HTMLInputElement>(".overlay input")!, emoji(33));
    document.querySelector<HTMLButtonElement>(".overlay button.primary")!.click();
    await settle(40);
    expect(bridge.cli_args().filter((a) => a[1] === "rename")).toEqual([]);
    expect([...page.body().querySelectorAll(".device-error")].map((s) => s.textContent)).toEqual(["", text, ""]);
    expect(document.querySelector(".overlay")).toBeNull();
  });
});

describe("removing", () => {
  it("revokes only after the confirmation; Cancel sends nothing", async () => {
    const page = await open();
    page.buttons("Remove")[0]!.click();
    await settle();
    expect(dialog_title()).toBe('Remove "dev-lab"?');
    expect(document.querySelector(".overlay .danger")?.textContent).toBe("Remove device");
    answer_dialog("Cancel");
    await settle();
    expect(bridge.cli_args().filter((a) => a[1] === "revoke")).toEqual([]);

    page.buttons("Remove")[1]!.click();
    await settle();
    answer_dialog("Remove device");
    await settle(40);
    expect(bridge.cli_args().filter((a) => a[1] === "revoke")).toEqual([["devices", "revoke", "dev-old"]]);
    expect(device_lists).toBe(2);
  });
});
