// @vitest-environment jsdom
// The Settings page: the automatic-connection rule, its change and wait, the login item, the
// terminal tools, the account row and removal.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { boot_service_enabled, standing_caption, type AutostartState } from "../src/flows/autostart";
import { cli_link_button, cli_link_caption, type CliLinkState } from "../src/flows/cli_link";
import type { CliStatus } from "../src/model/status";
import { advance, answer_dialog, cli_failure, deferred, dialog_title, FakeBridge, ok, settle } from "./fake_bridge";
import { boot, status, type App } from "./fixtures";

describe("the boot service rules", () => {
  it.each<[AutostartState, boolean]>([
    [{ active: true }, true],
    [{ installed: true }, true],
    [{ installed: true, requires_approval: true }, false],
    [{ active: true, requires_approval: true }, true],
    [{}, false],
  ])("%j is enabled: %s", (state, enabled) => {
    expect(boot_service_enabled(state)).toBe(enabled);
  });

  it.each<[AutostartState, string]>([
    [{ supported: false }, "Automatic connection after restart is not available on this platform."],
    [{ supported: true, owned: false, owned_by: "the command-line client", program: "/usr/bin/halvoran" }, "Handled by the command-line client (/usr/bin/halvoran)"],
    [{ supported: true, owned: false }, "Handled by another Halvoran install"],
    [{ supported: true, owned: true, requires_approval: true }, "Approve Halvoran in System Settings to finish enabling automatic connection."],
    [{ supported: true, owned: true, active: true }, "Keeps your private network connected after a restart, even before sign-in."],
    [{ supported: true, owned: true }, "The private network stays off after a restart until you connect."],
  ])("%j reads %s", (state, caption) => {
    expect(standing_caption(state)).toBe(caption);
  });
});

