// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { advance, answer_dialog, dialog_title, FakeBridge, settle } from "./fake_bridge";
import { boot, type App } from "./fixtures";

let bridge: FakeBridge;
let app: App;

beforeEach(async () => {
  vi.useFakeTimers();
  bridge = new FakeBridge();
  app = await boot(bridge);
});

afterEach(() => {
  vi.useRealTimers();
});

function key(k: string, mods: KeyboardEventInit = {}): void {
  document.dispatchEvent(new KeyboardEvent("keydown", { key: k, bubbles: true, cancelable: true, ...mods }));
}

const track = (): HTMLElement => document.querySelector(".track")!;
const head_title = (): string | null => document.querySelector(".shellhead .headtitle")?.textContent ?? null;

async function open(view: Parameters<App["frame"]["open_view"]>[0]): Promise<void> {
  app.frame.open_view(view);
  await advance(20);
}

describe("navigation", () => {
  it("slides to a page with its title and back button, and back home", async () => {
    await open("devices");
    expect(app.state.ui.current_view).toBe("devices");
    expect(track().classList.contains("slid")).toBe(true);
    expect(head_title()).toBe("Devices");
    document.querySelector<HTMLButtonElement>(".shellhead .back")!.click();
    expect(app.state.ui.current_view).toBe("home");
    expect(track().classList.contains("slid")).toBe(false);
    expect(document.querySelector(".shellhead .wordmark")?.textContent).toBe("halvoran");
  });

  it("Escape on port publishing returns to Settings, then home", async () => {
    await open("settings");
    await open("sharing");
    key("Escape");
    expect(app.state.ui.current_view).toBe("settings");
    key("Escape");
    expect(app.state.ui.current_view).toBe("home");
    key("Escape");
    expect(app.state.ui.current_view).toBe("home");
  });

  it("Ctrl+, opens Settings in place of a page, but not from sign-in", async () => {
    await open("rules");
    key(",", { ctrlKey: true });
    expect(app.state.ui.current_view).toBe("settings");
    expect(track().classList.contains("slid")).toBe(true);
    await open("login");
    key(",", { metaKey: true });
    expect(app.state.ui.current_view).toBe("login");
  });

  it("tells the shell when the sign-in page opens and closes, also by its back button", async () => {
    await open("login");
    expect(head_title()).toBe("Sign in to Halvoran");
    app.frame.close_view();
    await open("login");
    document.querySelector<HTMLButtonElement>(".shellhead .back")!.click();
    expect(app.state.ui.current_view).toBe("home");
    expect(bridge.of("set_login_frame").map((c) => c.args)).toEqual([{ active: true }, { active: false }, { active: true }, { active: false }]);
  });

  it("a page reopened within the slide-back delay keeps its content", async () => {
    await open("devices");
    app.frame.close_view();
    await advance(100);
    await open("rules");
    await advance(300);
    expect(document.querySelector(".track > .panel:not(.homep) .pagebody")).not.toBeNull();
    app.frame.close_view();
    await advance(260);
    expect(document.querySelector(".track > .panel:not(.homep)")?.childElementCount).toBe(0);
  });

  it("a builder that fails leaves an error box in the page body", async () => {
    const pages = await import("../src/widgets/pages");
    pages.register_page("rules", async () => {
      throw new Error("rules unreadable");
    });
    await open("rules");
    await settle();
    expect(document.querySelector(".pagebody .error.dismissible-message")?.textContent).toContain("rules unreadable");
    expect(head_title()).toBe("Rules");
  });

  it("logs every page it opens", async () => {
    await open("diagnostics");
    expect(bridge.of("record_client_activity").map((c) => c.args.entry)).toContainEqual(expect.stringMatching(/Open diagnostics view done$/));
  });
});

describe("the panel that is not shown", () => {
  const panels = (): [HTMLElement, HTMLElement] => [document.querySelector(".homep")!, document.querySelector(".track > .panel:not(.homep)")!];

  it("is inert, and the focus goes to the back button and back to the opener", async () => {
    const [home, page] = panels();
    expect([home.hasAttribute("inert"), page.hasAttribute("inert")]).toEqual([false, true]);
    const link = document.querySelector<HTMLButtonElement>('[data-focus-key="foot:diagnostics"]')!;
    link.focus();
    link.click();
    await advance(20);
    expect([home.hasAttribute("inert"), page.hasAttribute("inert")]).toEqual([true, false]);
    expect(document.activeElement?.getAttribute("data-focus-key")).toBe("head:back");
    key("Escape");
    expect([home.hasAttribute("inert"), page.hasAttribute("inert")]).toEqual([false, true]);
    expect(document.activeElement?.getAttribute("data-focus-key")).toBe("foot:diagnostics");
  });

  it("leaves no home control focused when a page opens with Ctrl+,", async () => {
    document.querySelector<HTMLButtonElement>('[data-focus-key="home:main"]')!.focus();
    key(",", { ctrlKey: true });
    await advance(20);
    expect(document.activeElement?.getAttribute("data-focus-key")).toBe("head:back");
    key("Escape");
    expect(document.activeElement?.getAttribute("data-focus-key")).toBe("home:main");
  });
});

describe("closing the window", () => {
  it("closes at once when no notice is needed", async () => {
    bridge.on("get_window_close_request", () => ({ requires_notice: false, resident: true }));
    bridge.emit("window-close-requested", { requires_notice: false, resident: true });
    await settle();
    expect(dialog_title()).toBeNull();
    expect(bridge.of("close_main_window").map((c) => c.args)).toEqual([{ acknowledgeNotice: false }]);
  });

  it("shows the first-close notice once; Cancel sends nothing", async () => {
    bridge.on("get_window_close_request", () => ({ requires_notice: true, resident: true }));
    key("w", { ctrlKey: true });
    await settle();
    expect(dialog_title()).toBe("Close the Halvoran window?");
    expect(document.querySelector(".overlay .modal-body")?.textContent).toContain("system tray");
    key("W", { ctrlKey: true });
    await settle();
    expect(document.querySelectorAll(".overlay")).toHaveLength(1);
    expect(bridge.of("get_window_close_request")).toHaveLength(1);
    answer_dialog("Cancel");
    await settle();
    expect(bridge.of("close_main_window")).toEqual([]);
  });

  it("acknowledges the notice when the user closes, also with Enter", async () => {
    bridge.on("get_window_close_request", () => ({ requires_notice: true, resident: false }));
    key("w", { metaKey: true });
    await settle();
    expect(document.querySelector(".overlay .modal-body")?.textContent).toMatch(/^The Halvoran window will close/);
    window.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true }));
    await settle();
    expect(bridge.of("close_main_window").map((c) => c.args)).toEqual([{ acknowledgeNotice: true }]);
  });

  it("Escape inside the notice cancels it without leaving the page", async () => {
    await open("devices");
    bridge.on("get_window_close_request", () => ({ requires_notice: true, resident: true }));
    key("w", { ctrlKey: true });
    await settle();
    key("Escape");
    await settle();
    expect(dialog_title()).toBeNull();
    expect(app.state.ui.current_view).toBe("devices");
    expect(bridge.of("close_main_window")).toEqual([]);
  });

  it("a failing shell leaves the window open and the next request works", async () => {
    bridge.on("get_window_close_request", () => Promise.reject("window gone"));
    key("w", { ctrlKey: true });
    await settle();
    bridge.on("get_window_close_request", () => ({ requires_notice: false, resident: false }));
    key("w", { ctrlKey: true });
    await settle();
    expect(bridge.of("close_main_window")).toHaveLength(1);
  });
});
