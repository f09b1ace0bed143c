import { afterEach, describe, expect, it } from "vitest";
import { setBridge, type NativeBridge } from "../src/bridge/bridge";
import { CliError, error_text, UiError, UiNotice } from "../src/model/errors";
import { check_placeholders, current_language, current_preference, fetch_language_preference, locale_language, set_language, translate } from "../src/texts/i18n";
import { ZH_CN_ENTRIES } from "../src/texts/i18n_table";
import { FakeBridge } from "./fake_bridge";

async function use_language(effective_locale: string, preference = "system"): Promise<FakeBridge> {
  const bridge = new FakeBridge().on("get_language_preference", () => ({ preference, effective_locale }));
  setBridge(bridge as unknown as NativeBridge);
  await fetch_language_preference();
  return bridge;
}

afterEach(async () => {
  await use_language("en");
  setBridge(null);
});

describe("the text table", () => {
  it("holds the table's 555 keys and more, each once, and passes the placeholder check", () => {
    expect(ZH_CN_ENTRIES.length).toBeGreaterThanOrEqual(555);
    expect(new Set(ZH_CN_ENTRIES.map(([key]) => key)).size).toBe(ZH_CN_ENTRIES.length);
    expect(() => check_placeholders(ZH_CN_ENTRIES)).not.toThrow();
  });

  it("keeps the fixed Chinese texts", () => {
    const table = new Map(ZH_CN_ENTRIES);
    expect(table.get("‹ Back")).toBe("‹ 返回");
    expect(table.get("Handled by {holder}")).toBe("当前由{holder}负责");
    expect(table.get("Downloading… {percent}%")).toBe("正在下载… {percent}%");
    expect(table.get("rules")).toBe("条规则");
  });

  it("every value is translated except proper names", () => {
    const same = ZH_CN_ENTRIES.filter(([key, value]) => key === value).map(([key]) => key);
    expect(same.sort()).toEqual(["English", "Worker", "Worker {address} → {target}", "Worker {state}"]);
  });

  it.each([
    ["a missing placeholder", [["Hi {name}", "你好"]], "Hi {name}"],
    ["a renamed placeholder", [["ok", "好"], ["{a} of {b}", "{a} / {c}"]], "{a} of {b}"],
    ["an extra placeholder", [["Install", "安装 {version}"]], "Install"],
    ["a repeated name counted once", [["{n} and {n}", "{n}"]], "{n} and {n}"],
  ])("the check stops at %s", (_name, entries, key) => {
    expect(() => check_placeholders(entries as [string, string][])).toThrow(`i18n placeholder mismatch: ${key}`);
  });

  it("accepts placeholders in another order", () => {
    expect(() => check_placeholders([["{a} then {b}", "{b} 之后 {a}"]])).not.toThrow();
  });
});

describe("translate", () => {
  it("fills placeholders in English too, leaving unknown ones visible", () => {
    expect(translate("Install {version}", { version: "2.0" })).toBe("Install 2.0");
    expect(translate("Worker {address} → {target}", { address: "a" })).toBe("Worker a → {target}");
  });

  it("does not expand a placeholder that a value brings along", () => {
    expect(translate("Update failed — {detail}", { detail: "{version} bad", version: "9" })).toBe("Update failed — {version} bad");
  });

  it("ignores names that only the object prototype knows", () => {
    expect(translate("{constructor} / {toString}", {})).toBe("{constructor} / {toString}");
  });

  it("looks up Chinese only for keys of its own", async () => {
    await use_language("zh-CN");
    expect(translate("Connect")).toBe("连接");
    expect(translate("constructor")).toBe("constructor");
    expect(translate("__proto__")).toBe("__proto__");
    expect(translate("Not a key at all")).toBe("Not a key at all");
    expect(translate("Resend code ({seconds} s)", { seconds: 30 })).toBe("重新发送验证码（30 秒）");
  });
});

describe("the language", () => {
  it.each([
    ["zh-TW", "zh-CN"],
    ["ZH", "zh-CN"],
    ["zh-Hans-CN", "zh-CN"],
    ["en-GB", "en"],
    ["de-DE", "en"],
    ["", "en"],
  ])("%s gives %s", (tag, language) => {
    expect(locale_language(tag)).toBe(language);
  });

  it("applies the shell's answer and stores a choice through it", async () => {
    const bridge = await use_language("zh-CN", "zh-CN");
    expect(current_language()).toBe("zh-CN");
    expect(current_preference()).toBe("zh-CN");
    bridge.on("set_language_preference", () => ({ preference: "en", effective_locale: "en" }));
    await set_language("en");
    expect(bridge.of("set_language_preference")[0]?.args).toEqual({ preference: "en", systemLocale: expect.any(String) });
    expect(current_language()).toBe("en");
  });

  it("keeps the web view's language and 'system' when the shell fails", async () => {
    const bridge = new FakeBridge().on("get_language_preference", () => Promise.reject("no preferences"));
    setBridge(bridge as unknown as NativeBridge);
    await fetch_language_preference();
    expect(current_preference()).toBe("system");
    expect(current_language()).toBe(locale_language(globalThis.navigator?.language ?? "en"));
  });

  it("counts an unknown preference as 'system'", async () => {
    await use_language("en", "klingon");
    expect(current_preference()).toBe("system");
  });
});

describe("error_text", () => {
  const unknown = new CliError("daemon not running", 1, "daemon-down", "");
  const known = new CliError("x", 1, "elevation-required", "");

  it.each<[string, unknown, string, string]>([
    ["a known reason", known, "Administrator access is required for this change.", "此更改需要管理员权限。"],
    ["an unknown reason", unknown, "daemon not running", "操作失败：daemon not running"],
    ["a plain text", "command not allowed", "command not allowed", "操作失败：command not allowed"],
    ["a fixed UI failure", new UiError("No Wi-Fi sign-in page is available yet."), "No Wi-Fi sign-in page is available yet.", "操作失败：暂时没有可用的 Wi-Fi 登录页面。"],
    [
      "the still-running notice",
      new UiNotice("This action is still running in the background. Its result will appear here when ready."),
      "This action is still running in the background. Its result will appear here when ready.",
      "此操作仍在后台运行，完成后结果会显示在这里。",
    ],
    ["a reason that only the prototype knows", new CliError("m", 1, "constructor", ""), "m", "操作失败：m"],
  ])("%s", async (_name, failure, english, chinese) => {
    expect(error_text(failure)).toBe(english);
    await use_language("zh-CN");
    expect(error_text(failure)).toBe(chinese);
  });
});