describe("the Settings page", () => {
  let bridge: FakeBridge;
  let app: App;
  let current: CliStatus;
  let boot_state: AutostartState;
  let launch: boolean;

  beforeEach(() => {
    vi.useFakeTimers({ now: new Date("2024-05-01T10:00:00Z") });
    bridge = new FakeBridge();
    current = status({ device_id: "dev-0123456789abcdef" });
    boot_state = { supported: true, installed: false, active: false, owned: true };
    launch = false;
    bridge
      .on("get_tunnel_at_boot", () => boot_state)
      .on("get_launch_at_login", () => ({ enabled: launch }))
      .on("set_launch_at_login", (a) => {
        launch = a.enabled === true;
        return { enabled: launch };
      })
      .on("get_shell_preferences", () => ({ tray_available: true, plain_terminal: false, show_in_dock: true }))
      .on("run_cli", (a) => {
        const args = a.args as string[];
        if (args[0] === "status") return ok(current);
        if (args[0] === "shell-proxy") return ok({ network: "proxy", supported: true, hooked: args[1] === "on", verified: "pending" });
        return ok({});
      });
  });

  afterEach(() => {
    vi.useRealTimers();
  });

  async function open_settings(): Promise<void> {
    app = await boot(bridge, { status: () => current });
    app.frame.open_view("settings");
    await advance(20);
  }

  const body = (): HTMLElement => document.querySelector(".pagebody")!;
  const row = (label: string): HTMLElement =>
    [...body().querySelectorAll<HTMLElement>(".listrow")].find((r) => r.querySelector(".label")?.textContent === label)!;
  const toggle = (label: string): HTMLButtonElement => row(label).querySelector<HTMLButtonElement>("button")!;
  const caption = (label: string): string => row(label).querySelector(".caption")?.textContent ?? "";

  it("draws the groups in order with their rows, the Dock row only on macOS", async () => {
    await open_settings();
    expect([...body().querySelectorAll(".settings-heading")].map((h) => h.textContent)).toEqual([
      "Connection & network",
      "App preferences",
      "Updates & support",
      "Account",
    ]);
    expect(body().textContent).not.toContain("Show in the Dock");
    expect(row("dev@example.com") ?? null).toBeNull();
    expect(body().querySelector(".caption.mono")?.textContent).toBe("Device ID dev-0123…cdef");
    expect(document.querySelector(".pagefoot")?.textContent).toBe("Halvoran 0.2.193 · CLI 1.2.3");
  });

  it("leaves the account row and the foot caption empty when the status read fails", async () => {
    app = await boot(bridge, { status: () => current });
    bridge.on("run_cli", (a) => ((a.args as string[])[0] === "status" ? cli_failure("the service did not answer") : ok({})));
    app.frame.open_view("settings");
    await advance(20);
    const account = [...body().querySelectorAll(".settings-group")].find((g) => g.querySelector(".settings-heading")?.textContent === "Account")!;
    expect(account.querySelector(".list")?.children.length).toBe(0);
    expect(document.querySelector(".pagefoot")?.textContent).toBe("");
  });

  it("the Updates row comes first in Updates & support", async () => {
    await open_settings();
    const group = [...body().querySelectorAll(".settings-group")].find((g) => g.querySelector(".settings-heading")?.textContent === "Updates & support")!;
    const first = group.querySelector(".list > .listrow")!;
    expect(first.classList.contains("update-row")).toBe(true);
    expect(first.querySelector("button")?.textContent).toBe("Check again"); // the start-up check found nothing
  });

  it("a device id of 16 characters is shown whole", async () => {
    current = status({ device_id: "dev-0123456789ab" });
    await open_settings();
    expect(body().querySelector(".caption.mono")?.textContent).toBe("Device ID dev-0123456789ab");
  });

  it("the login item switch changes the setting and reloads the page", async () => {
    await open_settings();
    expect(caption("Launch Halvoran at login")).toBe("Halvoran only opens when you launch it.");
    toggle("Launch Halvoran at login").click();
    await advance(20);
    expect(bridge.of("set_launch_at_login").map((c) => c.args)).toEqual([{ enabled: true }]);
    expect(caption("Launch Halvoran at login")).toBe("Starts quietly in the system tray or menu bar after you sign in.");
    expect(toggle("Launch Halvoran at login").getAttribute("aria-checked")).toBe("true");
  });

  it("a login item the system did not keep says so", async () => {
    bridge.on("set_launch_at_login", () => ({ enabled: false }));
    await open_settings();
    toggle("Launch Halvoran at login").click();
    await settle();
    expect(caption("Launch Halvoran at login")).toBe("The operating system did not keep this startup setting.");
    expect(toggle("Launch Halvoran at login").getAttribute("aria-checked")).toBe("false");
  });

  it("the automatic-connection switch waits while a connection change is pending", async () => {
    await open_settings();
    expect(toggle("Connect after restart").disabled).toBe(false);
    const connect = deferred<unknown>();
    bridge.on("run_cli", (a) => ((a.args as string[])[0] === "connect" ? connect.promise : ok(current)));
    void app.actions.run_action("connect");
    await settle();
    expect(toggle("Connect after restart").disabled).toBe(true);
    expect(caption("Connect after restart")).toBe("Finish the current connection change before changing this setting.");
    connect.resolve(ok({}));
    await settle();
    expect(toggle("Connect after restart").disabled).toBe(false);
    expect(caption("Connect after restart")).toBe("The private network stays off after a restart until you connect.");
  });

  it("turning on asks for administrator access, then follows the background start", async () => {
    await open_settings();
    bridge.on("set_tunnel_at_boot", () => {
      boot_state = { ...boot_state, installed: true, active: true };
      return boot_state;
    });
    let polls = 0;
    bridge.on("run_cli", (a) => {
      const args = a.args as string[];
      if (args[0] === "status" && args[1] === "--local") {
        polls++;
        return ok(polls < 3 ? { tunnel_running: false, lifecycle_state: "starting" } : { tunnel_running: true, connection_state: "connected" });
      }
      return ok(current);
    });
    toggle("Connect after restart").click();
    await settle();
    expect(dialog_title()).toBe("Changing automatic connection needs administrator access");
    answer_dialog("Continue");
    await settle();
    expect(bridge.of("set_tunnel_at_boot").map((c) => c.args)).toEqual([{ enabled: true, force: false }]);
    expect(caption("Connect after restart")).toBe("Halvoran is running in the background and connecting to your Worker…");
    await advance(2_000);
    expect(caption("Connect after restart")).toBe("Automatic connection is ready — connected through your Worker.");
    expect(toggle("Connect after restart").getAttribute("aria-checked")).toBe("true");
    expect(app.state.connection_change.pending).toBe(false);
  });

  it("a holder is confirmed first and the change is forced; declining the prompt keeps the old position", async () => {
    boot_state = { supported: true, installed: true, active: true, owned: false, owned_by: "an older Halvoran" };
    await open_settings();
    expect(caption("Connect after restart")).toBe("Handled by an older Halvoran");
    bridge.on("set_tunnel_at_boot", () => Promise.reject("Administrator access was declined — nothing changed."));
    toggle("Connect after restart").click();
    await settle();
    expect(dialog_title()).toBe("Turn off automatic connection for the whole machine?");
    answer_dialog("Turn it off");
    await settle();
    answer_dialog("Continue");
    await settle();
    expect(bridge.of("set_tunnel_at_boot").map((c) => c.args)).toEqual([{ enabled: false, force: true }]);
    expect(caption("Connect after restart")).toBe("Administrator access was declined — nothing changed.");
    expect(toggle("Connect after restart").getAttribute("aria-checked")).toBe("true");
  });

  it("a wait whose polls keep failing gives up after 90 s and says the system is still starting", async () => {
    await open_settings();
    bridge.on("set_tunnel_at_boot", () => ({ supported: true, installed: true, active: true, owned: true }));
    bridge.on("run_cli", (a) => ((a.args as string[])[1] === "--local" ? Promise.reject("no program") : ok(current)));
    toggle("Connect after restart").click();
    await settle();
    answer_dialog("Continue");
    await advance(10_000);
    expect(caption("Connect after restart")).toBe("Waiting for your system to start Halvoran in the background…");
    await advance(81_000);
    expect(caption("Connect after restart")).toBe("Automatic connection is enabled. Your system is still starting Halvoran in the background.");
  });

  it("a start error after the change went through is shown, and the state is read again", async () => {
    await open_settings();
    bridge.on("set_tunnel_at_boot", () => ({ supported: true, installed: true, active: true, owned: true }));
    bridge.on("get_tunnel_at_boot", () => ({ supported: true, installed: true, active: true, owned: true }));
    bridge.on("run_cli", (a) => ((a.args as string[])[1] === "--local" ? ok({ last_start_error: "wintun missing" }) : ok(current)));
    toggle("Connect after restart").click();
    await settle();
    answer_dialog("Continue");
    await settle();
    expect(caption("Connect after restart")).toBe("wintun missing");
    expect(toggle("Connect after restart").getAttribute("aria-checked")).toBe("true");
  });

  it("terminal tools are read and changed through the program; TUN disables the switch", async () => {
    await open_settings();
    expect(bridge.cli_args()).toContainEqual(["shell-proxy", "--json"]);
    toggle("Terminal tools use Halvoran").click();
    await settle();
    expect(bridge.cli_args()).toContainEqual(["shell-proxy", "on", "--json"]);
    expect(caption("Terminal tools use Halvoran")).toBe("Set up. Terminals will use Halvoran once it is connected.");
    toggle("Terminal tools use Halvoran").click();
    await settle();
    expect(bridge.cli_args()).toContainEqual(["shell-proxy", "off", "--json"]);
    expect(caption("Terminal tools use Halvoran")).toBe("Terminal tools go direct, even while Device traffic is on.");
    bridge.on("run_cli", (a) => ((a.args as string[])[0] === "shell-proxy" ? ok({ network: "tun", supported: true, hooked: false }) : ok(current)));
    window.dispatchEvent(new Event("focus"));
    await settle();
    expect(toggle("Terminal tools use Halvoran").disabled).toBe(true);
    expect(caption("Terminal tools use Halvoran")).toBe(
      "Terminal proxy is off. Select System Proxy to enable it; TUN already covers terminal traffic.",
    );
  });

  it("sign out asks, runs logout and reloads", async () => {
    await open_settings();
    [...body().querySelectorAll<HTMLButtonElement>("button")].find((b) => b.textContent === "Sign out")!.click();
    await settle();
    expect(dialog_title()).toBe("Sign out?");
    answer_dialog("Sign out");
    await settle();
    expect(bridge.cli_args()).toContainEqual(["logout"]);
  });

  it("remove on Linux stops the owned boot service, runs the elevated uninstall, then hands over", async () => {
    boot_state = { supported: true, installed: true, active: true, owned: true };
    bridge.on("set_tunnel_at_boot", () => boot_state);
    bridge.on("run_elevated", () => ({ status: "ok", detail: "" }));
    bridge.on("remove_desktop_app", () => ({ removed: false, detail: "sudo apt remove halvoran" }));
    await open_settings();
    [...body().querySelectorAll<HTMLButtonElement>("button")].find((b) => b.textContent === "Remove Halvoran")!.click();
    await settle();
    answer_dialog("Remove Halvoran");
    await settle();
    expect(bridge.of("set_tunnel_at_boot").map((c) => c.args)).toEqual([{ enabled: false, force: false }]);
    expect(bridge.of("run_elevated").map((c) => c.args)).toEqual([{ args: ["uninstall", "--yes"] }]);
    expect(bridge.of("set_launch_at_login").map((c) => c.args)).toEqual([{ enabled: false }]);
    expect(dialog_title()).toBe("Halvoran is disconnected and unregistered");
    expect(document.querySelector(".overlay .modal-body")?.textContent).toContain("sudo apt remove halvoran");
    answer_dialog("Done");
    await settle();
    expect(bridge.of("exit_desktop")).toHaveLength(1);
  });

  it("a declined uninstall changes nothing and says so", async () => {
    bridge.on("run_elevated", () => ({ status: "denied", detail: "" }));
    await open_settings();
    [...body().querySelectorAll<HTMLButtonElement>("button")].find((b) => b.textContent === "Remove Halvoran")!.click();
    await settle();
    answer_dialog("Remove Halvoran");
    await settle();
    expect(body().textContent).toContain("Administrator access was declined — nothing changed.");
    expect(bridge.of("remove_desktop_app")).toHaveLength(0);
    expect([...body().querySelectorAll<HTMLButtonElement>("button")].find((b) => b.textContent === "Remove Halvoran")?.disabled).toBe(false);
  });

  // Every text of a part of the page, with the accessible labels, tooltips and placeholders.
  function texts(root: Element): string[] {
    const out: string[] = [];
    for (const node of [root, ...root.querySelectorAll("*")]) {
      for (const child of node.childNodes) if (child.nodeType === Node.TEXT_NODE && child.textContent?.trim()) out.push(child.textContent.trim());
      for (const name of ["aria-label", "title", "placeholder"]) if (node.getAttribute(name)) out.push(`${name}=${node.getAttribute(name)}`);
    }
    return out;
  }
  const shown = (): string[] => [...texts(document.querySelector(".shellhead")!), ...texts(document.querySelector(".track > .panel:not(.homep)")!)];

  it.each<[string, () => void]>([
    ["signed in", () => {}],
    [
      "with failed reads and a copy command",
      () => {
        bridge.on("get_launch_at_login", () => Promise.reject(new Error("the login item is unreadable")));
        bridge.on("get_tunnel_at_boot", () => ({ supported: true, owned: false, owned_by: "the command-line client" }));
      },
    ],
    ["signed out", () => (current = status({ logged_in: false, account: "" }))],
  ])("a new language is applied in place, %s: the page reads as one drawn afresh in it", async (_name, arrange) => {
    arrange();
    bridge.on("set_language_preference", (a) => ({ preference: a.preference, effective_locale: a.preference === "zh-CN" ? "zh-CN" : "en" }));
    bridge.on("desktop_update_check", () => null);
    await open_settings();
    const disclosure = body().querySelector("details")!;
    disclosure.open = true;
    const select = body().querySelector<HTMLSelectElement>(".language-select")!;
    select.focus();
    const reads = bridge.calls.length;

    select.value = "zh-CN";
    select.dispatchEvent(new Event("change"));
    await advance(20);
    const in_place = shown();
    expect(in_place).toContain("登录时启动 Halvoran");
    // Nothing was drawn or read again: the same controls, the section still open, the focus kept.
    const page_reads = ["run_cli", "get_launch_at_login", "get_tunnel_at_boot", "get_shell_preferences", "set_language_preference"];
    expect(bridge.calls.slice(reads).map((c) => c.cmd).filter((cmd) => page_reads.includes(cmd))).toEqual(["set_language_preference"]);
    expect([body().querySelector(".language-select"), disclosure.open, document.activeElement]).toEqual([select, true, select]);

    app.frame.rerender_view();
    await advance(20);
    expect(shown()).toEqual(in_place);
  });

  it("choices made while one is being stored are sent one at a time, the last one last", async () => {
    const answers: Array<ReturnType<typeof deferred<unknown>>> = [];
    bridge.on("set_language_preference", () => {
      const answer = deferred<unknown>();
      answers.push(answer);
      return answer.promise;
    });
    await open_settings();
    const select = body().querySelector<HTMLSelectElement>(".language-select")!;
    for (const value of ["en", "zh-CN", "system", "zh-CN"]) {
      select.value = value;
      select.dispatchEvent(new Event("change"));
    }
    await settle();
    expect(select.disabled).toBe(false);
    expect(bridge.of("set_language_preference").map((c) => c.args.preference)).toEqual(["en"]);
    answers[0]!.resolve({ preference: "en", effective_locale: "en" });
    await settle();
    expect(bridge.of("set_language_preference").map((c) => c.args.preference)).toEqual(["en", "zh-CN"]);
    answers[1]!.resolve({ preference: "zh-CN", effective_locale: "zh-CN" });
    await settle();
    expect(bridge.of("set_language_preference")).toHaveLength(2);
    expect(document.querySelector(".shellhead .headtitle")?.textContent).toBe("设置");
  });

  it("the language choice is stored and the page drawn again in it", async () => {
    bridge.on("set_language_preference", () => ({ preference: "zh-CN", effective_locale: "zh-CN" }));
    await open_settings();
    const select = body().querySelector<HTMLSelectElement>(".language-select")!;
    select.focus();
    select.value = "zh-CN";
    select.dispatchEvent(new Event("change"));
    await advance(20);
    expect(document.querySelector(".shellhead .headtitle")?.textContent).toBe("设置");
    expect(document.activeElement?.classList.contains("language-select")).toBe(true);
    expect(body().textContent).toContain("登录时启动 Halvoran");
  });
});

