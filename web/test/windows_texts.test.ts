// @vitest-environment jsdom
// The texts that differ on Windows: the terminal-tools captions about the set-up itself end with
// the PowerShell-only sentence there (joined without a space in Simplified Chinese), and nowhere
// else.
import { afterEach, describe, expect, it, vi } from "vitest";

const WINDOWS = "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 Edg/120.0";
const LINUX = "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15";

async function caption(user_agent: string, language: string, state: Record<string, unknown>): Promise<string> {
  vi.resetModules();
  vi.stubGlobal("navigator", { ...navigator, userAgent: user_agent, language, languages: [language] });
  const { apply_platform_class } = await import("../src/bridge/platform");
  apply_platform_class(document.documentElement);
  const { shell_proxy_caption } = await import("../src/views/settings/settings");
  return shell_proxy_caption(state);
}

afterEach(() => {
  vi.unstubAllGlobals();
});

describe("the terminal-tools caption by platform", () => {
  const off = { supported: true, hooked: false };
  it.each([
    [WINDOWS, "en", "Terminal tools go direct, even while Device traffic is on. PowerShell only — Command Prompt and WSL are not covered."],
    [WINDOWS, "zh-CN", "即使开启了设备流量，终端工具也会直连。仅覆盖 PowerShell，不包括命令提示符和 WSL。"],
    [LINUX, "en", "Terminal tools go direct, even while Device traffic is on."],
  ])("%s in %s", async (user_agent, language, expected) => {
    expect(await caption(user_agent, language, off)).toBe(expected);
  });

  it.each([
    [{ supported: true, network: "tun" }, "Terminal proxy is off. Select System Proxy to enable it; TUN already covers terminal traffic."],
    [{ supported: false }, "Halvoran cannot set this up for this machine's shell automatically."],
  ])("leaves %j without the sentence on Windows", async (state, expected) => {
    expect(await caption(WINDOWS, "en", state)).toBe(expected);
  });
});