describe("the Terminal command link (macOS)", () => {
  it.each<[CliLinkState, string, boolean]>([
    [{ supported: true }, "Add command", false],
    [{ supported: true, owned: true }, "Remove command", false],
    [{ supported: true, conflict: true, upgrade_command: "brew upgrade halvoran" }, "Copy upgrade command", false],
    [{ supported: true, conflict: true }, "Add command", true],
    [{ supported: false }, "Add command", true],
  ])("%j offers %s (disabled: %s)", (state, label, disabled) => {
    expect(cli_link_button(state)).toEqual({ label, disabled });
  });

  it("names both versions when they differ", () => {
    expect(cli_link_caption({ detail: "Terminal uses another halvoran.", existing_version: "0.8.0", program_version: "0.9.4" })).toBe(
      "Terminal uses another halvoran. Desktop includes CLI 0.9.4; Terminal uses CLI 0.8.0.",
    );
    expect(cli_link_caption({ detail: "Terminal uses this app's halvoran command.", existing_version: "0.9.4", program_version: "0.9.4" })).toBe(
      "Terminal uses this app's halvoran command.",
    );
  });

  it("offers the command once at start-up and installs it elevated", async () => {
    vi.useFakeTimers();
    try {
      localStorage.removeItem("halvoran.desktop.cli-link-offered.v1");
      const bridge = new FakeBridge();
      bridge.on("run_cli", () => ok({ supported: true, owned: false, conflict: false }));
      bridge.on("run_elevated", () => ({ status: "ok", detail: "" }));
      const { load_app } = await import("./fixtures");
      await load_app(bridge);
      const link = await import("../src/flows/cli_link");
      const offer = link.offer_cli_link_once();
      await settle();
      expect(dialog_title()).toBe("Use halvoran in Terminal?");
      answer_dialog("Add command");
      await offer;
      expect(bridge.cli_args()).toEqual([["desktop-cli-link", "status", "--json"]]);
      expect(bridge.of("run_elevated").map((c) => c.args.args)).toEqual([["desktop-cli-link", "install"]]);
      await link.offer_cli_link_once();
      expect(bridge.cli_args()).toHaveLength(1);
    } finally {
      vi.useRealTimers();
    }
  });
});
